/*
 * Interprets a line-based script that decides what a test process prints, how long it waits and
 * how it ends. The constructor fills a table of directives; a run loads the whole script, picks
 * out the stdin settings, starts a detached reader thread unless told not to, then executes the
 * lines in order on the calling thread. The reader offers each input line to the line handlers and
 * queues what none of them consumes, and the script side waits on that queue or on the end of
 * input. Queue, handler list and end flag are guarded by m_, output by write_m_. A script fault
 * ends the process with code 99.
 */
#include "tests/support/capture/script.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarvek::test::fake {

namespace {

// Splits at the first space only, so further spaces stay in the rest: "out  hi" gives "out" and "
// hi". Both views point into s and live no longer than its buffer.
std::pair<std::string_view, std::string_view> split_word(std::string_view s) {
  std::size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), s.substr(sp + 1)};
}

// The whole text must be the number: "250" and "-1" pass, while "", "+5" and "10ms" are faults.
long long number(std::string_view s) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) throw ScriptFault("not a number: \"" + std::string(s) + "\"");
  return v;
}

int stream_fd(std::string_view name) {
  if (name == "out") return 1;
  if (name == "err") return 2;
  throw ScriptFault("expected out or err, got \"" + std::string(name) + "\"");
}

// Loops because a write to a pipe may take only part of the bytes. On an error other than EINTR
// the rest is dropped and the caller is not told.
void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
}

}  // namespace

std::string unescape(std::string_view t) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\') {
      out.push_back(t[i]);
      continue;
    }
    if (++i == t.size()) throw ScriptFault("escape at the end of the line");
    switch (t[i]) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      case 'x': {
        unsigned v = 0;
        // Here i stands on the 'x', and two digits must follow it. "\x4" has size 3 and i = 1, so
        // 1 + 2 >= 3 is a fault; "\x41" has size 4 and passes.
        if (i + 2 >= t.size()) throw ScriptFault("short \\x escape");
        auto [p, ec] = std::from_chars(t.data() + i + 1, t.data() + i + 3, v, 16);
        if (ec != std::errc() || p != t.data() + i + 3) throw ScriptFault("bad \\x escape");
        out.push_back(static_cast<char>(v));
        i += 2;
        break;
      }
      default: throw ScriptFault(std::string("unknown escape \\") + t[i]);
    }
  }
  return out;
}

