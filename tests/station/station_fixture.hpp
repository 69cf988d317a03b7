// Helpers shared by the station tests: a journal in a temporary station folder, the outbound
// queue read back, and the journal files read from disk.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "src/agent/outbound.hpp"
#include "src/station/capture_messages.hpp"
#include "src/station/loop_state.hpp"
#include "tarvek-station/src/station/journal/journal.hpp"
#include "tarvek-station/src/station/journal/journal_internal.hpp"
#include "tarvek-station/src/station/journal/ledger.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/roles.hpp"

namespace tarvek::station::test {

using tarvek::test::command;
using tarvek::test::drain;
using tarvek::test::eventually;
using tarvek::test::J;
using tarvek::test::read_file;
using tarvek::test::TempDir;
using tarvek::test::uuid;
using tarvek::test::write_file;

inline std::vector<std::string> lines_of(const std::string& text) { return tarvek::test::split_lines(text); }

// A station folder with an optional journal that forwards its events to the outbound queue,
// and the loop state the handler works on.
struct Station {
  TempDir dir;
  std::filesystem::path station = dir / "station";
  agent::OutboundSender tx;
  agent::OutboundReceiver rx;
  std::optional<Journal> journal;
  LoopState state;
  CaptureRun run{station, "/opt/tarvek/tarvek-agent", "/opt/tarvek/tarvek-capture", 4242, 3};

  Station() {
    auto [s, r] = agent::OutboundQueue::make();
    tx = std::move(s);
    rx = std::move(r);
    std::filesystem::create_directories(station);
  }

  void keep_journal() {
    auto j = open_journal(station, event_forwarder(tx));
    ASSERT_TRUE(j) << error_chain_text(j.error());
    journal.emplace(std::move(*j));
  }
  Journal* journal_ptr() { return journal ? &*journal : nullptr; }

  void handle_value(const json::Json& message) { handle_capture_message(message, state, journal_ptr(), tx, run); }
  void handle(std::string_view text) { handle_value(J(text)); }

  // What the routing of a command does before the capture program answers it.
  void forward(const std::string& id, const std::string& op, std::optional<std::string> client) {
    if (journal) {
      auto begun = begin_command(*journal, command(id, op, client));
      ASSERT_TRUE(begun && !begun->has_value());
      state.in_flight[id] = InFlight{client, op};
    }
    if (op == "stop") state.stop_deadlines.push_back({id, Instant{} + std::chrono::seconds(10)});
    if (op == "station.state") state.state_requests.insert(id);
  }

  std::vector<agent::Outbound> sent() { return drain(rx); }

  // The ledger's records on disk.
  std::vector<Ledger> ledger() {
    std::vector<Ledger> out;
    for (const auto& line : lines_of(read_file(station / "commands.jsonl"))) {
      auto r = parse_ledger_line(line);
      if (r) out.push_back(*r);
    }
    return out;
  }
  // The events on disk.
  std::vector<link::Event> events_on_disk() {
    std::vector<link::Event> out;
    if (!std::filesystem::exists(station / "events.jsonl")) return out;
    for (const auto& line : lines_of(read_file(station / "events.jsonl"))) {
      if (auto e = parse_event_line(line)) out.push_back(*e);
    }
    return out;
  }
};

struct StationTest : ::testing::Test, Station {};

// Runs body in a forked child whose standard error goes to err_path; the child's exit code.
// SIGXFSZ is ignored there, so a write past a lowered file size limit fails with EFBIG.
inline int in_child(const std::filesystem::path& err_path, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(100);
    dup2(fd, 2);
    std::signal(SIGXFSZ, SIG_IGN);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool set_file_size_limit(rlim_t bytes) {
  rlimit r{};
  if (getrlimit(RLIMIT_FSIZE, &r) != 0) return false;
  r.rlim_cur = bytes;
  return setrlimit(RLIMIT_FSIZE, &r) == 0;
}

inline bool lift_file_size_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_FSIZE, &r) != 0) return false;
  r.rlim_cur = r.rlim_max;
  return setrlimit(RLIMIT_FSIZE, &r) == 0;
}

inline const std::string EFBIG_TEXT = "File too large (os error 27)";

}  // namespace tarvek::station::test
