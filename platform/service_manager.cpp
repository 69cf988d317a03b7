#include "platform/service_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/text.hpp"
#include "platform/fs.hpp"
#include "platform/json_file.hpp"

namespace tarvek::platform {

namespace {

// Returns a view into the same text, so the caller's buffer must outlive the result.
std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts 1 to 200 bytes. Without a slash the name cannot lead out of the unit folder, and without
// spaces, line ends or "%" it can stand unescaped in the unit text.
bool is_unit_name(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':' || c == '@';
    if (!ok) return false;
  }
  return true;
}

std::string unit_file_name(std::string_view name) { return std::string(name) + ".service"; }

// Gives -1 for a character that is no hex digit; the caller tests for a negative value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%%" to "%" and, in an argument, "$$" to "$"; any other specifier or variable cannot be read
// back here. The program word gets no variables: a "$" in it is the path's own.
std::optional<std::string> resolve_specifiers(const std::string& word, bool program) {
  std::string out;
  for (std::size_t k = 0; k < word.size(); ++k) {
    const char c = word[k];
    if (c == '%' || (c == '$' && !program)) {
      if (k + 1 < word.size() && word[k + 1] == c) {
        out += c;
        ++k;
        continue;
      }
      if (c == '%') return std::nullopt;
      // A "$" that cannot start a variable name stays as it is.
      if (k + 1 < word.size()) {
        const char n = word[k + 1];
        if (n == '{' || n == '_' || (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z')) return std::nullopt;
      }
    }
    out += c;
  }
  return out;
}

// Writes text to path through a temporary file beside it, flushed and renamed over it.
Result<void> write_text_file(const std::filesystem::path& path, std::string_view text) {
  return write_bytes_atomic(path, text);
}

}  // namespace

std::string_view service_state_name(ServiceState s) {
  switch (s) {
    case ServiceState::Stopped: return "Stopped";
    case ServiceState::StartPending: return "StartPending";
    case ServiceState::StopPending: return "StopPending";
    case ServiceState::Running: return "Running";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

Result<std::string> exec_word(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("a service argument is not valid Unicode: " + quoted_input(text));
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
    // for control characters in the test against 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (u < 0x20 || u == 0x7f) {
      // Room for the backslash, the x, two digits and the closing zero: a tab becomes \x09.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      // A single quote also comes here: inside double quotes it is plain text.
      out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> program_path_refusal(std::string_view path) {
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') return std::string("a double quote (\")");
    if (c == '\'') return std::string("a single quote (')");
    if (c == '\\') return std::string("a backslash (\\)");
    if (u < 0x20 || u == 0x7f) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "the control character U+%04X", u);
      return std::string(buf);
    }
  }
  return std::nullopt;
}

Result<std::string> exec_program_word(std::string_view path) {
  if (!is_valid_utf8(path)) return fail("a service program path is not valid Unicode: " + quoted_input(path));
  if (auto why = program_path_refusal(path)) {
    return fail("systemd cannot run a program from a path with " + *why + ": " + quoted_input(path));
  }
  std::string out = "\"";
  for (char c : path) {
    if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<std::vector<std::string>> parse_exec_words(std::string_view value) {
  std::vector<std::string> words;
  std::size_t k = 0;
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (true) {
    while (k < value.size() && space(value[k])) ++k;
    if (k >= value.size()) break;
    std::string word;
    char quote = 0;
    while (k < value.size()) {
      const char c = value[k];
      if (quote == 0 && space(c)) break;
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
        ++k;
        continue;
      }
      if (quote != 0 && c == quote) {
        quote = 0;
        ++k;
        continue;
      }
      if (c == '\\') {
        if (k + 1 >= value.size()) return std::nullopt;
        const char e = value[k + 1];
        k += 2;
        switch (e) {
          case '\\': case '"': case '\'': case ';': word += e; break;
          case 'n': word += '\n'; break;
          case 't': word += '\t'; break;
          case 'r': word += '\r'; break;
          case 'a': word += '\a'; break;
          case 'b': word += '\b'; break;
          case 'f': word += '\f'; break;
          case 'v': word += '\v'; break;
          case 's': word += ' '; break;
          case 'x': {
            if (k + 2 > value.size()) return std::nullopt;
            const int hi = hex_value(value[k]);
            const int lo = hex_value(value[k + 1]);
            if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
            word += static_cast<char>(hi * 16 + lo);
            k += 2;
            break;
          }
          default: return std::nullopt;
        }
        continue;
      }
      word += c;
      ++k;
    }
    if (quote != 0) return std::nullopt;
    auto resolved = resolve_specifiers(word, words.empty());
    if (!resolved) return std::nullopt;
    words.push_back(std::move(*resolved));
  }
  if (words.empty()) return std::nullopt;
  // A first word that begins with one of the manager's prefixes ("-", "@", ":", "+", "!") or is
  // not an absolute path is not read as a plain program, nor one that systemd refuses to run.
  if (!words.front().starts_with('/')) return std::nullopt;
  if (program_path_refusal(words.front())) return std::nullopt;
  return words;
}

Result<std::string> unit_file_text(const ServiceDefinition& def) {
  if (!is_unit_name(def.name)) return fail("invalid service name " + quoted_input(def.name));
  if (!def.program.is_absolute()) return fail("service program must be an absolute path: " + path_text(def.program));
  std::string exec;
  TRY(std::string program, exec_program_word(def.program.native()));
  exec += program;
  for (const auto& a : def.arguments) {
    TRY(std::string word, exec_word(a));
    exec += ' ';
    exec += word;
  }
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + def.name + "\n";
  text += "\n[Service]\n";
  text += "Type=simple\n";
  if (def.notifies_stop) text += "NotifyAccess=main\n";
  text += "ExecStart=" + exec + "\n";
  text += "User=root\n";
  text += "KillMode=mixed\n";
  text += "TimeoutStopSec=420\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

// An exit with code 0 is no failure, so it leaves the service down.
std::string failure_actions_text() {
  return "[Unit]\n"
         "StartLimitIntervalSec=0\n"
         "\n[Service]\n"
         "Restart=on-failure\n"
         "RestartSec=5\n";
}

// The runner is kept by reference and must outlive the manager.
ServiceManager::ServiceManager(CommandRunner& runner, std::filesystem::path unit_dir)
    : runner_(runner), unit_dir_(std::move(unit_dir)) {}

std::filesystem::path ServiceManager::unit_path(std::string_view name) const { return unit_dir_ / unit_file_name(name); }

Result<bool> ServiceManager::exists(std::string_view name) const {
  if (!is_unit_name(name)) return fail("invalid service name " + quoted_input(name));
  std::error_code ec;
  // The link itself is looked at, not its target, so a unit that is a dangling link still exists.
  const auto st = std::filesystem::symlink_status(unit_path(name), ec);
  // A missing file can arrive as an error code although it is a plain "no". Other errors, such as
  // a refused permission, are passed on rather than read as absence.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(os_error(ec.value()).context("look for " + path_text(unit_path(name))));
  }
  return std::filesystem::exists(st);
}

Result<std::optional<std::string>> ServiceManager::exec_start(std::string_view name) const {
  // The unit file and then its drop-ins in name order, as the manager reads them: an empty
  // assignment clears the commands before it, every other one adds a command.
  std::vector<std::filesystem::path> files{unit_path(name)};
  const auto dropins = unit_dir_ / (unit_file_name(name) + ".d");
  std::error_code ec;
  // A missing drop-in folder gives false here, which simply means no drop-ins.
  if (std::filesystem::is_directory(dropins, ec)) {
    std::vector<std::filesystem::path> confs;
    for (const auto& e : std::filesystem::directory_iterator(dropins, ec)) {
      if (e.path().extension() == ".conf") confs.push_back(e.path());
    }
    // A directory is listed in no particular order, and the order decides which assignment clears
    // which: 10-a.conf must come before 20-b.conf.
    std::sort(confs.begin(), confs.end());
    files.insert(files.end(), confs.begin(), confs.end());
  }
  std::vector<std::string> commands;
  for (const auto& path : files) {
    auto bytes = read_file_bytes(path);
    // A file that cannot be read fails the whole call, so "none" is kept for units that were read
    // and have no command.
    if (!bytes) return fail(std::move(bytes.error()).context("read " + path_text(path)));
    // Starts anew for each file, because a section does not carry over from one file to the next.
    bool in_service = false;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = trim_ascii(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (line.starts_with('[')) {
        in_service = line == "[Service]";
        continue;
      }
      if (!in_service || !line.starts_with("ExecStart")) continue;
      // The prefix also matches ExecStartPre and ExecStartPost. After these 9 characters
      // "ExecStartPre=/x" leaves "Pre=/x", which the next test rejects, while "ExecStart = /x"
      // passes.
      std::string_view v = trim_ascii(line.substr(9));
      if (!v.starts_with('=')) continue;
      v = trim_ascii(v.substr(1));
      // With ExecStart=/a in the unit, and an empty ExecStart= followed by ExecStart=/b in a
      // drop-in, only /b remains.
      if (v.empty()) {
        commands.clear();
      } else {
        commands.emplace_back(v);
      }
    }
  }
  if (commands.empty()) return std::optional<std::string>{};
  // More than one command never reads as one program line.
  std::string joined = commands.front();
  for (std::size_t k = 1; k < commands.size(); ++k) joined += " ; " + commands[k];
  return std::optional<std::string>(std::move(joined));
}

Result<void> ServiceManager::create(const ServiceDefinition& def) {
  // Name and program are checked here, before anything is written.
  TRY(std::string text, unit_file_text(def));
  return write_text_file(unit_path(def.name), text);
}

Result<void> ServiceManager::set_failure_actions(std::string_view name) {
  if (!is_unit_name(name)) return fail("invalid service name " + quoted_input(name));
  const auto dropin = unit_dir_ / (unit_file_name(name) + ".d") / "failure-actions.conf";
  // The drop-in must be on disk before the reload, or the manager would go on without it. A
  // failing step leaves the earlier ones done, and a repeated call writes the same text again.
  TRY_VOID(write_text_file(dropin, failure_actions_text()));
  TRY_VOID(systemctl_ok({"daemon-reload"}));
  return enable(name);
}

Result<void> ServiceManager::enable(std::string_view name) {
  TRY_VOID(systemctl_ok({"enable", unit_file_name(name)}));
  return {};
}

Result<void> ServiceManager::request_enable(std::string_view name) {
  // Only an error of the runner comes back from this call; the exit code is not looked at.
  TRY_VOID(systemctl({"enable", unit_file_name(name)}));
  return {};
}

Result<std::string> ServiceManager::load_state(std::string_view name) {
  // `systemctl show` also answers for a unit it cannot find, so "not-found" arrives as a value and
  // not as an error.
  TRY(std::string out, systemctl_ok({"show", "-p", "LoadState", unit_file_name(name)}));
  std::string_view rest = out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = trim_ascii(rest.substr(0, nl));
    // A last line without a line end empties the rest, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with("LoadState=")) return std::string(line.substr(10));
  }
  return fail("systemctl show " + unit_file_name(name) + " gave no LoadState");
}

Result<ServiceState> ServiceManager::state(std::string_view name) {
  // The lines are matched by their names, so their order in the output does not matter.
  TRY(std::string out, systemctl_ok({"show", "-p", "ActiveState", "-p", "SubState", unit_file_name(name)}));
  std::optional<std::string> active;
  std::string sub;
  std::string_view rest = out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = trim_ascii(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with("ActiveState=")) active = std::string(line.substr(12));
    if (line.starts_with("SubState=")) sub = std::string(line.substr(9));
  }
  if (!active) return fail("systemctl show " + unit_file_name(name) + " gave no ActiveState");
  // A unit unknown to the manager also shows as inactive, so Stopped does not prove that the
  // service exists.
  if (*active == "inactive" || *active == "failed") return ServiceState::Stopped;
  // The pause before an automatic restart falls under this state as well, so a service that keeps
  // failing can show as StartPending.
  if (*active == "activating") return ServiceState::StartPending;
  if (*active == "active" || *active == "reloading") return ServiceState::Running;
  if (*active == "deactivating") return ServiceState::StopPending;
  return fail("service " + std::string(name) + " is in the unknown state " + quoted_input(*active) + " (" +
              quoted_input(sub) + ")");
}

Result<void> ServiceManager::start(std::string_view name) {
  TRY_VOID(systemctl_ok({"--no-block", "start", unit_file_name(name)}));
  return {};
}

Result<void> ServiceManager::stop(std::string_view name) {
  // The job can run for as long as the unit's stop time-out, so success here says only that it was
  // accepted.
  TRY_VOID(systemctl_ok({"--no-block", "stop", unit_file_name(name)}));
  return {};
}

Result<CommandOutput> ServiceManager::systemctl(const std::vector<std::string>& args) {
  return runner_.run("systemctl", args, {});
}

Result<std::string> ServiceManager::systemctl_ok(const std::vector<std::string>& args) {
  TRY(CommandOutput out, systemctl(args));
  if (out.status.success()) return std::move(out.out);
  std::string line = "systemctl";
  for (const auto& a : args) line += " " + a;
  // The error output is preferred, and standard output stands in when it is blank. The trimmed
  // view is copied within this statement, while the text it points into still exists.
  std::string said(trim_ascii(lossy_utf8(out.err)));
  if (said.empty()) said = std::string(trim_ascii(lossy_utf8(out.out)));
  return fail(line + " failed (" + out.status.text() + ")" + (said.empty() ? "" : ": " + said));
}

}  // namespace tarvek::platform
