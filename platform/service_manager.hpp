// The system's service manager, as this platform has it: systemd. Services are unit files in a
// unit folder, and everything else (reloading, enabling, starting, stopping, asking the state)
// goes through `systemctl`, started by a command runner, so tests can script the manager's answers.
//
// Nothing outside this file knows about systemd.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/command_runner.hpp"

namespace tarvek::platform {

// The states a service can be in, as setup waits for them.
enum class ServiceState { Stopped, StartPending, StopPending, Running };
std::string_view service_state_name(ServiceState s);

// What a new service runs.
struct ServiceDefinition {
  std::string name;                   // the unit is NAME.service
  std::filesystem::path program;      // absolute
  std::vector<std::string> arguments;
  // The service tells the manager how long its stop will take (NotifyAccess=main).
  bool notifies_stop = false;
};

// One argument word of an ExecStart line: always in double quotes, with "\" and "\"" escaped,
// control characters as \xNN, "%" as "%%" (specifiers) and "$" as "$$" (variables), so the
// program gets exactly the text. Fails for text that is not valid UTF-8 (unit files are UTF-8).
Result<std::string> exec_word(std::string_view text);
// The program word of an ExecStart line. systemd resolves specifiers in it but no variables, and
// refuses a program whose path holds a quote, a backslash or a control character (even escaped):
// so "%" is written "%%", "$" as it is, and such a path fails with
// "systemd cannot run a program from a path with {the character}: {path}".
Result<std::string> exec_program_word(std::string_view path);
// Why systemd would refuse to run a program at this path (the character, named), if it would.
std::optional<std::string> program_path_refusal(std::string_view path);
// The words of an ExecStart value, unquoted and unescaped as systemd reads them (the reverse of
// exec_program_word for the first word and of exec_word for the others, and of systemd's own
// plain words, single quotes and C escapes). None when the value does not parse or names a
// program that systemd would refuse to run.
std::optional<std::vector<std::string>> parse_exec_words(std::string_view value);

// The unit file of a service: runs as root, started at boot (multi-user.target), and stopped by
// SIGTERM to the main program alone (which ends its own children), with 420 s before the rest
// is killed.
Result<std::string> unit_file_text(const ServiceDefinition& def);
// The drop-in that restarts the service 5 s after every failure (a non-zero exit included),
// without a start limit: a limit would also count the start at boot and every planned restart.
std::string failure_actions_text();

class ServiceManager {
 public:
  ServiceManager(CommandRunner& runner, std::filesystem::path unit_dir);

  const std::filesystem::path& unit_dir() const { return unit_dir_; }
  std::filesystem::path unit_path(std::string_view name) const;

  // A service exists when its unit file does.
  Result<bool> exists(std::string_view name) const;
  // The ExecStart value as written, from the unit file and its drop-ins (several commands
  // joined by " ; "); none when the unit has none.
  Result<std::optional<std::string>> exec_start(std::string_view name) const;
  // Writes the unit file (through a temporary file and a rename).
  Result<void> create(const ServiceDefinition& def);
  // Writes the failure-actions drop-in, reloads the manager and enables the unit.
  Result<void> set_failure_actions(std::string_view name);

  // The unit as the manager has it loaded: "loaded", "not-found", ...
  Result<std::string> load_state(std::string_view name);
  Result<ServiceState> state(std::string_view name);
  // Asks for a start or a stop without waiting for it.
  Result<void> start(std::string_view name);
  Result<void> stop(std::string_view name);
  // Makes the unit start at boot.
  Result<void> enable(std::string_view name);
  // The same, failing only when systemctl cannot be run: for a unit that another package owns
  // and may already be enabled in its own way.
  Result<void> request_enable(std::string_view name);

 private:
  Result<CommandOutput> systemctl(const std::vector<std::string>& args);
  // Runs systemctl and fails with its output when it exits with another code than 0.
  Result<std::string> systemctl_ok(const std::vector<std::string>& args);

  CommandRunner& runner_;
  std::filesystem::path unit_dir_;
};

}  // namespace tarvek::platform
