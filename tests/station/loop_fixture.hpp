// The supervisor loop run in-process against fake-capture: a station folder and configuration in
// a temporary folder, the command queue fed by the test, the outbound queue read back, a
// scripted stop-axes action and short waits.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/blocking_queue.hpp"
#include "common/json.hpp"
#include "common/stop.hpp"
#include "src/station/link_status.hpp"
#include "src/agent/outbound.hpp"
#include "src/station/station_loop.hpp"
#include "tests/station/station_fixture.hpp"

namespace tarvek::station::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs station_loop on a second thread while the test thread sends commands and polls for effects.
// Params, timing and callbacks are to be set before start(), which passes them to the loop.
// Outbound messages reach the test through pump(), which moves them from the queue into seen; the
// queries for replies, states and events pump first and then filter that list. What the fakes read
// and what the journal wrote is parsed from files in the temporary folder instead. finish()
// requests the stop and joins the thread.
inline const fs::path FAKE = FAKE_CAPTURE_EXE;

// Both arguments are pasted in unescaped: mount must itself be JSON text, and storage may hold no
// quote or backslash. An empty mount leaves "devices" as {}.
inline std::string config_json(const fs::path& storage, const std::string& mount = "") {
  return R"({"devices": {)" + (mount.empty() ? "" : R"("mount": )" + mount) +
         R"(}, "site": {"longitude_east": 8.5, "storage": ")" + storage.string() +
         R"(", "centering_tolerance_px": 5, "calibration_nudge_degrees": 1, "recentre_fraction": 0.5}})";
}

struct LoopRig {
  // Must stay the first member, since the paths below are initialised from it.
  TempDir dir;
  fs::path station = dir / "station";
  fs::path config = dir / "station.json";
  fs::path log = dir / "stdin.log";     // every line the fakes read, all runs
  fs::path stamps = dir / "starts.log";  // one line per start, when the script stamps
  SupervisorParams params;
  SupervisorTiming timing;

  async::BlockingQueue<link::Command>::Sender commands;
  CommandReceiver command_rx;
  LinkStatus link;
  agent::OutboundSender out_tx;
  agent::OutboundReceiver out_rx;
  StopFlag stop;

  // Guards hints, which the loop's callback appends to; seen and state_count have no lock and
  // belong to the test thread.
  std::mutex m;
  std::vector<std::chrono::milliseconds> hints;
  std::atomic<int> axes_calls{0};
  // Looked up again at each stop_axes call, so a test replaces this and leaves params.stop_axes
  // alone.
  std::function<Result<json::Json>()> axes = [] { return Result<json::Json>(json::Json("no mount")); };

  std::vector<agent::Outbound> seen;
  std::size_t state_count = 0;
  std::optional<bool> result;
  std::atomic<bool> returned{false};  // the loop has returned (result is set)
  std::thread thread;

  LoopRig() {
    fs::create_directories(station);
    write_file(config, config_json(dir.path()));
    auto [tx, rx] = async::BlockingQueue<link::Command>::make();
    commands = std::move(tx);
    command_rx = std::move(rx);
    auto [otx, orx] = agent::OutboundQueue::make();
    out_tx = std::move(otx);
    out_rx = std::move(orx);

    params.config_path = config;
    params.journal_dir = station;
    params.default_capture_program = FAKE;
    params.stop_answer_timeout = 300ms;
    params.stop_grace = 2s;
    // Captures this, as start() does too, so the rig must stay at one address.
    params.stop_axes = [this] {
      ++axes_calls;
      return axes();
    };
    timing.hello_wait = 2s;
    timing.long_run = 10s;
    timing.backoff_second = 10ms;
    timing.stop_round = 50ms;
    timing.drain_wait = 20ms;
    timing.switch_grace = 500ms;
    timing.worker.kill_after = 500ms;
    timing.worker.stderr_drain = 500ms;
  }
  // Destroying a joinable std::thread would terminate the process. Locals of the test and members
  // of a derived fixture are gone before this runs, so a test whose callbacks use them must call
  // finish() itself.
  ~LoopRig() { finish(); }

  // The fake's script for every start from now on. Every script logs its input.
  void script(const std::string& text) {
    // Static, so the number keeps rising across rigs in one process and no earlier script file is
    // rewritten.
    static int counter = 0;
    fs::path p = dir / ("script-" + std::to_string(++counter) + ".txt");
    write_file(p, "stdin-log " + log.string() + "\n" + text);
    ::setenv("FAKE_CAPTURE_SCRIPT", p.c_str(), 1);
  }