ScriptRunner::ScriptRunner() {
  add_directive("out", [](ScriptRunner& r, std::string_view a) { r.write(1, std::string(a) + "\n"); });
  add_directive("err", [](ScriptRunner& r, std::string_view a) { r.write(2, std::string(a) + "\n"); });
  add_directive("raw", [](ScriptRunner& r, std::string_view a) {
    auto [stream, bytes] = split_word(a);
    r.write(stream_fd(stream), unescape(bytes));
  });
  // The piece is built once and written repeatedly. With a 3-byte unit per_piece is 21845, so a
  // count of 50000 goes out as 21845, 21845 and 6310 units. A unit above 64 KiB still gives one
  // unit per piece. The output lock is taken per piece, so another thread's output can fall
  // between pieces but not inside a unit.
  add_directive("fill", [](ScriptRunner& r, std::string_view a) {
    auto [stream, rest] = split_word(a);
    auto [count_text, bytes_text] = split_word(rest);
    int fd = stream_fd(stream);
    long long count = number(count_text);
    std::string unit = unescape(bytes_text);
    if (unit.empty() || count < 0) throw ScriptFault("fill needs a count and bytes");
    // Whole units in pieces of about 64 KiB, so a flood costs few system calls.
    long long per_piece = std::max<long long>(1, 65536 / static_cast<long long>(unit.size()));
    std::string piece;
    for (long long k = 0; k < std::min(count, per_piece); ++k) piece += unit;
    for (long long done = 0; done < count;) {
      long long n = std::min(per_piece, count - done);
      r.write(fd, std::string_view(piece).substr(0, static_cast<std::size_t>(n) * unit.size()));
      done += n;
    }
  });
  add_directive("pipe-size", [](ScriptRunner&, std::string_view a) {
    auto [stream, bytes] = split_word(a);
    if (::fcntl(stream_fd(stream), F_SETPIPE_SZ, static_cast<int>(number(bytes))) < 0) {
      throw ScriptFault("pipe-size: " + std::string(std::strerror(errno)));
    }
  });
  add_directive("sleep", [](ScriptRunner&, std::string_view a) {
    std::this_thread::sleep_for(std::chrono::milliseconds(number(a)));
  });
  add_directive("exit", [](ScriptRunner& r, std::string_view a) { r.exit_now(static_cast<int>(number(a))); });
  add_directive("raise", [](ScriptRunner& r, std::string_view a) {
    ::kill(::getpid(), static_cast<int>(number(a)));
    // Reached only while the signal has not ended the process; if it is ignored or harmless, code
    // 98 shows that the process outlived it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    r.exit_now(98);
  });
  add_directive("ignore-term", [](ScriptRunner&, std::string_view) { ::signal(SIGTERM, SIG_IGN); });
  add_directive("close", [](ScriptRunner&, std::string_view a) {
    if (a == "in") {
      ::close(0);
      return;
    }
    ::close(stream_fd(a));
  });
  add_directive("read-stdin", [](ScriptRunner& r, std::string_view) { r.start_reader(); });
  add_directive("stdin-reader", [](ScriptRunner&, std::string_view) {});
  // The flag is set by the reader thread alone, so under "stdin-reader off" a read-stdin must come
  // first or this waits forever.
  add_directive("wait-end", [](ScriptRunner& r, std::string_view) {
    std::unique_lock lock(r.m_);
    r.cv_.wait(lock, [&] { return r.input_ended_; });
  });
  // Numbers run from 1: count 3 with "a{n}" writes a1, a2 and a3, each with LF. Lines are gathered
  // to about 64 KiB per write, and the n == count test flushes the remainder.
  add_directive("seq", [](ScriptRunner& r, std::string_view a) {
    auto [stream, rest] = split_word(a);
    auto [count_text, text] = split_word(rest);
    int fd = stream_fd(stream);
    long long count = number(count_text);
    std::string unit = unescape(text);
    std::string piece;
    for (long long n = 1; n <= count; ++n) {
      std::string line = unit;
      for (std::size_t at; (at = line.find("{n}")) != std::string::npos;) line.replace(at, 3, std::to_string(n));
      piece += line;
      piece += '\n';
      if (piece.size() >= 65536 || n == count) {
        r.write(fd, piece);
        piece.clear();
      }
    }
  });
  add_directive("stamp", [](ScriptRunner&, std::string_view a) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    char line[64];
    int n = std::snprintf(line, sizeof line, "%.6f %d\n", std::chrono::duration<double>(now).count(),
                          static_cast<int>(::getpid()));
    int fd = ::open(std::string(a).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw ScriptFault("cannot open " + std::string(a));
    write_fd(fd, std::string_view(line, static_cast<std::size_t>(n)));
    ::close(fd);
  });
  add_directive("lock", [](ScriptRunner&, std::string_view a) {
    // Held for the program's life; what it found is appended to the file itself.
    int fd = ::open(std::string(a).c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw ScriptFault("cannot open " + std::string(a));
    // LOCK_NB makes a second process record "busy" and go on instead of waiting. The descriptor is
    // left open on purpose, since closing it would release the lock.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    write_fd(fd, std::string(held ? "held " : "busy ") + std::to_string(::getpid()) + "\n");
  });
  // Counts starts across processes through the file. A missing or empty file leaves previous at 0,
  // so the first run is number 1.
  add_directive("runs", [](ScriptRunner& r, std::string_view a) {
    std::string path(a);
    int previous = 0;
    {
      std::ifstream in(path);
      in >> previous;
    }
    r.run_number_ = previous + 1;
    std::ofstream out(path, std::ios::trunc);
    out << r.run_number_ << "\n";
    if (!out) throw ScriptFault("cannot write " + path);
  });
  // "2" matches run 2 alone, "2+" matches run 2 and each later one. Run number 0 means that no
  // runs directive has executed yet.
  add_directive("on-run", [](ScriptRunner& r, std::string_view a) {
    auto [which, directive] = split_word(a);
    if (r.run_number_ == 0) throw ScriptFault("on-run needs runs first");
    bool and_later = !which.empty() && which.back() == '+';
    if (and_later) which.remove_suffix(1);
    long long n = number(which);
    if (r.run_number_ == n || (and_later && r.run_number_ > n)) r.run_directive(directive);
  });
  add_directive("every", [](ScriptRunner& r, std::string_view a) {
    auto [ms_text, directive_view] = split_word(a);
    const auto period = std::chrono::milliseconds(number(ms_text));
    const std::string directive(directive_view);
    // Run once here, so that a fault in it is reported like any other; then on a thread.
    r.run_directive(directive);
    std::thread([&r, period, directive] {
      for (;;) {
        // The pause comes after each execution, so the time the directive itself takes adds to the
        // period. The loop ends only with the process.
        std::this_thread::sleep_for(period);
        r.run_directive(directive);
      }
    }).detach();
  });
  add_directive("wait-line", [](ScriptRunner& r, std::string_view) { (void)r.next_line(); });
  // Read before the script runs (apply_stdin_settings); nothing to do in order.
  add_directive("on-stdin-end", [](ScriptRunner&, std::string_view) {});
  add_directive("stdin-log", [](ScriptRunner&, std::string_view) {});
}

// A name already in the table is replaced. The table has no lock and is read from several threads
// once a script runs, so register directives before that.
void ScriptRunner::add_directive(const std::string& name, Handler handler) { directives_[name] = std::move(handler); }

// One lock for both streams keeps a whole call's bytes together when the script, an every thread
// and a line handler write at once. It is separate from m_, so a write blocked on a full pipe does
// not hold up the input queue.
void ScriptRunner::write(int fd, std::string_view bytes) {
  std::lock_guard lock(write_m_);
  write_fd(fd, bytes);
}

void ScriptRunner::add_line_handler(LineHandler handler) {
  std::lock_guard lock(m_);
  line_handlers_.push_back(std::move(handler));
}

void ScriptRunner::run_directive(std::string_view line) {
  auto [word, args] = split_word(line);
  auto it = directives_.find(word);
  if (it == directives_.end()) throw ScriptFault("unknown directive \"" + std::string(word) + "\"");
  it->second(*this, args);
}

// The flag is tested and set under m_, so repeated calls still give one reader; two would split
// the input between them.
void ScriptRunner::start_reader() {
  {
    std::lock_guard lock(m_);
    if (reader_started_) return;
    reader_started_ = true;
  }
  std::thread(&ScriptRunner::read_stdin, this).detach();
}

// Uses _exit, so no destructors or exit handlers run while detached threads still use the runner.
// The hook, if set, gets its chance first.
void ScriptRunner::exit_now(int code) {
  if (exit_hook_) exit_hook_(code);
  ::_exit(code);
}

// Queued lines are handed out before the end of input is reported: nullopt means that the input
// has ended and nothing is left.
std::optional<std::string> ScriptRunner::next_line() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return !lines_.empty() || input_ended_; });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

