// The site's client identity: certificate chain (leaf first) and private key, both DER.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/secret.hpp"

namespace tarvek::link {

using Der = std::vector<unsigned char>;

// How the DER bytes of a private key are laid out.
enum class KeyForm { Pkcs1, Sec1, Pkcs8 };

struct SiteIdentity {
  std::vector<Der> chain;   // DER certificates, leaf first, each one's issuer after it
  SecretBytes key;          // DER private key in the form key_form, wiped when dropped
  KeyForm key_form = KeyForm::Pkcs8;  // a PKCS#12 file always gives PKCS#8
};

// Reads identity.json (Pfx or Pem form) and the files it names.
Result<SiteIdentity> load_site_identity(const std::filesystem::path& identity_json);

// ------------------------------------------------------------------ identity.json

// The form written by the installer: a PKCS#12 file, its password and the SHA-256 pin of the
// site's own certificate.
struct PfxIdentityFile {
  std::string client_certificate_file;
  std::string client_certificate_password;
  std::string client_certificate_sha256;

  PfxIdentityFile() = default;
  PfxIdentityFile(const PfxIdentityFile&) = default;
  PfxIdentityFile(PfxIdentityFile&&) = default;
  PfxIdentityFile& operator=(const PfxIdentityFile&) = default;
  PfxIdentityFile& operator=(PfxIdentityFile&&) = default;
  ~PfxIdentityFile() { secure_wipe(client_certificate_password.data(), client_certificate_password.size()); }
};

// Two PEM files: the certificate chain (leaf first) and the private key.
struct PemIdentityFile {
  std::string certificate_pem;
  std::string private_key_pem;
};

struct IdentityFile {
  std::variant<PfxIdentityFile, PemIdentityFile> form;
};

// The text of identity.json -> its form. The Pfx form is tried first, then the Pem form; keys
// that the chosen form does not name are ignored.
Result<IdentityFile> parse_identity_file(std::string_view text);

// ------------------------------------------------------------------ PKCS#12

inline constexpr std::size_t MAX_PFX_BYTES = 65536;
inline constexpr std::size_t MAX_PFX_CERTIFICATES = 16;
inline constexpr std::size_t MAX_EXPORTED_KEY_BYTES = 65536;

// Opens a PKCS#12 file, picks the one certificate whose SHA-256 is the pin, exports its key as
// PKCS#8 and walks its issuers through the other certificates of the file.
Result<SiteIdentity> load_pfx_identity(const std::filesystem::path& path, std::string_view password,
                                       std::string_view pin);

// SHA-256 of the DER bytes as 64 hex digits equals the pin, ASCII case ignored; nothing trimmed.
bool cert_matches_pin(std::span<const unsigned char> cert_der, std::string_view pin);

// One certificate of a PKCS#12 file with its encoded names.
struct ImportedCert {
  Der der;
  Der subject;  // DER of the subject name
  Der issuer;   // DER of the issuer name
};

// DER certificate -> its encoded names. Fails on bytes that are not one X.509 certificate.
Result<ImportedCert> import_certificate(std::span<const unsigned char> der);

// Positions, in list order, of the certificates whose encoded subject name is byte for byte
// the given issuer name.
std::vector<std::size_t> find_issuer_candidates(const std::vector<ImportedCert>& certs,
                                                std::span<const unsigned char> issuer_name);

// ------------------------------------------------------------------ PEM

struct PemPrivateKey {
  SecretBytes der;
  KeyForm form = KeyForm::Pkcs8;
};

// The first private key section of a PEM file ("RSA PRIVATE KEY" -> PKCS#1, "PRIVATE KEY" ->
// PKCS#8, "EC PRIVATE KEY" -> SEC1); other sections are skipped. None: "TLS key missing".
Result<PemPrivateKey> load_pem_private_key(std::span<const unsigned char> pem);

// Every "CERTIFICATE" section of a PEM file, in file order (other sections skipped), the walk
// ending once `most` are found. An empty list when there is none; a malformed file fails with
// the PEM reader's error.
Result<std::vector<Der>> pem_certificates(std::span<const unsigned char> pem,
                                          std::size_t most = std::numeric_limits<std::size_t>::max());

}  // namespace tarvek::link
