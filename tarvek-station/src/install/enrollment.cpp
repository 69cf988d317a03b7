#include "tarvek-station/src/install/enrollment.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/json_file.hpp"
#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/private_file.hpp"
#include "tarvek-station/src/install/hub_origin.hpp"
#include "tarvek-station/src/install/locks.hpp"
#include "tarvek-station/src/station/web/request.hpp"

namespace tarvek::station {

namespace {

constexpr std::string_view TOKEN_FILE = "enroll-token.txt";

// A symbolic link counts as existing even when its target is gone, because the link itself is
// examined.
bool exists_no_follow(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// An existing directory is a success, so ensure_enrolled and enroll_site can both call this for
// the same folder.
Result<void> make_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(platform::os_error(ec.value()).context("create " + path_text(dir)));
  return {};
}

}  // namespace

EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied at once, since a later change to the environment can invalidate getenv's pointer.
    return std::string(v);
  };
}

std::string enrollment_request_body(std::string_view token, const std::optional<std::string>& endpoint_id,
                                    const EnvLookup& env) {
  json::Json body = json::Json::object();
  body["agentVersion"] = std::string(ENROLL_AGENT_VERSION);
  body["endpointId"] = endpoint_id ? json::Json(*endpoint_id) : json::Json(nullptr);
  body["enrollmentToken"] = std::string(token);
  auto computer = env("COMPUTERNAME");
  // The random fallback is new on each call, so a repeated request from such a machine carries
  // another instanceId.
  body["instanceId"] = computer && is_valid_utf8(*computer) ? *computer : platform::random_uuid_v4();
  json::Json user = nullptr;
  // With USERNAME unset, SUDO_USER "li" and USER "root", the result is "li": the person behind
  // sudo is found before the root account is looked at.
  for (const char* name : {"USERNAME", "SUDO_USER", "USER"}) {
    auto v = env(name);
    if (v && is_valid_utf8(*v) && !v->empty() && *v != "root") {
      user = *v;
      break;
    }
  }
  body["maintenanceUser"] = user;
  return json::to_compact(body);
}

Result<void> ensure_enrolled(Console& console, std::string_view origin, const std::filesystem::path& identity_dir,
                             const std::string& endpoint_id, const EnvLookup& env) {
  if (exists_no_follow(identity_dir / IDENTITY_FILE)) return {};
  TRY(std::string code, prompt_line(console, INVITATION_QUESTION));
  TRY_VOID(make_folder(identity_dir));
  TRY_VOID(restrict_acl(identity_dir, FOLDER_LOCK));
  const std::filesystem::path token_file = identity_dir / TOKEN_FILE;
  TRY_VOID(platform::write_private_file(token_file, code));
  auto enrolled = [&]() -> Result<EnrollmentSummary> {
    TRY_VOID(console.write("正在注册……\n"));
    return enroll_site(origin, identity_dir, token_file, endpoint_id, env);
  }();
  std::error_code ec;
  std::filesystem::remove(token_file, ec);  // best effort: the code is spent either way
  if (!enrolled) return fail(std::move(enrolled.error()));
  json::Json site = nullptr;
  if (auto it = enrolled->find("siteId"); it != enrolled->end()) site = *it;
  return console.write("已注册：" + json::to_compact(site) + "\n");
}

Result<EnrollmentSummary> enroll_site(std::string_view origin, const std::filesystem::path& identity_dir,
                                      const std::filesystem::path& token_file,
                                      const std::optional<std::string>& endpoint_id, const EnvLookup& env) {
  TRY(std::string hub, normalize_origin(origin));
  if (exists_no_follow(identity_dir / IDENTITY_FILE)) {
    return fail(path_text(identity_dir) + " already holds an identity; it is not replaced");
  }
  TRY_VOID(make_folder(identity_dir));
  // The folder is restricted before the certificate and its password are written into it.
  TRY_VOID(restrict_acl(identity_dir, FOLDER_LOCK));
  auto raw = read_file_bytes(token_file);
  if (!raw) return fail(std::move(raw.error()).context("read the invitation token"));
  if (!is_valid_utf8(*raw)) return fail(Error("stream did not contain valid UTF-8").context("read the invitation token"));
  // Trimming lets a token file that ends in a newline send the bare code.
  const std::string body = enrollment_request_body(trim_white_space(*raw), endpoint_id, env);

  TRY(web::HttpsResponse answer,
      web::http_request(hub + "/api/v1/agents/enroll", "POST", "Content-Type: application/json\r\n",
                        web::Bytes(body.begin(), body.end()), std::nullopt, ENROLL_ANSWER_LIMIT, {}));
  const std::string_view text(reinterpret_cast<const char*>(answer.body.data()), answer.body.size());
  if (answer.status != 200) {
    // An error body may hold arbitrary bytes, so it is converted to valid UTF-8 for the message.
    return fail("enrollment answered HTTP " + std::to_string(answer.status) + ": " + lossy_utf8(text) +
                " (a used or expired code needs a new one from the admin console)");
  }
  TRY(json::Json parsed, json::parse_generic(text));
  return save_enrollment(identity_dir, parsed);
}

}  // namespace tarvek::station
