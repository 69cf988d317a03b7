// The station role through the testing executable against a loopback hub: a hub command's
// whole road, what the capture program is started with, and the ends of the role.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/station_e2e/e2e_fixture.hpp"
#include "tests/support/notify_listener.hpp"

namespace tarvek::e2e {
namespace {

// The agent's lines to the capture program that tell it the link is up.
int link_up_lines(const fs::path& stdin_log) {
  int n = 0;
  for (const auto& v : json_lines(stdin_log))
    if (v.contains("link") && v["link"].value("up", false)) ++n;
  return n;
}

int command_lines(const fs::path& stdin_log, const std::string& id) {
  int n = 0;
  for (const auto& v : json_lines(stdin_log))
    if (v.contains("command") && v["command"].value("id", "") == id) ++n;
  return n;
}

struct StationE2e : ::testing::Test {
  test::TempDir dir;
  Hub hub{dir / "hub"};
  HubWatch watch{hub, dir / "watch"};
  Station station{hub, dir / "station"};
  fs::path stdin_log = dir / "station" / "capture-stdin";
};

TEST_F(StationE2e, HubCommandReachesTheCaptureProgramAndItsReplyTheHubAndTheLedger) {
  station.write_capture_script("stdin-log " + stdin_log.string() +
                               "\n"
                               "out {\"hello\": {\"journal\": \"agent\", \"files\": false}}\n"
                               "reply * now done {\"echo\": 1}\n");
  station.choose_capture_program(fake_capture());
  station.start();
  ASSERT_TRUE(eventually([&] { return link_up_lines(stdin_log) > 0; })) << station.agent_err();

  const std::string id = "6f1d2c3b-4a59-4e8f-9a0b-1c2d3e4f5a6b";
  hub.command(Json{{"id", id}, {"op", "demo.ping"}, {"args", {{"n", 7}}}, {"client", "console-1"}});
  auto reply = watch.wait_for(hub.topic("reply/console-1"), [&](const Json& v) { return v.value("id", "") == id; });
  ASSERT_TRUE(reply.has_value()) << station.agent_err();
  EXPECT_EQ(reply->payload, (Json{{"id", id}, {"status", "done"}, {"result", {{"echo", 1}}}}));

  // The capture program got the command as the hub sent it, once.
  ASSERT_EQ(command_lines(stdin_log, id), 1);
  for (const auto& v : json_lines(stdin_log)) {
    if (v.contains("command")) {
      EXPECT_EQ(v["command"], (Json{{"id", id}, {"op", "demo.ping"}, {"args", {{"n", 7}}}, {"client", "console-1"}}));
    }
  }

  // The ledger holds the start and the reply.
  ASSERT_TRUE(eventually([&] {
    auto ledger = station.ledger();
    return std::count_if(ledger.begin(), ledger.end(), [&](const Json& r) { return r.value("id", "") == id; }) >= 2;
  }));
  bool stored = false;
  for (const auto& r : station.ledger())
    if (r.value("id", "") == id && r.contains("reply")) {
      stored = true;
      EXPECT_EQ(r["reply"]["status"], "done");
      EXPECT_EQ(r["reply"]["result"], (Json{{"echo", 1}}));
    }
  EXPECT_TRUE(stored);
}

// The files program's upload summary nested as deep as its line allows, put into a state answer
// that carries an error (kept whole by the ledger), would make a ledger line the next start
// refuses. The hub gets, and the ledger keeps, a failed answer that says why, and after a
// restart the station keeps its journal again.
TEST_F(StationE2e, AStateAnswerTooDeepToStoreIsAnsweredFailedAndTheJournalOpensAgain) {
  std::string uploads = "{}";
  for (int k = 1; k < 127; ++k) uploads = "{\"u\":" + uploads + "}";
  const fs::path files_starts = dir / "files-starts";
  test::write_file(station.folder() / "files.script",
                   "start-log " + files_starts.string() + "\nout {\"uploads\":" + uploads + "}\nwait-end\nexit 0\n");
  station.write_capture_script("stdin-log " + stdin_log.string() +
                               "\n"
                               "out {\"hello\": {\"journal\": \"agent\", \"files\": true}}\n"
                               "reply station.state error:camera_offline failed {}\n"
                               "reply * now done\n");
  station.choose_capture_program(fake_capture());
  test::write_file(station.journal_dir() / "agent-files.json", Json{{"program", fake_capture()}}.dump());
  station.start();
  ASSERT_TRUE(eventually([&] { return link_up_lines(stdin_log) > 0; })) << station.agent_err();

  // The files program starts a minute after the station; until its summary has arrived, an
  // answer is shallow: ask again.
  ASSERT_TRUE(eventually([&] { return fs::exists(files_starts); }, 120s)) << station.agent_err();
  const Json expected_error = "reply too deep to store: the result nests 128 levels, at most 126 fit";
  std::string deep_id;
  Json last;
  for (int k = 0; k < 50 && deep_id.empty(); ++k) {
    if (k > 0) std::this_thread::sleep_for(100ms);
    char id[37];
    std::snprintf(id, sizeof id, "5e6f7a8b-9c0d-4e1f-8a2b-%012d", k);
    hub.command(Json{{"id", id}, {"op", "station.state"}, {"client", "console-1"}});
    auto reply = watch.wait_for(hub.topic("reply/console-1"), [&](const Json& v) { return v.value("id", "") == id; });
    ASSERT_TRUE(reply.has_value()) << station.agent_err();
    last = reply->payload;
    if (reply->payload.value("error", Json()) == expected_error) {
      EXPECT_EQ(reply->payload, (Json{{"id", id}, {"status", "failed"}, {"error", expected_error}}));
      deep_id = id;
    }
  }
  ASSERT_FALSE(deep_id.empty()) << last.dump().substr(0, 600) << "\n" << station.agent_err();
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : station.ledger())
      if (r.value("id", "") == deep_id && r.contains("reply")) return true;
    return false;
  }));

  station.agent().stop(SIGTERM, 10s);
  station.kill_fakes();
  station.start();
  ASSERT_TRUE(eventually([&] { return link_up_lines(stdin_log) > 1; })) << station.agent_err();
  const std::string after = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";
  hub.command(Json{{"id", after}, {"op", "demo.ping"}, {"client", "console-1"}});
  ASSERT_TRUE(watch.wait_for(hub.topic("reply/console-1"), [&](const Json& v) { return v.value("id", "") == after; }))
      << station.agent_err();
  // The reopened ledger keeps the new command and still holds the failed answer.
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : station.ledger())
      if (r.value("id", "") == after && r.contains("reply")) return true;
    return false;
  })) << station.agent_err();
  for (const auto& r : station.ledger())
    if (r.value("id", "") == deep_id && r.contains("reply")) {
      EXPECT_EQ(r["reply"], (Json{{"id", deep_id}, {"status", "failed"}, {"error", expected_error}}));
    }
  EXPECT_EQ(station.agent_err().find("damaged command ledger"), std::string::npos) << station.agent_err();
}

