#include "tarvek-station/src/install/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "platform/file_handle.hpp"
#include "platform/fs.hpp"
#include "platform/json_file.hpp"
#include "platform/private_file.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"
#include "tarvek-station/src/components/setup_step.hpp"
#include "tarvek-station/src/install/downloads.hpp"
#include "tarvek-station/src/install/lines.hpp"
#include "tarvek-station/src/install/locks.hpp"
#include "tarvek-station/src/install/openssh.hpp"
#include "tarvek-station/src/install/station_template.hpp"
#include "tarvek-station/src/sky_data/endpoint_key.hpp"
#include "tarvek-station/src/station/web/request.hpp"

namespace tarvek::station {

namespace fs = std::filesystem;

namespace {

// A missing file is false, but another lookup failure is an error: a path that cannot be examined
// must not pass for missing and have its step run again. A symbolic link counts as present even
// without its target.
Result<bool> file_exists(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(platform::os_error(ec.value()).context("look for " + path_text(p)));
  }
  return !ec && fs::exists(st);
}

Result<void> make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail(platform::os_error(ec.value()).context("create " + path_text(p)));
  return {};
}

// Copies a program to a temporary file beside the target, makes it executable, flushes it and
// renames it into place, so an interrupted copy never stands under the program's name.
Result<void> copy_program(const fs::path& from, const fs::path& to) {
  // The source is opened first, so an unreadable program fails before a temporary file is made.
  auto in = platform::FileHandle::open_read(from);
  if (!in) return fail(std::move(in.error()).context("read " + path_text(from)));
  return platform::write_file_replacing(to, temp_path_for(to), 0755, std::nullopt,
                                        [&](platform::FileHandle& out) -> Result<void> {
                                          std::vector<char> buf(1 << 16);
                                          for (;;) {
                                            auto n = in->read(buf.data(), buf.size());
                                            if (!n) return fail(std::move(n.error()).context("read " + path_text(from)));
                                            // A read of zero bytes is the end of the source and
                                            // the only successful way out of the loop.
                                            if (*n == 0) return {};
                                            auto w = out.write_all(buf.data(), *n);
                                            if (!w) return fail(std::move(w.error()).context("write " + path_text(to)));
                                          }
                                        });
}

json::Json store_components(SetupContext& ctx, const fs::path& storage, const std::string& origin, bool deep,
                            const fs::path& station_json) {
  components::InstallOptions install(ctx.runner);
  install.driver_tool = ctx.settings.driver_tool;
  // The callback holds ctx by reference, so it must not be kept beyond the setup that owns ctx.
  components::StepOptions options{std::move(install), [&ctx](std::string_view text) {
                                    // Progress lines only; a console that fails here fails at the next question.
                                    (void)ctx.console.write(text);
                                  }};
  json::Json out = json::Json::object();
  for (const auto& [name, outcome] :
       components::install_station_components(storage, origin, deep, station_json, std::move(options))) {
    // Outcomes are keyed by component name, failed ones among them, so the caller sees each result
    // without an early return.
    out[name] = components::component_result_json(outcome);
  }
  return out;
}

Result<std::string> read_text(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail(std::move(bytes.error()).context("read " + path_text(path)));
  return std::move(*bytes);
}

}  // namespace

