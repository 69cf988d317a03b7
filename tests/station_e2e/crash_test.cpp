// Exactly once across crashes: the agent is killed at random moments while commands arrive,
// new ones and resent ones, and started again each time.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.hpp"
#include "tests/station_e2e/e2e_fixture.hpp"

namespace tarvek::e2e {
namespace {

std::map<std::string, int> commands_seen(const fs::path& stdin_log) {
  std::map<std::string, int> seen;
  for (const auto& v : json_lines(stdin_log))
    if (v.contains("command")) ++seen[v["command"].value("id", "")];
  return seen;
}

// Alive and not a zombie waiting for a parent that may never collect it.
bool alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

int link_up_lines(const fs::path& stdin_log) {
  int n = 0;
  for (const auto& v : json_lines(stdin_log))
    if (v.contains("link") && v["link"].value("up", false)) ++n;
  return n;
}

struct Sent {
  std::string op;
  std::optional<Json> answer_before_kill;  // the first reply seen before the agent was killed
  bool reached_capture_before_kill = false;
};

TEST(StationCrash, NoCommandRunsTwiceAndEveryResendGetsItsStoredAnswer) {
  test::TempDir dir;
  Hub hub(dir / "hub");
  HubWatch watch(hub, dir / "watch");
  Station station(hub, dir / "station");
  const fs::path stdin_log = dir / "capture-stdin";
  // Every start of the capture program appends to one log, so a command that reached it in an
  // earlier run shows up there too. "demo.slow" is never answered: it is in flight at the kill.
  station.write_capture_script("stdin-log " + stdin_log.string() +
                               "\n"
                               "out {\"hello\": {\"journal\": \"agent\", \"files\": false}}\n"
                               "reply demo.fast now done {\"ok\": true}\n"
                               "reply demo.later late:40 done {\"ok\": 2}\n"
                               "reply demo.slow never\n");
  station.choose_capture_program(fake_capture());
  const std::string replies = hub.topic("reply/crash");
  std::mt19937 rng(std::random_device{}());
  std::map<std::string, Sent> sent;
  std::vector<std::string> previous;  // the ids of the round before, resent in this one

  auto start_and_wait_for_link = [&] {
    const int before = link_up_lines(stdin_log);
    station.start();
    return eventually([&] { return link_up_lines(stdin_log) > before; }, 30s);
  };
  auto send = [&](const std::string& id) {
    hub.command(Json{{"id", id}, {"op", sent[id].op}, {"client", "crash"}});
  };

  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(start_and_wait_for_link()) << station.agent_err();
    std::vector<std::string> batch;
    for (const char* op : {"demo.fast", "demo.later", "demo.fast", "demo.slow"}) {
      const std::string id = platform::random_uuid_v4();
      sent[id].op = op;
      batch.push_back(id);
    }
    // New and resent ids interleaved, the kill somewhere among them.
    std::vector<std::string> order = batch;
    order.insert(order.end(), previous.begin(), previous.end());
    std::shuffle(order.begin(), order.end(), rng);
    const std::size_t kill_after = std::uniform_int_distribution<std::size_t>(0, order.size())(rng);
    const int pause_ms = std::uniform_int_distribution<int>(0, 120)(rng);
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (k == kill_after) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      send(order[k]);
    }
    if (kill_after == order.size()) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    station.agent().signal(SIGKILL);
    ASSERT_EQ(station.wait_agent(10s), -SIGKILL);
    // What was published before the kill has arrived once the broker is quiet for a moment.
    std::this_thread::sleep_for(300ms);
    const auto seen = commands_seen(stdin_log);
    for (auto& [id, s] : sent) {
      auto r = watch.replies(replies, id);
      if (!r.empty() && !s.answer_before_kill) s.answer_before_kill = r.front();
      s.reached_capture_before_kill = seen.count(id) > 0;
    }
    previous = batch;
  }

