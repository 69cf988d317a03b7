// Enrollment: the invitation code goes to the hub with a description of this machine, and the
// hub's answer (site id, the site's PKCS#12 client certificate and its password, the operators'
// SSH keys) becomes the identity folder's files.
//
// The invitation code waits in the identity folder's "enroll-token.txt" while the request runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "tarvek-station/src/install/console.hpp"
#include "tarvek-station/src/install/identity/identity_files.hpp"

namespace tarvek::station {

inline constexpr std::string_view ENROLL_AGENT_VERSION = "0.4.216";
inline constexpr std::uint64_t ENROLL_ANSWER_LIMIT = 1024 * 1024;
inline constexpr std::string_view INVITATION_QUESTION = "请输入授权码（8 位，如 ABCD-EFGH）";

// An environment variable's raw bytes, or none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
EnvLookup process_environment();

// The request body, compact with its keys ascending: agentVersion, endpointId (null without
// one), enrollmentToken, instanceId (COMPUTERNAME, else a new random UUID), maintenanceUser (the
// first of USERNAME, SUDO_USER, USER that is Unicode, not empty and not "root"; else null).
std::string enrollment_request_body(std::string_view token, const std::optional<std::string>& endpoint_id,
                                    const EnvLookup& env);

// Asks for the invitation code and enrolls, unless identity.json is already there. Prints
// "正在注册……" before the request and "已注册：" with the site id after it.
Result<void> ensure_enrolled(Console& console, std::string_view origin, const std::filesystem::path& identity_dir,
                             const std::string& endpoint_id, const EnvLookup& env = process_environment());

// Sends the invitation code read from token_file and saves the answer.
Result<EnrollmentSummary> enroll_site(std::string_view origin, const std::filesystem::path& identity_dir,
                                      const std::filesystem::path& token_file,
                                      const std::optional<std::string>& endpoint_id,
                                      const EnvLookup& env = process_environment());

}  // namespace tarvek::station
