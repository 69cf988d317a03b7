// identity.json and the Pem form of the site identity.
#include "tarvek-link/src/pfx/identity.hpp"

#include <tuple>

#include "platform/json_file.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "tarvek-link/src/pfx/secret_file.hpp"

namespace tarvek::link {
namespace {

// The two forms as records of the reader; keys they do not name are skipped.
struct PfxFields : PfxIdentityFile {
  static constexpr std::string_view record_name = "struct Pfx";
  static constexpr json::Unknown record_unknown = json::Unknown::Skip;
  static auto record_fields() {
    using R = PfxFields;
    return std::tuple{json::req("clientCertificateFile", &R::client_certificate_file),
                      json::req("clientCertificatePassword", &R::client_certificate_password),
                      json::req("clientCertificateSha256", &R::client_certificate_sha256)};
  }
};

struct PemFields : PemIdentityFile {
  static constexpr std::string_view record_name = "struct Pem";
  static constexpr json::Unknown record_unknown = json::Unknown::Skip;
  static auto record_fields() {
    using R = PemFields;
    return std::tuple{json::req("certificate_pem", &R::certificate_pem),
                      json::req("private_key_pem", &R::private_key_pem)};
  }
};

std::span<const unsigned char> view(const SecretBytes& b) { return {b.data(), b.size()}; }

}  // namespace
}  // namespace tarvek::link

namespace tarvek::json {

// Neither form is marked by a key: the first that reads without error is taken.
template <>
struct Reader<link::IdentityFile> {
  static Result<link::IdentityFile> read(const Ctx& c, const Node& n) {
    TRY_VOID(check_complete(c, n));  // a syntax error is reported as such, not as a misfit
    if (n.kind == Node::Kind::Object) {
      if (auto pfx = read_record<link::PfxFields>(c, n)) {
        return link::IdentityFile{static_cast<link::PfxIdentityFile&&>(std::move(*pfx))};
      }
      if (auto pem = read_record<link::PemFields>(c, n)) {
        return link::IdentityFile{static_cast<link::PemIdentityFile&&>(std::move(*pem))};
      }
    }
    return fail("data did not match any variant of untagged enum File");
  }
};

}  // namespace tarvek::json

namespace tarvek::link {

Result<IdentityFile> parse_identity_file(std::string_view text) {
  return parse_json_document<IdentityFile>(text);
}

Result<SiteIdentity> load_site_identity(const std::filesystem::path& identity_json) {
  const std::string shown = quoted_input(path_text(identity_json));
  auto text = read_file_bytes(identity_json);
  if (!text) return fail(std::move(text.error()).context("read " + shown));
  if (!is_valid_utf8(*text)) {
    return fail(Error("stream did not contain valid UTF-8").context("read " + shown));
  }
  auto file = parse_identity_file(*text);
  secure_wipe(text->data(), text->size());  // it holds the PKCS#12 password
  if (!file) return fail(std::move(file.error()).context("parse " + shown));

  if (auto* pfx = std::get_if<PfxIdentityFile>(&file->form)) {
    return load_pfx_identity(pfx->client_certificate_file, pfx->client_certificate_password,
                             pfx->client_certificate_sha256);
  }
  const auto& pem = std::get<PemIdentityFile>(file->form);
  // The PEM files get the bounds of the PKCS#12 form: the file size and the chain length.
  TRY(SecretBytes cert_bytes, read_secret_file(pem.certificate_pem, MAX_PFX_BYTES));
  TRY(std::vector<Der> chain, pem_certificates(view(cert_bytes), MAX_PFX_CERTIFICATES + 1));
  if (chain.empty()) return fail("no certificate in " + quoted_input(pem.certificate_pem));
  if (chain.size() > MAX_PFX_CERTIFICATES) return fail("identity chain too long");
  TRY(SecretBytes key_bytes, read_secret_file(pem.private_key_pem, MAX_PFX_BYTES));
  TRY(PemPrivateKey key, load_pem_private_key(view(key_bytes)));
  SiteIdentity id;
  id.chain = std::move(chain);
  id.key = std::move(key.der);
  id.key_form = key.form;
  return id;
}

}  // namespace tarvek::link
