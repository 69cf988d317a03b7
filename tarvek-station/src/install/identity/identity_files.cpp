#include "tarvek-station/src/install/identity/identity_files.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "platform/json_file.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "platform/fs.hpp"
#include "platform/private_file.hpp"
#include "tarvek-link/src/pfx/identity.hpp"
#include "tarvek-link/src/wire/ids.hpp"
#include "tarvek-station/src/install/identity/base64.hpp"

namespace tarvek::station {

namespace {

// Linux paths are plain bytes, but these go into JSON, which needs Unicode text.
Result<std::string> path_as_text(const std::filesystem::path& p) {
  if (!is_valid_utf8(p.native())) return fail("the path " + path_text(p) + " is not Unicode text");
  return p.native();
}

}  // namespace

Result<EnrollmentSummary> save_enrollment(const std::filesystem::path& identity_dir, const json::Json& answer) {
  auto text_member = [&](const char* key) -> const std::string* {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* b64 = text_member("clientCertificateBase64");
  if (!b64) return fail("no certificate in the answer");
  TRY(std::vector<unsigned char> pfx_bytes, decode_base64(*b64));
  SecretBytes pfx(std::move(pfx_bytes));

  std::error_code ec;
  const std::filesystem::path pfx_path = std::filesystem::absolute(identity_dir / PFX_FILE, ec);
  if (ec) return fail(platform::os_error(ec.value()));
  TRY(std::string pfx_text, path_as_text(pfx_path));
  TRY_VOID(platform::write_private_file(pfx_path, std::string_view(reinterpret_cast<const char*>(pfx.data()), pfx.size())));

  const std::string* password = text_member("clientCertificatePassword");
  const std::string* sha256 = text_member("clientCertificateSha256");
  const std::string* site = text_member("siteId");
  const std::string* expires = text_member("clientCertificateExpiresAtUtc");
  if (!password || !sha256 || !site || !expires) return fail("incomplete enrollment answer");
  // The site id names topics and request headers: one the link would refuse must not become
  // the station's identity.
  if (!link::is_valid_site_id(*site)) {
    return fail("the enrollment answer's site id " + json::to_compact(json::Json(lossy_utf8(*site))) +
                " is not 1 to 64 letters, digits, \"-\" or \"_\"");
  }

  std::string keys;
  if (answer.contains("maintenanceKeys") && answer["maintenanceKeys"].is_array()) {
    bool first = true;
    for (const auto& k : answer["maintenanceKeys"]) {
      if (!k.is_string()) continue;
      if (!first) keys += '\n';
      keys += k.get_ref<const std::string&>();
      first = false;
    }
  }
  const std::filesystem::path identity_path = identity_dir / IDENTITY_FILE;
  TRY(std::string identity_text, path_as_text(identity_path));
  // The keys before identity.json: once identity.json exists no later setup enrolls again, so
  // keys that failed to land after it would be lost for good.
  TRY_VOID(platform::write_private_file(identity_dir / KEYS_FILE, keys));

  json::Json identity = json::Json::object();
  identity["clientCertificateExpiresAtUtc"] = *expires;
  identity["clientCertificateFile"] = pfx_text;
  identity["clientCertificatePassword"] = *password;
  identity["clientCertificateSha256"] = *sha256;
  identity["siteId"] = *site;
  TRY_VOID(platform::write_private_json(identity_path, identity));

  if (auto loaded = link::load_site_identity(identity_path); !loaded) {
    return fail(std::move(loaded.error()).context("the saved identity does not load; it was kept for inspection"));
  }
  json::Json summary = json::Json::object();
  summary["siteId"] = *site;
  summary["sha256"] = *sha256;
  summary["expires"] = *expires;
  summary["identity"] = identity_text;
  summary["pfx"] = pfx_text;
  return summary;
}

}  // namespace tarvek::station