// Bad input from the hub: an unreadable payload is one "link: " line and the link stays up; a
// command with a bad id or op is refused before the capture program sees it.
TEST_F(StationE2e, BadCommandsAreRefusedAndTheLinkStaysUp) {
  station.write_capture_script("stdin-log " + stdin_log.string() +
                               "\n"
                               "out {\"hello\": {\"journal\": \"agent\", \"files\": false}}\n"
                               "reply * now done\n");
  station.choose_capture_program(fake_capture());
  station.start();
  ASSERT_TRUE(eventually([&] { return link_up_lines(stdin_log) > 0; })) << station.agent_err();

  hub.publish(hub.topic("command"), "{\"id\": ");
  const Json refused[] = {
      {{"id", "0B5C1D2E-3F40-4A5B-8C6D-7E8F90A1B2C3"}, {"op", "demo.ping"}, {"client", "bad"}},  // not lowercase
      {{"id", "not-a-uuid"}, {"op", "demo.ping"}, {"client", "bad"}},
      {{"id", "0b5c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3"}, {"op", "Demo.ping"}, {"client", "bad"}},
      {{"id", "2d7e3f40-5162-4c7d-8e9f-a0b1c2d3e4f5"}, {"op", "demo.ping2"}, {"client", "bad"}},
      {{"id", "3e8f4051-6273-4d8e-9fa0-b1c2d3e4f5a6"}, {"op", ""}, {"client", "bad"}},
  };
  for (const auto& c : refused) {
    hub.command(c);
    const std::string id = c["id"];
    auto reply = watch.wait_for(hub.topic("reply/bad"), [&](const Json& v) {
      return v.value("id", "") == id && v.value("status", "") == "rejected";
    });
    EXPECT_TRUE(reply.has_value()) << c.dump();
  }
  const std::string good = "1c6d2e3f-4051-4b6c-9d7e-8f90a1b2c3d4";
  hub.command(Json{{"id", good}, {"op", "demo.ping"}, {"client", "bad"}});
  EXPECT_TRUE(watch.wait_for(hub.topic("reply/bad"), [&](const Json& v) { return v.value("id", "") == good; }));
  for (const auto& c : refused) EXPECT_EQ(command_lines(stdin_log, c["id"]), 0) << c.dump();
  EXPECT_EQ(command_lines(stdin_log, good), 1);
  int unreadable = 0;
  for (const auto& line : lines_of(station.folder() / "agent.err"))
    if (line.starts_with("link: unreadable command: ")) ++unreadable;
  EXPECT_EQ(unreadable, 1) << station.agent_err();
}