  void start() {
    thread = std::thread([this] {
      result = station_loop(
          params, command_rx, link, out_tx, stop,
          [this](std::chrono::milliseconds hint) {
            std::lock_guard lock(m);
            hints.push_back(hint);
          },
          timing);
      returned = true;
    });
  }
  // Waits up to `limit` for the loop to return after the stop was asked for.
  bool wait_returned(std::chrono::milliseconds limit) {
    return wait_for([&] { return returned.load(); }, limit);
  }
  // Ends the capture program the loop runs (from its pid file), so that a loop stuck on it is
  // let go and a failing test ends instead of hanging.
  void kill_capture() {
    if (!fs::exists(station / "worker.pid")) return;
    auto pid = json::parse_generic(read_file(station / "worker.pid"));
    if (pid && pid->is_object() && (*pid)["pid"].is_number_integer()) ::kill((*pid)["pid"].get<int>(), SIGKILL);
  }
  // Asks for the stop and waits for the loop to return.
  void finish() {
    stop.request();
    if (thread.joinable()) thread.join();
  }

  void send(link::Command c) { commands.send(std::move(c)); }

  void pump() {
    for (auto& o : drain(out_rx)) {
      state_count += std::holds_alternative<agent::Outbound::State>(o.message) ? 1 : 0;
      seen.push_back(std::move(o));
    }
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = tarvek::test::POLL_LIMIT) {
    return eventually(
        [&] {
          pump();
          return done();
        },
        limit);
  }

  std::vector<json::Json> replies_to(const std::string& id) {
    pump();
    return tarvek::test::values_of<agent::Outbound::Reply>(
        seen, [&](const json::Json& r) { return r.value("id", "") == id; });
  }
  std::optional<json::Json> reply_to(const std::string& id,
                                     std::chrono::milliseconds limit = tarvek::test::POLL_LIMIT) {
    if (!wait_for([&] { return !replies_to(id).empty(); }, limit)) return std::nullopt;
    return replies_to(id).front();
  }
  std::vector<json::Json> states() {
    pump();
    return tarvek::test::values_of<agent::Outbound::State>(seen);
  }
  // Kept by pump, so that waiting for a flood does not walk it over and over.
  std::size_t count_states() {
    pump();
    return state_count;
  }

  // Events the journal's listener forwarded.
  std::vector<json::Json> events(const std::string& kind = "") {
    pump();
    return tarvek::test::values_of<agent::Outbound::Event>(
        seen, [&](const json::Json& e) { return kind.empty() || (e.contains("kind") && e["kind"] == kind); });
  }
  bool wait_event(const std::string& kind, std::size_t count = 1,
                  std::chrono::milliseconds limit = tarvek::test::POLL_LIMIT) {
    return wait_for([&] { return events(kind).size() >= count; }, limit);
  }

  // The lines the fakes read, as JSON values, split into runs (each run begins with its {"link"}).
  std::vector<std::vector<json::Json>> input_by_run() {
    std::vector<std::vector<json::Json>> runs;
    if (!fs::exists(log)) return runs;
    for (const auto& line : lines_of(read_file(log))) {
      auto v = json::parse_generic(line);
      // Skips what does not parse, such as a last line still being written.
      if (!v) continue;
      // The lines link, a, link, b give the runs [link, a] and [link, b]; input before the first
      // link gets a run of its own.
      if (v->contains("link") && (runs.empty() || !runs.back().empty())) runs.emplace_back();
      if (runs.empty()) runs.emplace_back();
      runs.back().push_back(*v);
    }
    return runs;
  }
  std::vector<json::Json> commands_read() {
    std::vector<json::Json> out;
    for (const auto& run : input_by_run())
      for (const auto& v : run)
        if (v.contains("command")) out.push_back(v["command"]);
    return out;
  }
  // Stays empty unless the script has a stamp line naming the stamps file. std::stod throws on a
  // line that does not begin with a number.
  std::vector<double> start_times() {
    std::vector<double> out;
    if (!fs::exists(stamps)) return out;
    for (const auto& line : lines_of(read_file(stamps))) out.push_back(std::stod(line));
    return out;
  }

  // Reads the journal's file, so unlike events() it does not depend on the outbound queue.
  std::vector<link::Event> events_on_disk() {
    std::vector<link::Event> out;
    if (!fs::exists(station / "events.jsonl")) return out;
    for (const auto& line : lines_of(read_file(station / "events.jsonl"))) {
      if (auto e = parse_event_line(line)) out.push_back(*e);
    }
    return out;
  }
  std::vector<Ledger> ledger() {
    std::vector<Ledger> out;
    if (!fs::exists(station / "commands.jsonl")) return out;
    for (const auto& line : lines_of(read_file(station / "commands.jsonl"))) {
      if (auto r = parse_ledger_line(line)) out.push_back(*r);
    }
    return out;
  }
};

// Each test gets a new rig that is built but not yet running.
struct LoopTest : ::testing::Test, LoopRig {};

// Has no newline at its end; add one before further script lines.
inline const std::string HELLO_JOURNAL = R"(out {"hello":{"journal":"agent"}})";

}  // namespace tarvek::station::test
