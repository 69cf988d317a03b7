// The site identity from a PKCS#12 file.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include <openssl/err.h>
#include <openssl/sha.h>

#include "platform/file_handle.hpp"
#include "tarvek-link/src/pfx/identity.hpp"
#include "tarvek-link/src/pfx/ossl.hpp"
#include "tarvek-link/src/pfx/secret_file.hpp"

namespace tarvek::link {
namespace {

constexpr const char* UNDECODABLE = "identity PFX could not be decoded";

// Leaves no error of ours in the thread's OpenSSL error queue, whatever way we leave.
struct ClearOpensslErrors {
  ClearOpensslErrors() { ERR_clear_error(); }
  ~ClearOpensslErrors() { ERR_clear_error(); }
};

Result<Der> name_der(const X509_NAME* name) {
  unsigned char* out = nullptr;
  int n = i2d_X509_NAME(name, &out);
  if (n < 0) return fail(ossl::error());
  Der d(out, out + n);
  OPENSSL_free(out);
  return d;
}

// What a PKCS#12 file holds, in file order.
struct Contents {
  std::vector<ossl::X509Ptr> certs;
  std::vector<ossl::PkeyPtr> keys;
};

// Collects the certificates and keys of a list of bags. False when something cannot be
// decoded (a wrong password shows up here for encrypted keys).
bool take_bags(const STACK_OF(PKCS12_SAFEBAG)* bags, const char* pass, int passlen, OSSL_LIB_CTX* lib,
               Contents& out, int depth) {
  if (depth > 8) return false;
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;  // not X.509
        ossl::X509Ptr x(PKCS12_SAFEBAG_get1_cert(bag));
        if (!x) return false;
        out.certs.push_back(std::move(x));
        break;
      }
      case NID_keyBag: {
        ossl::PkeyPtr k(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
        if (!k) return false;
        out.keys.push_back(std::move(k));
        break;
      }
      case NID_pkcs8ShroudedKeyBag: {
        ossl::P8Ptr p8(PKCS12_decrypt_skey_ex(bag, pass, passlen, lib, nullptr));
        if (!p8) return false;
        ossl::PkeyPtr k(EVP_PKCS82PKEY(p8.get()));
        if (!k) return false;
        out.keys.push_back(std::move(k));
        break;
      }
      case NID_safeContentsBag:
        if (!take_bags(PKCS12_SAFEBAG_get0_safes(bag), pass, passlen, lib, out, depth + 1)) return false;
        break;
      default:
        break;  // CRLs, secrets: not part of an identity
    }
  }
  return true;
}

// Decryption runs in `lib` (where the legacy ciphers may be loaded); the MAC and the key
// decoding need only the default algorithms.
bool decode_pkcs12(std::span<const unsigned char> bytes, const char* password, int passlen, OSSL_LIB_CTX* lib,
                   Contents& out) {
  const unsigned char* p = bytes.data();
  ossl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
  if (!p12 || p != bytes.data() + bytes.size()) return false;

  const char* pass = password;
  if (PKCS12_mac_present(p12.get())) {
    if (PKCS12_verify_mac(p12.get(), pass, passlen) != 1) {
      // Some writers key an empty password as "no password" rather than as the empty string.
      if (passlen != 0 || PKCS12_verify_mac(p12.get(), nullptr, 0) != 1) return false;
      pass = nullptr;
    }
  }

  std::unique_ptr<STACK_OF(PKCS7), void (*)(STACK_OF(PKCS7)*)> safes(
      PKCS12_unpack_authsafes(p12.get()),
      [](STACK_OF(PKCS7)* s) { sk_PKCS7_pop_free(s, PKCS7_free); });
  if (!safes) return false;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    switch (OBJ_obj2nid(p7->type)) {
      case NID_pkcs7_data: bags = PKCS12_unpack_p7data(p7); break;
      case NID_pkcs7_encrypted: {
        const PKCS7_ENC_CONTENT* enc = p7->d.encrypted ? p7->d.encrypted->enc_data : nullptr;
        if (!enc || !enc->enc_data) return false;
        bags = static_cast<STACK_OF(PKCS12_SAFEBAG)*>(PKCS12_item_decrypt_d2i_ex(
            enc->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), pass, pass ? passlen : 0, enc->enc_data, 1, lib, nullptr));
        break;
      }
      default: return false;
    }
    if (!bags) return false;
    bool ok = take_bags(bags, pass, pass ? passlen : 0, lib, out, 0);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    if (!ok) return false;
  }
  return true;
}

char hex_digit(unsigned v) { return "0123456789abcdef"[v & 15]; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool cert_matches_pin(std::span<const unsigned char> cert_der, std::string_view pin) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(cert_der.data(), cert_der.size(), digest);
  if (pin.size() != 2 * sizeof digest) return false;
  for (std::size_t k = 0; k < sizeof digest; ++k) {
    if (ascii_lower(pin[2 * k]) != hex_digit(digest[k] >> 4u)) return false;
    if (ascii_lower(pin[2 * k + 1]) != hex_digit(digest[k])) return false;
  }
  return true;
}

Result<ImportedCert> import_certificate(std::span<const unsigned char> der) {
  ClearOpensslErrors guard;
  const unsigned char* p = der.data();
  ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return fail(ossl::error("not a certificate"));
  if (p != der.data() + der.size()) return fail("trailing bytes after the certificate");
  ImportedCert c;
  c.der.assign(der.begin(), der.end());
  TRY(c.subject, name_der(X509_get_subject_name(x.get())));
  TRY(c.issuer, name_der(X509_get_issuer_name(x.get())));
  return c;
}