// The capture program is found beside the agent, wherever the agent was started from, and is
// handed the configuration path made absolute.
TEST_F(StationE2e, DefaultCaptureProgramBesideTheAgentGetsTheConfigurationAbsolute) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path agent = bin / "tarvek-agent-testing";
  fs::copy_file(TARVEK_AGENT_TESTING_EXE, agent);
  const fs::path args_file = dir / "capture-args";
  test::write_file(bin / "tarvek-capture",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file.string() + "'\nexec '" + fake_capture() + "'\n");
  fs::permissions(bin / "tarvek-capture", fs::perms::owner_all);
  station.write_capture_script("out {\"hello\": {\"journal\": \"agent\"}}\n");

  const fs::path cwd = dir / "elsewhere";
  fs::create_directories(cwd);
  station.start("run", agent.string(), {}, cwd, "../station/station.json");
  ASSERT_TRUE(eventually([&] { return lines_of(args_file).size() >= 9; })) << station.agent_err();
  const std::vector<std::string> expected = {"worker",  (cwd / "../station/station.json").string(),
                                             "--agent", agent.string(),
                                             "--journal", "agent",
                                             "--files", "agent"};
  std::vector<std::string> got = lines_of(args_file);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[1], "--config");
  got.erase(got.begin() + 1);
  EXPECT_EQ(got, expected);
}

// SIGTERM is the service manager's stop: the capture program's input is closed, the run ends
// as a service stop, and the service ends with 0.
TEST_F(StationE2e, ServiceStopClosesTheCaptureProgramsInputAndEndsWithZero) {
  const fs::path ended = dir / "capture-input-ended";
  station.write_capture_script("stdin-log " + stdin_log.string() +
                               "\n"
                               "on-stdin-end stay\n"
                               "out {\"hello\": {\"journal\": \"agent\", \"files\": false}}\n"
                               "wait-end\n"
                               "stamp " + ended.string() + "\n"
                               "exit 0\n");
  station.choose_capture_program(fake_capture());
  station.start("service");
  ASSERT_TRUE(eventually([&] { return link_up_lines(stdin_log) > 0; })) << station.agent_err();
  station.agent().signal(SIGTERM);
  EXPECT_EQ(station.wait_agent(), 0) << station.agent_err();
  EXPECT_EQ(lines_of(ended).size(), 1u);
  std::vector<Json> ends;
  for (const auto& e : station.events())
    if (e.value("kind", "") == "worker_ended") ends.push_back(e);
  ASSERT_EQ(ends.size(), 1u) << station.agent_err();
  EXPECT_EQ(ends[0]["detail"]["why"], "service_stop");
}

