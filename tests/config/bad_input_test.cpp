// Operator mistakes and damaged disks through "check-config" and "run" end to end: special files
// in place of documents, inputs that would need more memory than the process has, and
// diagnostics that quote outside input. Each run has a time limit, and in the plain build an
// address-space cap, so a hang or a blow-up fails the test instead of stalling the machine.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/config/store_fixture.hpp"
#include "tests/support/helpers.hpp"

namespace {

using tarvek::test::StoreFixture;
using tarvek::test::TempDir;
using tarvek::test::write_file;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;  // the sanitizer reserves address space of its own
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

constexpr rlim_t ONE_GIB = rlim_t{1} << 30;

struct Outcome {
  int exit_code = -1;  // -1: killed (time limit) or ended by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
  std::string first_err_line() const { return err.substr(0, err.find('\n')); }
};

// Runs the agent with `args` under a time limit and, when `cap` is set, an address-space cap.
Outcome run_agent(const std::vector<std::string>& args, bool cap, std::chrono::seconds limit = std::chrono::seconds(20)) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (cap) {
      struct rlimit rl {ONE_GIB, ONE_GIB};
      setrlimit(RLIMIT_AS, &rl);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(TARVEK_AGENT_EXE));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TARVEK_AGENT_EXE, argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome o;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_streams = 2;
  while (open_streams > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      o.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open_streams;
      } else {
        (k == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!o.timed_out && WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  return o;
}

const char* SITE_TAIL = R"(, "site": {"longitude_east": 100.5, "storage": "STORAGE", "centering_tolerance_px": 20,
    "calibration_nudge_degrees": 0.5, "recentre_fraction": 0.25}})";

std::string station(const std::string& devices, const std::string& storage = "/var/lib/tarvek",
                    const std::string& extra = "") {
  std::string tail = SITE_TAIL;
  tail.replace(tail.find("STORAGE"), 7, storage);
  tail.insert(tail.size() - 1, extra);
  return "{\"devices\": " + devices + tail;
}

// A wheel with `count` filter names: a large file whose bulk the records keep.
std::string many_filters(std::size_t count) {
  std::string names;
  names.reserve(count * 11);
  for (std::size_t k = 0; k < count; ++k) names += (k ? ",\"F" : "\"F") + std::to_string(10000000 + k) + "\"";
  return R"({"filter_wheel": {"driver": "zwo-efw", "library": "/opt/efw.so", "names": [)" + names + "]}}";
}

TEST(BadInput, SpecialFilesAndMemoryThroughTheCommandLine) {
  TempDir dir;
  const std::string fifo = (dir / "fifo.json").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (dir / "folder.json").string();
  std::filesystem::create_directory(folder);

  // A sparse file far larger than the cap: its size alone cannot be held.
  const std::string sparse = (dir / "sparse.json").string();
  {
    int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{16} << 30), 0);
    close(fd);
  }
  // 64 MB of empty objects: a generic tree of more than a gigabyte.
  const std::string objects = (dir / "objects.json").string();
  {
    std::string s = "[{}";
    s.reserve(64u << 20);
    while (s.size() < (64u << 20)) s += ",{}";
    write_file(objects, s + "]");
  }
  // 20 MB of filter names that the records keep: well inside the cap when read once, from one
  // tree; reading it into two trees (or twice) would not fit.
  const std::string filters = (dir / "filters.json").string();
  write_file(filters, station(many_filters(1800000)));
  const std::string filters_run = (dir / "filters-run.json").string();
  write_file(filters_run, station(many_filters(1800000), "/var/lib/tarvek", R"(, "role": "station")"));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string first_line;  // of standard error
    bool needs_cap = false;  // run only under the address-space cap (a fault would eat memory)
  };
  const std::vector<Case> cases = {
      {"fifo", {"check-config", "--config", fifo}, "错误：read " + fifo + ": not a regular file"},
      {"fifo for run", {"run", "--config", fifo}, "错误：read " + fifo + ": not a regular file"},
      {"endless device", {"check-config", "--config", "/dev/zero"}, "错误：read /dev/zero: not a regular file", true},
      {"endless device for run", {"run", "--config", "/dev/zero"}, "错误：read /dev/zero: not a regular file", true},
      {"folder", {"check-config", "--config", folder}, "错误：read " + folder + ": not a regular file"},
      {"file larger than memory", {"check-config", "--config", sparse}, "错误：read " + sparse + ": out of memory", true},
      {"file larger than memory for run", {"run", "--config", sparse}, "错误：read " + sparse + ": out of memory", true},
      {"tree larger than memory", {"check-config", "--config", objects}, "错误：parse " + objects + ": out of memory", true},
      {"large valid file", {"check-config", "--config", filters}, "", true},
      // Read once and held once: the role gets the document "run" read to choose it.
      // A station by its role, which its record does not declare: the whole file is typed.
      {"large file for run", {"run", "--config", filters_run},
       "错误：unknown field `role`, expected one of `devices`, `site`, `link`, `transfer`", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_cap && SANITIZED) continue;
    Outcome o = run_agent(c.args, !SANITIZED);
    ASSERT_FALSE(o.timed_out);
    if (c.first_line.empty()) {
      EXPECT_EQ(o.out, "ok\n") << o.err;
      EXPECT_EQ(o.exit_code, 0);
    } else {
      EXPECT_EQ(o.first_err_line(), c.first_line);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.exit_code, 1);
    }
  }
}

