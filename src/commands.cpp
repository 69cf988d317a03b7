#include "src/commands.hpp"

#include <atomic>
#include <filesystem>
#include <memory>

#include "platform/json_file.hpp"
#include "common/text.hpp"
#include "platform/command_runner.hpp"
#include "platform/console.hpp"
#include "src/roles.hpp"
#include "tarvek-station/src/config/station_config.hpp"
#include "tarvek-station/src/install/install.hpp"
#include "tarvek-station/src/install/settings.hpp"

#ifndef TARVEK_HUB_ORIGIN
#define TARVEK_HUB_ORIGIN "https://hub.tarvek.invalid"
#endif

namespace tarvek::agent {

namespace {

TestSeams& seams() {
  static TestSeams s;
  return s;
}

Result<void> check_config(const std::vector<std::string>& args);

// The role its "role" member names when that is a text; else "station" when "link" is an
// object, and "node" otherwise (also for a document that is no object).
std::string choose_role(const json::Json& doc) {
  if (doc.is_object()) {
    auto role = doc.find("role");
    if (role != doc.end() && role->is_string()) return role->get<std::string>();
    auto link = doc.find("link");
    if (link != doc.end() && link->is_object()) return "station";
  }
  return "node";
}

// "run": the configuration file is read once, here, and the role gets what was read, so a file
// that can be read only once (a pipe) works and a large one is never held twice.
Result<void> run_configured(const std::string& file) {
  const std::string shown = quoted_input(path_text(file));
  std::optional<std::string> text;
  std::optional<json::Json> doc;
  {
    auto bytes = read_file_bytes(file);
    if (!bytes) return fail(std::move(bytes.error()).context("read " + shown));
    auto parsed = parse_json_document<json::Json>(*bytes);
    if (!parsed) return fail(std::move(parsed.error()).context("parse " + shown));
    doc = std::move(*parsed);
    // Only the node role reads its record from the text itself.
    if (choose_role(*doc) == "node") text = std::move(*bytes);
  }
  const std::string role = choose_role(*doc);
  if (role == "node") {
    doc.reset();
    return run_node(file, *text);
  }
  if (role == "station") {
    // From the console nothing ever sets the stop flag, and nobody listens to stop reports.
    return run_station(file, std::move(*doc), StopFlag{}, [](std::chrono::milliseconds) {});
  }
  return fail("unknown role " + quoted_input(role));
}

// `exit_code` is the code of a command that ended without an error (0 unless it says otherwise).
Result<void> run_command(const std::vector<std::string>& args, int& exit_code) {
  // Options and paths are compared and shown as text, so bytes that are no text are refused.
  for (std::size_t k = 1; k < args.size(); ++k) {
    if (!is_valid_utf8(args[k])) return fail("argument " + std::to_string(k) + " is not valid Unicode");
  }
  if (args.size() <= 1) return run_setup(std::nullopt, true);
  const std::string& cmd = args[1];
  if (cmd == "version" || cmd == "--version") {
    platform::write_stdout(std::string(VERSION) + "\n");
    return {};
  }
  if (cmd == "run") {
    auto file = find_option(args, "--config");
    if (!file) return fail("missing --config");
    return run_configured(*file);
  }
  if (cmd == "service") {
    auto file = find_option(args, "--config");
    if (!file) return fail("missing --config");
    TRY(exit_code, run_service(*file));
    return {};
  }
  if (cmd == "setup") return run_setup(find_option(args, "--root"), false);
  if (cmd == "check-config") return check_config(args);
  platform::write_stdout(USAGE);
  return fail("unknown command");
}

Result<void> check_config(const std::vector<std::string>& args) {
  auto file = find_option(args, "--config");
  if (!file) return fail("missing --config");
  TRY_VOID(station::load_station_config(*file));
  platform::write_stdout("ok\n");
  return {};
}

}  // namespace

std::optional<std::string> find_option(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (args[k] == name) {
      if (k + 1 < args.size()) return args[k + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void set_test_seams(TestSeams s) { seams() = std::move(s); }

Result<void> run_setup(std::optional<std::string> root, bool interactive) {
  const TestSeams& test = seams();
  station::SetupSettings settings =
      test.system_root ? station::setup_settings_below(*test.system_root) : station::default_setup_settings();
  if (test.tunnel_sha256) settings.tunnel_sha256 = *test.tunnel_sha256;
  const std::filesystem::path dir = root ? std::filesystem::path(*root) : settings.default_root;
  const std::string origin = test.hub_origin ? *test.hub_origin : std::string(TARVEK_HUB_ORIGIN);
  platform::write_stdout(std::string("天文台站安装程序 ") + VERSION + "\n\n");
  static platform::SystemCommandRunner runner;
  station::SetupContext ctx(station::system_console(), runner, settings);
  auto outcome = station::install_station(dir, origin, ctx);
  if (!outcome) {
    platform::write_stdout("\n安装没有完成：" + error_chain_text(outcome.error()) + "\n");
    platform::write_stdout("处理后重新运行本程序即可，已完成的步骤会跳过。\n");
  } else {
    std::string site = "?";
    if (outcome->is_object() && outcome->contains("site") && (*outcome)["site"].is_string()) {
      site = (*outcome)["site"].get<std::string>();
    }
    platform::write_stdout("\n安装完成。站点 ID：" + site + "\n");
    platform::write_stdout("运维可以直接连上这台电脑，不需要再发送任何信息。\n");
  }
  if (interactive) {
    platform::write_stdout("\n按回车键关闭……");
    TRY_VOID(platform::flush_stdout());
    TRY_VOID(platform::read_stdin_line());
  }
  if (!outcome) return fail(std::move(outcome.error()));
  return {};
}

void report_failure(const Error& e) { platform::write_stderr("错误：" + error_chain_text(e) + "\n"); }

int run_main(const std::vector<std::string>& args) {
  int code = 0;
  auto r = run_command(args, code);
  auto flushed = platform::flush_stdout();
  // What the command printed but could not deliver is a failure too, unless it failed anyway.
  if (r && !flushed) r = fail(std::move(flushed.error()).context("write standard output"));
  if (r) return code;
  report_failure(r.error());
  return 1;
}

}  // namespace tarvek::agent