// A separate pass over the script, because the reader starts before the first directive and needs
// these values by then. Their position therefore does not matter, the last setting of a kind wins,
// and they count only as the first word of a line, not behind on-run.
void ScriptRunner::apply_stdin_settings(const std::string& script) {
  std::istringstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    auto [word, args] = split_word(line);
    if (word == "stdin-reader") {
      if (args != "off") throw ScriptFault("stdin-reader takes off");
      reader_off_ = true;
    } else if (word == "stdin-log") {
      stdin_log_ = std::string(args);
    } else if (word == "on-stdin-end") {
      auto [mode, code] = split_word(args);
      if (mode == "exit") {
        exit_at_input_end_ = true;
        input_end_code_ = code.empty() ? 0 : static_cast<int>(number(code));
      } else if (mode == "stay") {
        exit_at_input_end_ = false;
      } else {
        throw ScriptFault("on-stdin-end takes exit <code> or stay");
      }
    }
  }
}

// Only text closed by LF counts as a line: after "ab\ncd" the line "ab" is delivered and "cd"
// waits in pending, to be dropped if the input ends there. A read error is treated as the end of
// input.
void ScriptRunner::read_stdin() {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      // Logged before the handlers run, so consumed lines appear in the log too. The file is
      // opened per line, which leaves no descriptor open in between.
      if (!stdin_log_.empty()) {
        int fd = ::open(stdin_log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
          write_fd(fd, line + "\n");
          ::close(fd);
        }
      }
      // Handlers run on a copy, without m_ held, so that a handler may itself call methods that
      // take the lock.
      std::vector<LineHandler> handlers;
      {
        std::lock_guard lock(m_);
        handlers = line_handlers_;
      }
      bool consumed = false;
      // The call stands left of the ||, so every handler sees the line even after an earlier one
      // has consumed it.
      for (auto& h : handlers) consumed = h(*this, line) || consumed;
      if (consumed) continue;
      std::lock_guard lock(m_);
      lines_.push_back(std::move(line));
      cv_.notify_all();
    }
  }
  // Ends the process from the reader thread, wherever the script has got to, and before waiters on
  // the end of input are woken.
  if (exit_at_input_end_) exit_now(input_end_code_);
  std::lock_guard lock(m_);
  input_ended_ = true;
  cv_.notify_all();
}

// Does not return: it ends in exit_now or in the endless pause. The detached threads rely on this,
// as they hold references to the runner.
void ScriptRunner::run_file(const std::string& path) {
  std::string script;
  {
    // Closed before anything runs: the program holds no descriptor beyond 0-2 of its own.
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "fake script: cannot read %s\n", path.c_str());
      exit_now(99);
    }
    std::ostringstream text;
    text << f.rdbuf();
    script = text.str();
  }
  int line_no = 0;
  try {
    apply_stdin_settings(script);
  } catch (const ScriptFault& e) {
    std::fprintf(stderr, "fake script: %s\n", e.what());
    exit_now(99);
  }
  if (!reader_off_) start_reader();
  std::istringstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    ++line_no;
    // Blank and # lines are skipped after being counted, so reported numbers match the script
    // file.
    if (line.empty() || line[0] == '#') continue;
    try {
      run_directive(line);
    } catch (const ScriptFault& e) {
      std::fprintf(stderr, "fake script line %d: %s\n", line_no, e.what());
      exit_now(99);
    }
  }
  {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return input_ended_; });
  }
  // A finished script does not end the process, even once the input has ended; a signal or an exit
  // from another thread does.
  for (;;) ::pause();
}

void ScriptRunner::run_from_env(const char* variable) {
  const char* path = std::getenv(variable);
  if (!path || !*path) {
    std::fprintf(stderr, "fake script: %s is not set\n", variable);
    exit_now(99);
  }
  run_file(path);
}

}  // namespace tarvek::test::fake