  // A last start, and every id of the last round once more; then every id of all rounds.
  ASSERT_TRUE(start_and_wait_for_link()) << station.agent_err();
  std::map<std::string, std::size_t> replies_before;
  for (const auto& [id, s] : sent) {
    replies_before[id] = watch.replies(replies, id).size();
    send(id);
  }
  // The kills did come at moments that matter: with answers stored and commands in flight.
  int stored = 0, in_flight = 0;
  for (const auto& [id, s] : sent) {
    stored += s.answer_before_kill ? 1 : 0;
    in_flight += (s.op == "demo.slow" && s.reached_capture_before_kill) ? 1 : 0;
  }
  EXPECT_GT(stored, 0);
  EXPECT_GT(in_flight, 0);
  for (const auto& [id, s] : sent) {
    SCOPED_TRACE(id + " " + s.op);
    // A "demo.slow" that no run had begun is run now, and stays unanswered.
    const bool runs_now_unanswered = s.op == "demo.slow" && !s.reached_capture_before_kill;
    ASSERT_TRUE(eventually(
        [&] {
          return watch.replies(replies, id).size() > replies_before[id] ||
                 (runs_now_unanswered && commands_seen(stdin_log).count(id) > 0);
        },
        20s))
        << station.agent_err();
    const auto all = watch.replies(replies, id);
    if (all.size() == replies_before[id]) continue;  // the new run of an unanswered one
    const Json& last = all.back();
    // A stored answer comes back unchanged, however often it is asked for.
    if (s.answer_before_kill) {
      for (const auto& r : all) EXPECT_EQ(r, *s.answer_before_kill);
    }
    // A command the capture program got and never answered was in flight at a kill.
    if (s.op == "demo.slow") {
      EXPECT_EQ(last["status"], "interrupted") << last.dump();
    }
    EXPECT_TRUE(last["status"] == "done" || last["status"] == "interrupted") << last.dump();
  }
  // No id reached the capture program twice, across all runs.
  for (const auto& [id, n] : commands_seen(stdin_log)) EXPECT_EQ(n, 1) << id;
}

// A capture program that does not end when its input does outlives the agent killed under it;
// the next start ends it, says so, and only then starts another: never two at once. A capture
// program may be a script (the process runs its interpreter) or a symbolic link (the process
// runs its target); either is known by its own name.
TEST(StationCrash, CaptureProgramLeftRunningIsEndedAtTheNextStart) {
  test::TempDir dir;
  Hub hub(dir / "hub");
  const struct {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  // the capture program, made in a folder
  } forms[] = {
      {"the program itself", [](const fs::path&) { return fs::path(fake_capture()); }},
      {"a script",
       [](const fs::path& folder) {
         const fs::path script = folder / "run-capture";
         test::write_file(script, "#!/bin/sh\n" + fake_capture() + " \"$@\"\nexit $?\n");
         fs::permissions(script, fs::perms::owner_all);
         return script;
       }},
      {"a symbolic link",
       [](const fs::path& folder) {
         const fs::path link = folder / "capture-link";
         fs::create_symlink(fake_capture(), link);
         return link;
       }},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    Station station(hub, dir / form.name);
    const fs::path lock = station.folder() / "mount.lock";
    station.write_capture_script("lock " + lock.string() +
                                 "\n"
                                 "on-stdin-end stay\n"
                                 "out {\"hello\": {\"journal\": \"agent\", \"files\": false}}\n");
    station.choose_capture_program(form.make(station.folder()));
    station.start();
    ASSERT_TRUE(eventually([&] { return lines_of(station.stamps()).size() == 1; })) << station.agent_err();
    const std::string stamp = lines_of(station.stamps())[0];
    const int fake = std::stoi(stamp.substr(stamp.find(' ') + 1));  // the script's child, for a script
    const auto pid_file = json_lines(station.journal_dir() / "worker.pid");
    ASSERT_EQ(pid_file.size(), 1u);
    const int orphan = pid_file[0]["pid"];
    station.agent().signal(SIGKILL);
    ASSERT_EQ(station.wait_agent(10s), -SIGKILL);
    ASSERT_TRUE(alive(orphan) && alive(fake)) << "the capture program ended with the agent";

    station.start();
    ASSERT_TRUE(eventually([&] {
      for (const auto& e : station.events())
        if (e.value("kind", "") == "worker_orphan_ended") return lines_of(station.stamps()).size() == 2;
      return false;
    })) << station.agent_err();
    for (const auto& e : station.events())
      if (e.value("kind", "") == "worker_orphan_ended") {
        EXPECT_EQ(e["detail"], (Json{{"pid", orphan}}));
      }
    EXPECT_FALSE(alive(orphan));
    EXPECT_FALSE(alive(fake));
    // The next capture program found the lock of the one before free.
    const auto held = lines_of(lock);
    ASSERT_EQ(held.size(), 2u);
    for (const auto& line : held) EXPECT_EQ(line.rfind("held ", 0), 0u) << line;
    station.agent().stop(SIGTERM, 20s);
  }
}

}  // namespace
}  // namespace tarvek::e2e