// Under systemd the stop tells the manager, every round, how much longer it may take, so a
// long stop that is making progress is not killed at the unit's stop timeout.
TEST_F(StationE2e, ServiceStopExtendsTheManagersTimeoutWhileTheCaptureProgramEnds) {
  test::NotifyListener manager((dir / "notify").string());
  ASSERT_TRUE(manager.bound());
  station.write_capture_script("on-stdin-end stay\n"
                               "out {\"hello\": {\"journal\": \"agent\", \"files\": false}}\n"
                               "stdin-log " + stdin_log.string() + "\n"
                               "wait-end\n"
                               "sleep 800\n"
                               "exit 0\n");
  station.choose_capture_program(fake_capture());
  station.start("service", TARVEK_AGENT_TESTING_EXE, {"NOTIFY_SOCKET=" + manager.address()});
  ASSERT_TRUE(eventually([&] { return link_up_lines(stdin_log) > 0; })) << station.agent_err();
  EXPECT_TRUE(manager.received(0ms).empty());  // nothing while it runs
  station.agent().signal(SIGTERM);
  EXPECT_EQ(station.wait_agent(), 0) << station.agent_err();
  const auto sent = manager.received(1s);
  // A round lasts at least 250 ms: the 800 ms exit takes a few, each with a smaller hint.
  ASSERT_GE(sent.size(), 2u) << station.agent_err();
  long long previous = 0;
  for (const auto& message : sent) {
    ASSERT_TRUE(message.starts_with("EXTEND_TIMEOUT_USEC=")) << message;
    const long long usec = std::stoll(message.substr(20));
    EXPECT_LE(usec, 345'000'000);  // the 330 s grace and 15 s more
    EXPECT_GT(usec, 330'000'000);
    if (previous) {
      EXPECT_LT(usec, previous);
    }
    previous = usec;
  }
}

// A restart request ends the role with its error, from the console and under the service
// manager alike, while the link thread still runs: the process ends with 1 and that last line,
// every time.
TEST_F(StationE2e, RestartRequestEndsTheProcessWithOneAndItsLastLine) {
  station.write_capture_script("out {\"hello\": {\"journal\": \"agent\", \"files\": false}}\n"
                               "out {\"restart_service\": true}\n");
  station.choose_capture_program(fake_capture());
  for (int round = 0; round < 20; ++round) {
    for (const char* command : {"run", "service"}) {
      SCOPED_TRACE(std::string(command) + " " + std::to_string(round));
      test::write_file(station.folder() / "agent.err", "");
      station.start(command);
      ASSERT_EQ(station.wait_agent(60s), 1) << station.agent_err();
      const auto lines = lines_of(station.folder() / "agent.err");
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "错误：restarting for a new service program") << station.agent_err();
      for (const auto& line : lines) {
        EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << line;
        EXPECT_EQ(line.find("runtime error"), std::string::npos) << line;
      }
    }
  }
}

// The mount is found through the serial listing the testing executable reads from the file that
// TARVEK_TEST_SERIAL_PORTS names; the product never reads it, so it does not find the simulator.
TEST_F(StationE2e, SerialListingSeamOnlyInTheTestingExecutable) {
  const fs::path sim_out = dir / "mount.out";
  Child sim(MOUNT_SIM_EXE, {"--usb-serial", "MNT0042", "--listing", (dir / "ports.json").string()}, {}, {}, sim_out,
            dir / "mount.err");
  ASSERT_TRUE(eventually([&] { return lines_of(sim_out).size() >= 2; })) << test::read_file(dir / "mount.err");
  const std::string pty = lines_of(sim_out)[0];
  auto example = json::parse_generic(test::read_file(std::string(TARVEK_SOURCE_DIR) + "/examples/station.json"));
  ASSERT_TRUE(example.has_value());
  Json mount = (*example)["devices"]["mount"];
  mount["port"] = pty;
  mount["usb_serial"] = "MNT0042";
  station.write_config([&](Json& doc) { doc["devices"]["mount"] = mount; });
  station.write_capture_script("out {\"hello\": {\"journal\": \"agent\", \"files\": false}}\n");
  station.choose_capture_program(fake_capture());

  const std::string seam = "TARVEK_TEST_SERIAL_PORTS=" + (dir / "ports.json").string();
  const std::pair<std::string, std::string> runs[] = {{TARVEK_AGENT_TESTING_EXE, "axes_stopped"},
                                                      {TARVEK_AGENT_EXE, "axes_stop_failed"}};
  for (const auto& [exe, kind] : runs) {
    SCOPED_TRACE(exe);
    fs::remove(station.journal_dir() / "events.jsonl");
    station.start("run", exe, {seam});
    std::optional<Json> axes;
    ASSERT_TRUE(eventually([&] {
      for (const auto& e : station.events())
        if (e.value("kind", "").starts_with("axes_")) axes = e;
      return axes.has_value();
    })) << station.agent_err();
    EXPECT_EQ((*axes)["kind"], kind) << axes->dump();
    EXPECT_EQ((*axes)["detail"]["why"], "agent_started");
  }
}

}  // namespace
}  // namespace tarvek::e2e