Result<SetupSummary> install_station(const fs::path& given_root, const std::string& origin, SetupContext& ctx) {
  Console& console = ctx.console;
  const SetupSettings& settings = ctx.settings;

  // A relative root would put relative paths into station.json and the services.
  std::error_code ec;
  const fs::path root = fs::absolute(given_root, ec).lexically_normal();
  if (ec) return fail(platform::os_error(ec.value()).context("absolute path of " + path_text(given_root)));
  TRY_VOID(path_unicode_text(root));
  // The services run programs below the root and the tunnel folder: a path systemd refuses
  // would only fail at the service step, after enrolling and downloading.
  for (const fs::path& folder : {root, settings.tunnel_dir}) {
    if (auto why = platform::program_path_refusal(folder.native())) {
      return fail("systemd cannot run a program from a path with " + *why + ": " + quoted_input(folder.native()));
    }
  }

  // A build without the tunnel program's hash would enroll and download only to stop at the
  // tunnel step, on every run.
  const fs::path tunnel_config = settings.tunnel_dir / TUNNEL_CONFIG_NAME;
  // A tunnel that cannot be looked at counts as one that is not there.
  if (settings.tunnel_sha256 == UNSET_TUNNEL_PROGRAM_SHA256) {
    auto have_tunnel = file_exists(tunnel_config);
    if (!have_tunnel || !*have_tunnel) return fail(std::string(NO_TUNNEL_PROGRAM));
  }

  // 1. Administrator rights.
  const bool admin = ctx.is_administrator ? ctx.is_administrator() : ::geteuid() == 0;
  if (!admin) return fail(std::string(NOT_ADMINISTRATOR));

  // 2. The root, locked.
  TRY_VOID(make_dirs(root));
  TRY_VOID(restrict_acl(root, FOLDER_LOCK));

  const fs::path data = root / "data";
  const fs::path identity_dir = root / "identity";
  const fs::path identity_json = identity_dir / IDENTITY_FILE;

  // 3. The endpoint key; its seed is wiped when the key goes at the end of this block.
  std::string endpoint_id;
  {
    TRY(sky_data::EndpointKey key, sky_data::load_or_create_endpoint_key(data / "station" / "endpoint.key"));
    endpoint_id = sky_data::endpoint_id_text(key);
  }

  // 4. Enrollment, unless identity.json is there.
  TRY_VOID(ensure_enrolled(console, origin, identity_dir, endpoint_id, ctx.env));

  // 5. The site id.
  TRY(json::Json identity, read_json_file<json::Json>(identity_json));
  if (!identity.is_object() || !identity.contains("siteId") || !identity["siteId"].is_string()) {
    return fail("identity has no site");
  }
  const std::string site = identity["siteId"].get<std::string>();

  // 6. The running program and the published program list.
  TRY(fs::path own, ctx.own_program ? ctx.own_program() : platform::current_executable());
  const std::string base = origin + "/downloads/station/v3/";
  TRY(web::Bytes releases_body, web::http_get(base + "releases.json", RELEASES_LIMIT, {}));
  TRY(json::Json releases,
      parse_json_document<json::Json>(std::string_view(reinterpret_cast<const char*>(releases_body.data()),
                                                       releases_body.size())));
  TRY(std::string capture_sha, published_capture_sha256(releases));

  // 7. Our own SHA-256 and the program paths.
  TRY(platform::Sha256 own_digest, platform::sha256_file(own));
  TRY(ProgramPaths paths, install_paths(root, hex_lower(own_digest), capture_sha));
  TRY(std::string agent_text, path_unicode_text(paths.agent));
  TRY(std::string capture_text, path_unicode_text(paths.capture));

  // 8. The agent program copy.
  TRY_VOID(make_dirs(root / "bin"));
  TRY(bool have_agent, file_exists(paths.agent));
  if (!have_agent) TRY_VOID(copy_program(own, paths.agent));

  // 9. The capture program.
  TRY(bool have_capture, file_exists(paths.capture));
  if (!have_capture) {
    TRY_VOID(console.write("正在下载拍摄程序……\n"));
    TRY_VOID(download_verified(program_download_url(base, "tarvek-capture", capture_sha), capture_sha, paths.capture));
  }

  // 10. The worker choice, only when there is none: a later program switch's choice stays.
  TRY(bool have_choice, file_exists(paths.worker_choice));
  if (!have_choice) {
    json::Json choice = json::Json::object();
    choice["program"] = capture_text;
    TRY_VOID(platform::write_private_json(paths.worker_choice, choice));
  }

  // 11. Deep-sky station?
  TRY(std::string answer, prompt_line(console, DEEP_SKY_QUESTION));
  const bool deep = answer == "y" || answer == "Y";

  // 12. Components; a failed one stands in the summary and setup goes on.
  const fs::path station_json = root / "station.json";
  json::Json components = ctx.components ? ctx.components(data, origin, deep, station_json)
                                         : store_components(ctx, data, origin, deep, station_json);

  // 13. station.json, only when missing.
  TRY(bool have_config, file_exists(station_json));
  if (!have_config) {
    TRY(json::Json doc, build_station_template(root, site, identity_json, origin));
    TRY_VOID(platform::write_private_json(station_json, doc));
  }

  // 14. The maintenance tunnel; config.json comes last, so a run cut short repeats all of it.
  const fs::path tunnel_program = settings.tunnel_dir / (std::string(TUNNEL_PROGRAM_NAME) + std::string(EXECUTABLE_SUFFIX));
  TRY(bool have_tunnel, file_exists(tunnel_config));
  if (!have_tunnel) {
    TRY_VOID(console.write("正在下载维护通道程序……\n"));
    TRY_VOID(create_private_dir(settings.tunnel_dir));
    TRY_VOID(download_verified(program_download_url(base, TUNNEL_PROGRAM_NAME, settings.tunnel_sha256),
                               settings.tunnel_sha256, tunnel_program));
    auto pfx_member = identity.find("clientCertificateFile");
    if (pfx_member == identity.end() || !pfx_member->is_string()) return fail("identity has no certificate file");
    TRY(std::string pfx, read_text(fs::path(pfx_member->get<std::string>())));
    const fs::path tunnel_pfx = settings.tunnel_dir / TUNNEL_IDENTITY_NAME;
    TRY_VOID(platform::write_private_file(tunnel_pfx, pfx));
    TRY_VOID(platform::write_private_json(tunnel_config, build_tunnel_config(origin, site, identity, pfx)));
  }

  // 15. OpenSSH.
  platform::ServiceManager manager(ctx.runner, settings.unit_dir);
  ServiceControl sc{manager, settings.timing, ctx.sleep};
  TRY_VOID(console.write("正在设置 OpenSSH（首次可能需要几分钟）……\n"));
  TRY(InstallStep ssh, setup_openssh(sc, ctx.runner, settings));

  // 16. The services.
  TRY(ServicesReport report, register_services(sc, paths.agent, station_json, tunnel_program, tunnel_config));

  // 17. Operator keys; a missing or unreadable key file means no keys.
  if (auto keys = read_file_bytes(identity_dir / KEYS_FILE)) {
    Lines lines(*keys);
    while (auto line = next_nonblank_key_line(lines)) {
      TRY(InstallStep step, install_operator_key(settings, *line));
      report["steps"].push_back(std::move(step));
    }
  }

  // 18. Start both services, unless one of them runs another program.
  if (!report["ok"].get<bool>()) {
    return fail("an existing service runs another program; it was left unchanged: " + json::to_compact(report));
  }
  TRY_VOID(start_service_and_wait(sc, STATION_SERVICE, false));
  TRY_VOID(start_service_and_wait(sc, TUNNEL_SERVICE, false));

  SetupSummary summary = json::Json::object();
  summary["capture"] = capture_text;
  summary["components"] = std::move(components);
  summary["config"] = station_json.native();
  summary["endpoint_id"] = endpoint_id;
  summary["install"] = std::move(report);
  summary["program"] = agent_text;
  summary["site"] = site;
  summary["ssh"] = std::move(ssh);
  return summary;
}

}  // namespace tarvek::station
