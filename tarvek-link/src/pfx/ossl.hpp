// Small OpenSSL helpers shared by the identity loader and the TLS settings.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/error.hpp"

namespace tarvek::link::ossl {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const { Free(p); }
};

using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;

// The reason texts of OpenSSL's error queue (oldest first, joined by ": "), and the queue is
// emptied. `fallback` when the queue holds nothing.
std::string error_text(const std::string& fallback = "unknown OpenSSL error");
inline Error error(const std::string& fallback = "unknown OpenSSL error") {
  return Error(error_text(fallback));
}

// A library context of its own for decoding PKCS#12 files, freed with the object. It starts with
// the default provider only; the legacy provider (old ciphers such as RC2) is loaded into it when
// a file turns out to need it, since the module costs memory for as long as the process runs.
// Kept apart from the process-wide context so that the legacy algorithms serve only the PKCS#12
// decryption, and so that everything the providers allocate is given back. `get()` is nullptr
// when the context could not be made.
class Pkcs12Context {
 public:
  Pkcs12Context();
  ~Pkcs12Context();
  Pkcs12Context(const Pkcs12Context&) = delete;
  Pkcs12Context& operator=(const Pkcs12Context&) = delete;
  OSSL_LIB_CTX* get() const { return ctx_; }

  // Loads the legacy provider; false when it was loaded already or is not available.
  bool add_legacy();

 private:
  OSSL_LIB_CTX* ctx_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  bool legacy_tried_ = false;
};

// Empties OpenSSL's error queue; true when it held an "unsupported" failure (an algorithm that
// no loaded provider offers).
bool drain_errors_unsupported();

}  // namespace tarvek::link::ossl