std::vector<std::size_t> find_issuer_candidates(const std::vector<ImportedCert>& certs,
                                                std::span<const unsigned char> issuer_name) {
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < certs.size(); ++k) {
    const Der& s = certs[k].subject;
    if (s.size() == issuer_name.size() && std::equal(s.begin(), s.end(), issuer_name.begin())) out.push_back(k);
  }
  return out;
}

Result<SiteIdentity> load_pfx_identity(const std::filesystem::path& path, std::string_view password,
                                       std::string_view pin) {
  ClearOpensslErrors guard;

  // The size is checked before anything is read, so an oversized file is never loaded; a FIFO
  // or a device is refused before either.
  TRY(platform::FileHandle file, platform::FileHandle::open_document(path));
  TRY(std::uint64_t file_size, file.size());
  if (file_size > MAX_PFX_BYTES) return fail("identity file too large");

  if (password.find('\0') != std::string_view::npos) return fail("identity password invalid");
  if (password.size() > static_cast<std::size_t>(INT_MAX)) return fail("identity password invalid");

  bool too_large = false;
  TRY(SecretBytes bytes, file.read_secret(MAX_PFX_BYTES, too_large));
  if (too_large) return fail("identity file too large");
  file.close();

  // OpenSSL turns the password into the BMPString that PKCS#12 keys are made from; this copy
  // only adds the terminating zero, and is wiped like the file bytes.
  // Sized once: growing it would leave an unwiped copy behind.
  SecretBytes pass;
  pass.resize(password.size() + 1);
  std::memcpy(pass.data(), password.data(), password.size());

  // Declared before everything made with it, so it is freed last.
  ossl::Pkcs12Context lib;
  if (!lib.get()) return fail(UNDECODABLE);
  Contents contents;
  const auto decode = [&] {
    contents = Contents{};
    ERR_clear_error();
    return decode_pkcs12(std::span<const unsigned char>(bytes.data(), bytes.size()),
                         reinterpret_cast<const char*>(pass.data()), static_cast<int>(password.size()), lib.get(),
                         contents);
  };
  // Most files need only the default algorithms; the legacy ones are loaded only for a file
  // whose cipher the default provider does not offer.
  bool decoded = decode();
  if (!decoded && ossl::drain_errors_unsupported() && lib.add_legacy()) decoded = decode();
  if (!decoded) return fail(UNDECODABLE);
  bytes.wipe();
  pass.wipe();

  // The certificates in file order, each with its encoded names.
  std::vector<ImportedCert> kept;
  for (const auto& x : contents.certs) {
    if (kept.size() >= MAX_PFX_CERTIFICATES) return fail("identity chain too long");
    unsigned char* der = nullptr;
    int n = i2d_X509(x.get(), &der);
    if (n <= 0) return fail(Error("identity context failed", ossl::error()));
    ImportedCert c;
    c.der.assign(der, der + n);
    OPENSSL_free(der);
    auto subject = name_der(X509_get_subject_name(x.get()));
    auto issuer = name_der(X509_get_issuer_name(x.get()));
    if (!subject || !issuer) return fail(Error("identity context failed", subject ? issuer.error() : subject.error()));
    c.subject = std::move(*subject);
    c.issuer = std::move(*issuer);
    kept.push_back(std::move(c));
  }

  std::optional<std::size_t> leaf;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (!cert_matches_pin(kept[k].der, pin)) continue;
    if (leaf) return fail("identity certificate does not match the pinned SHA-256");
    leaf = k;
  }
  if (!leaf) return fail("identity certificate does not match the pinned SHA-256");

  // The leaf's key is the one whose public half is the certificate's.
  const EVP_PKEY* leaf_public = X509_get0_pubkey(contents.certs[*leaf].get());
  EVP_PKEY* key = nullptr;
  for (const auto& k : contents.keys) {
    if (leaf_public && EVP_PKEY_eq(leaf_public, k.get()) == 1) {
      key = k.get();
      break;
    }
  }
  ERR_clear_error();
  if (!key) {
    return fail(Error("identity key unavailable", Error("the file holds no private key for the pinned certificate")));
  }

  ossl::P8Ptr p8(EVP_PKEY2PKCS8(key));
  if (!p8) return fail(Error("identity key size failed", ossl::error()));
  int size = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (size <= 0) return fail(Error("identity key size failed", ossl::error()));
  if (static_cast<std::size_t>(size) > MAX_EXPORTED_KEY_BYTES) {
    return fail(Error("identity key size failed", Error("key of " + std::to_string(size) + " bytes")));
  }
  SiteIdentity id;
  id.key.resize(static_cast<std::size_t>(size));
  unsigned char* out = id.key.data();
  int written = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out);
  if (written <= 0 || written > size) return fail(Error("identity key export failed", ossl::error()));
  id.key.resize(static_cast<std::size_t>(written));
  id.key_form = KeyForm::Pkcs8;

  std::vector<bool> visited(kept.size(), false);
  std::size_t at = *leaf;
  for (;;) {
    if (visited[at]) return fail("identity chain cycle");
    visited[at] = true;
    id.chain.push_back(kept[at].der);
    if (kept[at].subject == kept[at].issuer) break;  // self-issued: the top of the chain
    auto issuers = find_issuer_candidates(kept, kept[at].issuer);
    if (issuers.empty()) break;  // the issuer is not in the file
    if (issuers.size() > 1) return fail("identity chain ambiguous");
    at = issuers.front();
  }
  return id;
}

}  // namespace tarvek::link
