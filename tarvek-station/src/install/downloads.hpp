// The programs setup installs: their names under the install root, verified downloads from the
// hub, the published program list, and the maintenance tunnel's folder and configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tarvek::station {

// The SHA-256 of the one maintenance tunnel program this setup installs (a build setting).
extern const std::string_view TUNNEL_PROGRAM_SHA256;
// Its value in a build that was not given one: no program hashes to it.
inline constexpr std::string_view UNSET_TUNNEL_PROGRAM_SHA256 =
    "0000000000000000000000000000000000000000000000000000000000000000";
// Why setup cannot finish in such a build.
inline constexpr std::string_view NO_TUNNEL_PROGRAM =
    "this build names no maintenance tunnel program (it was built without TUNNEL_PROGRAM_SHA256), so setup cannot "
    "finish";

// Executables carry the platform's suffix (none here); download URLs keep ".exe".
inline constexpr std::string_view EXECUTABLE_SUFFIX = "";

inline constexpr std::uint64_t DOWNLOAD_LIMIT = 64ull * 1024 * 1024;

// The tunnel's folder and its files.
inline constexpr std::string_view TUNNEL_DIR = "/var/lib/tarvek/MaintenanceTunnel";
inline constexpr std::string_view TUNNEL_PROGRAM_NAME = "tarvek-tunnel";
inline constexpr std::string_view TUNNEL_CONFIG_NAME = "config.json";
inline constexpr std::string_view TUNNEL_IDENTITY_NAME = "identity.pfx";

struct ProgramPaths {
  std::filesystem::path agent;          // bin/tarvek-agent-XXXXXXXX
  std::filesystem::path capture;        // bin/tarvek-capture-XXXXXXXX
  std::filesystem::path worker_choice;  // data/station/agent-worker.json
};

// The paths for the running program's SHA-256 and the published capture SHA-256 (each named by
// its first 8 digits). Both texts must be 64 lowercase hex digits: a published text that is not
// cannot name a file or a download. Touches no disk.
Result<ProgramPaths> install_paths(const std::filesystem::path& root, std::string_view own_sha256,
                                   std::string_view capture_sha256);

// The SHA-256 of the current capture program in releases.json: "sha256" of the first element
// of "capture". Error: "no capture program published".
Result<std::string> published_capture_sha256(const json::Json& releases);

// base + program + "/" + sha256 + ".exe"; the base ends with "/".
std::string program_download_url(std::string_view base, std::string_view program, std::string_view sha256);

// GETs the URL (no client certificate, at most DOWNLOAD_LIMIT bytes) and, when the status is
// 200 and the body's SHA-256 is exactly `expected_sha256`, writes it to `destination` as an
// executable (mode 0755) through a temporary file that is flushed and renamed: nothing lands
// under the final name unless all of it is there. Otherwise: "URL: download failed (HTTP N) or
// hash mismatch", or the HTTPS client's error.
Result<void> download_verified(const std::string& url, std::string_view expected_sha256,
                               const std::filesystem::path& destination);

// The tunnel's config.json: certificate_file_sha256 (of identity.pfx's bytes), the password
// and certificate pin of identity.json copied as they are (null when missing), host (the origin
// without "https://"), site_id and version 1.
json::Json build_tunnel_config(std::string_view origin, std::string_view site_id, const json::Json& identity,
                               std::string_view pfx_bytes);

}  // namespace tarvek::station
