/*
 * Names the programs setup installs, fetches them from the hub and composes the tunnel's
 * configuration document. File names and download URLs are both built from a SHA-256, so a new
 * build gets a new URL and normally a new name beside the old one. A hash taken from the published
 * list has to pass install_paths before it goes into a URL; install_station keeps that order.
 * Network and disk are touched through download_verified alone, and the other functions compute
 * from their arguments.
 */
#include "tarvek-station/src/install/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/json_file.hpp"
#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "platform/file_handle.hpp"
#include "platform/fs.hpp"
#include "tarvek-station/src/station/web/request.hpp"

namespace tarvek::station {

const std::string_view TUNNEL_PROGRAM_SHA256 = TARVEK_TUNNEL_PROGRAM_SHA256;

namespace {

// Uppercase digits are refused because download_verified compares the text exactly with
// hex_lower's output. The check also keeps "/" and "." out of file names and URLs.
bool is_sha256_text(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A hash starting "0a1b2c3d" gives "tarvek-agent-0a1b2c3d". The hash must be checked first: substr
// would turn a short one into a shorter name, not an error.
std::string program_file_name(std::string_view program, std::string_view sha256) {
  std::string name(program);
  name += '-';
  name += sha256.substr(0, 8);
  name += EXECUTABLE_SUFFIX;
  return name;
}

// Writes the bytes to a temporary file beside the target, flushes it, and renames it over the
// target; the temporary is removed when anything fails.
Result<void> write_program_file(const std::filesystem::path& target, std::string_view bytes) {
  return platform::write_file_replacing(target, temp_path_for(target), 0755, std::nullopt,
                                        [&](platform::FileHandle& f) -> Result<void> {
                                          auto r = f.write_all(bytes.data(), bytes.size());
                                          // The error names the final target, not the temporary
                                          // file being written.
                                          if (!r) return fail(std::move(r.error()).context("write " + path_text(target)));
                                          return {};
                                        });
}

}  // namespace

Result<ProgramPaths> install_paths(const std::filesystem::path& root, std::string_view own_sha256,
                                   std::string_view capture_sha256) {
  if (!is_sha256_text(own_sha256)) return fail("the running program's SHA-256 is not 64 lowercase hex digits");
  if (!is_sha256_text(capture_sha256)) {
    // The refused text comes from the hub, so it is made valid UTF-8 and quoted as JSON before it
    // enters the message.
    return fail("the published capture program SHA-256 " + json::to_compact(json::Json(lossy_utf8(capture_sha256))) +
                " is not 64 lowercase hex digits");
  }
  ProgramPaths p;
  p.agent = root / "bin" / program_file_name("tarvek-agent", own_sha256);
  p.capture = root / "bin" / program_file_name("tarvek-capture", capture_sha256);
  p.worker_choice = root / "data" / "station" / "agent-worker.json";
  return p;
}

Result<std::string> published_capture_sha256(const json::Json& releases) {
  // Each level's type is tested before it is read, so a document of another shape ends in the
  // error below. Later array elements are no fallback for a bad first one.
  if (releases.is_object()) {
    auto it = releases.find("capture");
    if (it != releases.end() && it->is_array() && !it->empty() && it->front().is_object()) {
      auto sha = it->front().find("sha256");
      if (sha != it->front().end() && sha->is_string()) return sha->get<std::string>();
    }
  }
  return fail("no capture program published");
}

std::string program_download_url(std::string_view base, std::string_view program, std::string_view sha256) {
  std::string url(base);
  url += program;
  url += '/';
  url += sha256;
  url += ".exe";
  return url;
}

Result<void> download_verified(const std::string& url, std::string_view expected_sha256,
                               const std::filesystem::path& destination) {
  TRY(web::HttpsResponse answer, web::http_request(url, "GET", "", {}, std::nullopt, DOWNLOAD_LIMIT, {}));
  if (answer.status == 200) {
    // The digest covers the complete body in memory, so bytes that do not match never reach the
    // disk.
    const auto digest = platform::sha256_bytes(std::span<const std::uint8_t>(answer.body.data(), answer.body.size()));
    if (hex_lower(digest) == expected_sha256) {
      return write_program_file(destination, std::string_view(reinterpret_cast<const char*>(answer.body.data()),
                                                              answer.body.size()));
    }
  }
  // Both causes share this text; "HTTP 200" in it means that the hash differed.
  return fail(url + ": download failed (HTTP " + std::to_string(answer.status) + ") or hash mismatch");
}

json::Json build_tunnel_config(std::string_view origin, std::string_view site_id, const json::Json& identity,
                               std::string_view pfx_bytes) {
  auto member = [&](const char* key) {
    if (identity.is_object()) {
      if (auto it = identity.find(key); it != identity.end()) return *it;
    }
    return json::Json(nullptr);
  };
  std::string_view host = origin;
  if (host.starts_with("https://")) host.remove_prefix(8);
  json::Json config = json::Json::object();
  // This hash covers the certificate file's bytes, so the caller must pass exactly what it writes
  // as identity.pfx.
  config["certificate_file_sha256"] = hex_lower(platform::sha256_bytes(pfx_bytes));
  config["certificate_password"] = member("clientCertificatePassword");
  config["certificate_sha256"] = member("clientCertificateSha256");
  config["host"] = std::string(host);
  config["site_id"] = std::string(site_id);
  config["version"] = 1;
  return config;
}

}  // namespace tarvek::station
