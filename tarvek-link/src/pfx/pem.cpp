// PEM sections: certificates and private keys.
#include <climits>
#include <functional>
#include <optional>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "tarvek-link/src/pfx/identity.hpp"
#include "tarvek-link/src/pfx/ossl.hpp"

namespace tarvek::link {
namespace {

// Calls `each(label, bytes)` for every section in file order until it returns true.
Result<void> walk_pem(std::span<const unsigned char> pem,
                      const std::function<bool(std::string_view, std::span<const unsigned char>)>& each) {
  // BIO_new_mem_buf takes the length as an int, so a larger size would not survive the cast.
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return fail("PEM file too large");
  // Errors left by earlier calls on this thread would otherwise be joined into the text of a
  // failure reported here.
  ERR_clear_error();
  ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail(ossl::error());
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The secure flag makes the reader wipe its working buffers too (a section may be a key).
    if (PEM_read_bio_ex(bio.get(), &name, &header, &data, &len, PEM_FLAG_SECURE) != 1) {
      // Running out of sections surfaces as a read error too; only "no start line" is the normal
      // end, and any other error means a damaged section.
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return {};  // no further section
      }
      return fail(ossl::error("malformed PEM"));
    }
    bool stop = each(name, std::span<const unsigned char>(data, static_cast<std::size_t>(len)));
    // PEM_FLAG_SECURE makes the reader allocate with the secure functions, so the matching frees
    // are required. The bytes are gone after this, so `each` must copy what it keeps.
    OPENSSL_secure_free(name);
    OPENSSL_secure_free(header);
    OPENSSL_secure_clear_free(data, static_cast<std::size_t>(len));
    if (stop) return {};
  }
}

}  // namespace

Result<std::vector<Der>> pem_certificates(std::span<const unsigned char> pem, std::size_t most) {
  std::vector<Der> out;
  TRY_VOID(walk_pem(pem, [&](std::string_view label, std::span<const unsigned char> bytes) {
    if (label == "CERTIFICATE") out.emplace_back(bytes.begin(), bytes.end());
    // Tested after every section: with `most` = 17 the walk stops at the 17th certificate, enough
    // for load_site_identity to refuse more than 16.
    return out.size() >= most;
  }));
  return out;
}

Result<PemPrivateKey> load_pem_private_key(std::span<const unsigned char> pem) {
  std::optional<PemPrivateKey> key;
  TRY_VOID(walk_pem(pem, [&](std::string_view label, std::span<const unsigned char> bytes) {
    KeyForm form;
    if (label == "RSA PRIVATE KEY") form = KeyForm::Pkcs1;
    else if (label == "PRIVATE KEY") form = KeyForm::Pkcs8;
    else if (label == "EC PRIVATE KEY") form = KeyForm::Sec1;
    else return false;
    // Copied because walk_pem clears its buffer next; returning true leaves any later sections
    // unread.
    key = PemPrivateKey{SecretBytes(bytes.data(), bytes.size()), form};
    return true;
  }));
  if (!key) return fail("TLS key missing");
  return std::move(*key);
}

}  // namespace tarvek::link