TEST(BadInput, ActiveReleaseThatIsNoRegularFile) {
  StoreFixture store;
  std::filesystem::create_directories(store.component("cam") / "1.0");
  ASSERT_EQ(mkfifo((store.component("cam") / "active.json").c_str(), 0600), 0);
  std::filesystem::create_directories(store.component("dev"));
  std::filesystem::create_symlink("/dev/zero", store.component("dev") / "active.json");
  for (const char* name : {"cam", "dev"}) {
    SCOPED_TRACE(name);
    if (SANITIZED && std::string(name) == "dev") continue;  // endless: only under the cap
    const auto path = store.dir() / "station.json";
    write_file(path, station(std::string(R"({"main": {"driver": "zwo-asi", "library": "component:)") + name +
                                 R"(", "serial": "s"}})",
                             store.storage().string()));
    Outcome o = run_agent({"check-config", "--config", path.string()}, !SANITIZED);
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.first_err_line(), std::string("错误：component ") + name + " is not installed");
    EXPECT_EQ(o.exit_code, 1);
  }
}

TEST(BadInput, MessagesQuotingOutsideInputStayOneReadableLine) {
  TempDir dir;
  const auto path = (dir / "station.json").string();
  const std::string keys = "one of `devices`, `site`, `link`, `transfer`";
  const std::string long_key(100000, 'k');
  const std::string long_ref = "component:" + std::string(100000, 'n');
  const std::string cut = std::string(1000, 'k') + "\xE2\x80\xA6";
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // all of standard error
    const char* command = "check-config";
  };
  const std::vector<Case> cases = {
      {"NUL in a key", station("{}", "/s", R"(, "li\u0000nk": 1)"),
       "错误：unknown field `li\\u0000nk`, expected " + keys + "\n"},
      {"ESC in a key", station("{}", "/s", R"(, "\u001b[31mred": 1)"),
       "错误：unknown field `\\u001b[31mred`, expected " + keys + "\n"},
      {"long key", station("{}", "/s", ", \"" + long_key + "\": 1"),
       "错误：unknown field `" + cut + "`, expected " + keys + "\n"},
      {"long reference", station(R"({"main": {"driver": "zwo-asi", "library": ")" + long_ref + R"(", "serial": "s"}})"),
       "错误：invalid component reference component:" + std::string(990, 'n') + "\xE2\x80\xA6\n"},
      {"long wrong-typed value", station("{}", std::string(5000, 's'), ", \"link\": 5"),
       "错误：invalid type: integer `5`, expected struct LinkConfig\n"},
      {"long relay URL", station("{}", "/s", ", \"transfer\": {\"relay_url\": \"" + std::string(5000, 'r') + "\"}"),
       "错误：relative URL without a base: " + std::string(1000, 'r') + "\xE2\x80\xA6\n"},
      {"ESC in a role", R"({"role": "\u001b]0;x\u0007"})", "错误：unknown role \\u001b]0;x\\u0007\n", "run"},
      // Ordinary input is quoted byte for byte.
      {"ordinary key", station("{}", "/s", R"(, "Link": 1)"), "错误：unknown field `Link`, expected " + keys + "\n"},
      {"non-ASCII role", R"({"role": "节点"})", "错误：unknown role 节点\n", "run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.text);
    Outcome o = run_agent({c.command, "--config", path}, false);
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.exit_code, 1);
  }
}

}  // namespace
