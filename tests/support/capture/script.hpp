// The script runner of the fake child programs (fake-capture and its kin).
//
// A fake program runs one script file, named by an environment variable (the agent passes its
// environment on to its children, so a test sets the variable and the fake started by the
// code under test finds it). The script is a text file, one directive a line; blank lines and
// lines whose first character is "#" are skipped. A directive's last argument is the rest of
// the line. In <bytes> arguments, \n \r \t \\ and \xHH stand for those bytes.
//
//   out <text>                    <text> and LF to standard output
//   err <text>                    <text> and LF to standard error
//   raw out|err <bytes>           the bytes, nothing added
//   fill out|err <count> <bytes>  the bytes <count> times over (floods, very long lines)
//   sleep <ms>                    waits
//   pipe-size out|err <bytes>     sets the size of that pipe (more bytes in flight at the end)
//   exit <code>                   ends the program now with <code>
//   raise <signal>                ends the program by that signal (a number)
//   ignore-term                   SIGTERM is ignored from here on
//   close out|err                 closes that stream; the program lives on
//   wait-line                     waits for the next standard-input line (or the end of input)
//   on-stdin-end exit <code>      the end of standard input ends the program with <code>
//   on-stdin-end stay             the end of standard input ends nothing
//   stdin-log <path>              every standard-input line is appended to <path>, with LF
//   stdin-reader off              standard input is not read until "read-stdin"
//   read-stdin                    starts reading standard input now
//   close in                      closes standard input (with the reader off: writes to it break)
//   wait-end                      waits for the end of standard input
//   seq out|err <count> <text>    <count> lines of <text> with each "{n}" replaced by 1, 2, ...
//   stamp <path>                  appends "<unix seconds> <pid>" and LF to <path>
//   lock <path>                   takes an exclusive lock on <path> (flock, not waiting) for the
//                                 program's life and appends "held <pid>" or, when another
//                                 process holds it, "busy <pid>", and LF to <path>
//   runs <path>                   counts this start in the file <path> (1 for the first)
//   every <ms> <directive>        runs the directive now and then every <ms>, beside the rest
//   on-run <n> <directive>        runs the directive only in start number <n> (needs "runs");
//                                 "<n>+" means start <n> and every later one
//
// "on-stdin-end" (default: exit 0), "stdin-log" and "stdin-reader" apply from the start,
// wherever they stand, so that an input that ends at once meets them. Standard input is read
// line by line all along on a thread of the runner (unless the reader is off). When the
// directives run out the program lives on until its input ends (then "on-stdin-end" decides) or
// a signal ends it. Writes to one stream never interleave inside a directive's bytes.
//
// A fault in the script (an unknown directive, a bad argument) is reported on standard error
// as "fake script line N: ..." and ends the program with code 99.
//
// Other fakes add directives of their own with add_directive; a handler gets the runner (for
// its output and input helpers) and the arguments text, and throws ScriptFault on bad input.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvek::test::fake {

struct ScriptFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Text with \n \r \t \\ \xHH escapes -> bytes. Throws ScriptFault on a bad escape.
std::string unescape(std::string_view text);

class ScriptRunner {
 public:
  using Handler = std::function<void(ScriptRunner&, std::string_view args)>;

  ScriptRunner();
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // Adds or replaces a directive.
  void add_directive(const std::string& name, Handler handler);

  // Runs the script file; does not return (the program ends as the script says).
  [[noreturn]] void run_file(const std::string& path);
  // Runs the file named by the environment variable; without it, fails with code 99.
  [[noreturn]] void run_from_env(const char* variable);

  // For handlers: all bytes to standard output (1) or error (2); a closed stream swallows them.
  void write(int fd, std::string_view bytes);
  // The next standard-input line (without LF, CR kept), or none once input has ended.
  std::optional<std::string> next_line();
  // Called with every standard-input line, on the reader thread, before it is queued for
  // next_line. Lines a handler consumes (it returns true) are not queued.
  using LineHandler = std::function<bool(ScriptRunner&, const std::string& line)>;
  void add_line_handler(LineHandler handler);
  // Runs one directive line ("out x") as the script would.
  void run_directive(std::string_view line);
  [[noreturn]] void exit_now(int code);
  // Called with the exit code just before the program ends by exit_now (a fake's own log).
  void on_exit(std::function<void(int)> hook) { exit_hook_ = std::move(hook); }

 private:
  void read_stdin();
  void start_reader();
  void apply_stdin_settings(const std::string& script);

  std::map<std::string, Handler, std::less<>> directives_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool input_ended_ = false;
  bool exit_at_input_end_ = true;
  int input_end_code_ = 0;
  std::string stdin_log_;
  std::function<void(int)> exit_hook_;
  bool reader_off_ = false;
  bool reader_started_ = false;
  std::vector<LineHandler> line_handlers_;
  std::mutex write_m_;
  int run_number_ = 0;  // set by "runs"
};

}  // namespace tarvek::test::fake
