// The node end to end: tarvek-agent-testing run --config node.json against a test-hub (QUIC
// router, mosquitto, HTTPS on port 443 of its own loopback address), with the fake stack worker
// and the hub's side spoken through mosquitto_pub and mosquitto_sub.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/roles.hpp"
#include "tests/support/wire/mosquitto.hpp"

// Runs the agent as a real process against a real broker and judges it from outside, by its MQTT
// messages, its error output and the files it leaves on disk. NodeRun ties the parts together: it
// starts the hub, writes the agent's config, keeps one subscriber writing the site's traffic to a
// file, and starts or restarts the agent. Commands go out through a publisher, and what comes back
// is found by reading the subscriber's file again, so the checks poll rather than wait on
// callbacks. That file and the data folder outlive an agent, which lets a test compare the time
// before a kill with the time after it.
extern char** environ;

namespace tarvek::agent::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarvek::test::BackgroundProgram;
using tarvek::test::read_file;
using tarvek::test::TempDir;
using tarvek::test::write_file;

using tarvek::test::J;

// Gives only lines already ended by a newline: "a\nb" yields just "a". The files read here are
// still being written by other processes, so a half-written last line stays out until a later
// poll. A file that does not exist yet counts as empty.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  const std::string text = fs::exists(file) ? read_file(file) : "";
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(text.substr(from, nl - from));
  }
  return lines;
}

// The shared poll, under the name these tests use.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = tarvek::test::POLL_LIMIT) {
  return tarvek::test::eventually(done, limit);
}

// The member order matters: the program writes into logs, so logs is built before it and removed
// after it.
struct RunningHub {
  TempDir logs;
  BackgroundProgram program{TARVEK_TEST_HUB_EXE, {}, logs / "out", logs / "err"};
  json::Json described;
  RunningHub() {
    // The hub is ready once it has printed two full lines; the second is the JSON that tells its
    // addresses, ports, site and pid.
    if (!wait_until([&] { return lines_of(logs / "out").size() >= 2; })) {
      throw std::runtime_error("test-hub did not start: " + read_file(logs / "err"));
    }
    described = J(lines_of(logs / "out")[1]);
  }
  // Signals the pid the hub reported about itself, then gives the program ten seconds to end. When
  // the constructor throws, this does not run, so described is filled whenever it does.
  ~RunningHub() {
    ::kill(static_cast<pid_t>(described["pid"].get<int>()), SIGTERM);
    (void)program.wait_for(10s);
  }
  std::string text(const char* key) const { return described[key].get<std::string>(); }
  std::string number(const char* key) const { return std::to_string(described[key].get<int>()); }
};

// The agent, killed with SIGKILL when the test is done with it.
class Agent {
 public:
  Agent(const fs::path& config, const std::vector<std::string>& env, const fs::path& err) {
    // Both string lists are complete before a pointer into them is taken. Adding a string later
    // could move the others and leave envp or argv pointing at freed memory. Each pointer list
    // ends with a null, as posix_spawn requires.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {TARVEK_AGENT_TESTING_EXE, "run", "--config", config.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // Appends, so an agent started again on the same path keeps the earlier one's output; the
    // tests search this file after a restart.
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // posix_spawn returns the error number itself, and pid_ has a usable value only when that is
    // 0.
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start the agent");
  }
  ~Agent() { kill(); }
  // Returns only after the process has been reaped, so a restart never overlaps the old agent on
  // the same data folder. Setting pid_ to -1 makes a second call do nothing, which covers the
  // destructor running after an explicit kill.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // With WNOHANG, waitpid answers 0 while the child still runs and its pid once it has ended.
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// One line of the subscriber's output, split in two. The payload is null when the text was not
// readable JSON.
struct Message {
  std::string topic;
  json::Json payload;
};

// Members are destroyed from the last to the first: the agent is killed, then the subscriber goes,
// then the folder they write to, and the hub last. The paths are built from dir and so must stay
// below it.
struct NodeRun {
  RunningHub hub;
  TempDir dir;
  fs::path scripts = dir / "scripts";
  fs::path data = dir / "data";
  fs::path config = dir / "node.json";
  fs::path agent_err = dir / "agent.err";
  std::string site;
  std::optional<BackgroundProgram> sub;
  std::optional<Agent> agent;

  NodeRun() {
    site = hub.text("site");
    fs::create_directories(scripts);
    // The agent is given the router's port, while the publisher and the subscriber talk to the
    // broker directly on its own port. Only the agent's traffic therefore tests the link.
    write_file(config, json::to_pretty(json::Json{{"host", hub.text("host")},
                                                  {"port", hub.described["router_port"]},
                                                  {"site", site},
                                                  {"identity", hub.text("identity")},
                                                  {"data", data.string()},
                                                  {"workers", FAKE_NODE_WORKERS}}));
    sub.emplace("/usr/bin/mosquitto_sub",
                std::vector<std::string>{"-V", "mqttv5", "-h", hub.text("mosquitto_host"), "-p", hub.number("mosquitto_port"),
                                         "-t", "tarvek/v3/" + site + "/#", "-v"},
                dir / "sub.out", dir / "sub.err");
    // The subscription is in place once a retained-free publish on the site's tree comes back.
    EXPECT_TRUE(wait_until([&] {
      // Published anew on each poll, because a message sent before the subscription exists is
      // lost. Several probes may arrive; their topic keeps them out of the event and reply
      // lookups.
      publish_raw("tarvek/v3/" + site + "/probe", "{}");
      return !messages("/probe").empty();
    })) << read_file(dir / "sub.err");
  }

  void start_agent() {
    // emplace destroys a previous agent first, which kills it, and builds the new one in place, so
    // no temporary's destructor can kill the process just started.
    agent.emplace(config, std::vector<std::string>{"TARVEK_TEST_ANCHORS=" + hub.text("anchors"),
                                                   "FAKE_NODE_DIR=" + scripts.string()},
                  agent_err);
  }

  void publish_raw(const std::string& topic, const std::string& payload) {
    auto r = tarvek::test::run_program("/usr/bin/mosquitto_pub", {"-V", "mqttv5", "-h", hub.text("mosquitto_host"), "-p",
                                                                   hub.number("mosquitto_port"), "-t", topic, "-m", payload});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void command(const std::string& id, const std::string& op, const json::Json& args, const std::string& client = "hub-1") {
    publish_raw("tarvek/v3/" + site + "/command",
                json::to_compact(json::Json{{"id", id}, {"op", op}, {"args", args}, {"client", client}}));
  }

  // What arrived on topics ending with `suffix`, in order.
  std::vector<Message> messages(const std::string& suffix) {
    std::vector<Message> out;
    for (const auto& line : lines_of(dir / "sub.out")) {
      // With -v the subscriber prints the topic, a space and the payload. The first space is the
      // border, since the payload may hold spaces of its own.
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      const std::string topic = line.substr(0, space);
      if (topic.size() < suffix.size() || topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      auto v = json::parse_generic(line.substr(space + 1));
      out.push_back({topic, v ? *v : json::Json(nullptr)});
    }
    return out;
  }
  std::vector<json::Json> events(const std::string& kind, const std::optional<std::string>& id = std::nullopt) {
    std::vector<json::Json> out;
    for (auto& m : messages("/event")) {
      if (!m.payload.is_object()) continue;  // a payload the reader refused
      if (m.payload.value("kind", "") != kind) continue;
      if (id && m.payload.value("id", "") != *id) continue;
      out.push_back(m.payload);
    }
    return out;
  }
  std::vector<json::Json> replies(const std::string& id, const std::string& client = "hub-1") {
    std::vector<json::Json> out;
    for (auto& m : messages("/reply/" + client)) {
      if (m.payload.value("id", "") == id) out.push_back(m.payload);
    }
    return out;
  }
  // Waits for the first reply but returns the latest. For an id already answered it returns at
  // once with the old reply, so a test that resends an id must wait for the number of replies to
  // grow.
  json::Json reply(const std::string& id) {
    EXPECT_TRUE(wait_until([&] { return !replies(id).empty(); })) << read_file(agent_err);
    auto r = replies(id);
    return r.empty() ? json::Json(nullptr) : r.back();
  }
  // Counts over the whole run, restarts included. A new link shows as a higher count than the one
  // noted before the start.
  std::size_t link_ups() { return events("link_connected").size(); }
  json::Json jobs() { return J(read_file(data / "node" / "jobs.json")); }
  std::size_t worker_starts(const std::string& job) {
    std::size_t n = 0;
    for (const auto& line : lines_of(scripts / "log.jsonl")) {
      auto v = json::parse_generic(line);
      // A line without "job" gets a null there from operator[], and is_object then stops value()
      // from being called on it, which would throw.
      if (v && v->value("event", "") == "start" && (*v)["job"].is_object() && (*v)["job"].value("id", "") == job) ++n;
    }
    return n;
  }
};

// A job takes the id of the command that queued it, so one constant names the command, its events,
// its reply, its job and the worker's script.
const std::string A = "a0000000-0000-4000-8000-000000000001";
const std::string B = "a0000000-0000-4000-8000-000000000002";
const std::string C = "a0000000-0000-4000-8000-000000000003";
const std::string D = "a0000000-0000-4000-8000-000000000004";
const std::string E = "a0000000-0000-4000-8000-000000000005";
const std::string F = "a0000000-0000-4000-8000-000000000006";
const std::string G = "a0000000-0000-4000-8000-000000000007";

const char* RESULT = R"({"stack":{"stacks":[{"filter":"Ha","frames":12,"accumulation":"m31"}]},"uploaded":1})";

TEST(NodeEndToEnd, QueuesRunsListsAndRefusesThroughTheHubLinkAndSurvivesAKill) {
  NodeRun n;
  // Two progress steps here are the two stack_progress events counted below, and the result is
  // compared with the one stored in jobs.json.
  write_file(n.scripts / (A + ".script"), "progress 2\nout {\"result\":" + std::string(RESULT) + "}\nexit 0\n");
  // Long enough to be killed while it runs, short enough to end on its second run.
  write_file(n.scripts / (G + ".script"), "progress 1\nsleep 4000\nout {\"result\":{\"second\":true}}\nexit 0\n");
  n.start_agent();
  ASSERT_TRUE(wait_until([&] { return n.link_ups() >= 1; })) << read_file(n.agent_err);
  ASSERT_EQ(n.events("started").size(), 1u);

  // A compose job, queued, run by the worker and stored.
  n.command(A, "stack.compose", J(R"({"site":"station-a","accumulation":"m31"})"));
  const json::Json first = n.reply(A);
  EXPECT_EQ(first.value("status", ""), "done") << first;
  EXPECT_EQ(first["result"], J(R"({"job":")" + A + R"(","kind":"compose","project":"m31","site":"station-a"})"));
  ASSERT_TRUE(wait_until([&] { return !n.events("stack_done", A).empty(); })) << read_file(n.agent_err);
  ASSERT_TRUE(wait_until([&] { return n.jobs()[0]["state"] == "done"; }));
  for (const char* kind : {"command", "reply", "stack_queued", "stack_started", "stack_progress"}) {
    EXPECT_FALSE(n.events(kind, A).empty()) << kind;
  }
  EXPECT_EQ(n.events("stack_progress", A).size(), 2u);
  const json::Json done = n.events("stack_done", A)[0]["detail"];
  EXPECT_EQ(done["state"], "done");
  EXPECT_TRUE(done["result"].is_object()) << done;
  EXPECT_TRUE(done["error"].is_null());
  json::Json jobs = n.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["state"], "done");
  EXPECT_EQ(jobs[0]["result"], J(RESULT));
  ASSERT_TRUE(wait_until([&] { return !n.messages("/state").empty(); }));
  EXPECT_EQ(n.messages("/state").back().payload["node"], true);

  // The list shows it; the node's own site is no station; a stack.run asks the hub's HTTPS on
  // port 443 of its address, which answers 200 "ok": no frames listed.
  n.command(B, "stack.list", J(R"({"limit":5})"));
  const json::Json listed = n.reply(B);
  ASSERT_EQ(listed["result"]["jobs"].size(), 1u) << listed;
  EXPECT_EQ(listed["result"]["jobs"][0]["id"], A);
  n.command(C, "stack.run", J(R"({"site":")" + n.site + R"(","project":"m31"})"));
  // Compares the whole reply, so a rejected one must also carry no "result" key.
  EXPECT_EQ(n.reply(C), J(R"({"id":")" + C + R"(","status":"rejected","error":"site )" + n.site + R"( is not a station"})"));
  // With neither a kind nor a plan, an empty frame list falls to masters, hence the word in the
  // refusal.
  n.command(D, "stack.run", J(R"({"site":"station-a","project":"m31"})"));
  EXPECT_EQ(n.reply(D)["error"], "project m31 of station-a has no masters uploaded");

  // An unreadable payload is one line; a command for the client "#" runs and is stored, its
  // reply is dropped; the link stays up.
  n.publish_raw("tarvek/v3/" + n.site + "/command", "not json");
  // "#" is an MQTT wildcard and may not stand in a topic that is published to, so no reply topic
  // can be made from this client name.
  n.command(E, "stop", nullptr, "#");
  // Sent last and answered through the link: its reply shows that the two commands before it
  // neither stopped the agent nor blocked its queue.
  n.command(F, "station.state", nullptr);
  EXPECT_EQ(n.reply(F)["result"]["link"], true);
  EXPECT_NE(read_file(n.agent_err).find("link: unreadable command: "), std::string::npos) << read_file(n.agent_err);
  ASSERT_TRUE(wait_until([&] { return !n.events("reply", E).empty(); }));
  EXPECT_NE(read_file(n.data / "node" / "commands.jsonl").find(E), std::string::npos);
  EXPECT_EQ(n.link_ups(), 1u);
  EXPECT_TRUE(n.agent->running());

  // A job cut off by SIGKILL runs once more after the restart; a resent id gets its stored
  // reply and queues nothing.
  n.command(G, "stack.compose", J(R"({"site":"station-a","accumulation":"m33"})"));
  // The progress event proves the worker is inside its script, so the kill lands in the middle of
  // the job and not before its start.
  ASSERT_TRUE(wait_until([&] { return !n.events("stack_progress", G).empty(); })) << read_file(n.agent_err);
  n.agent->kill();
  const std::size_t ups = n.link_ups();
  n.start_agent();
  ASSERT_TRUE(wait_until([&] { return n.link_ups() > ups; })) << read_file(n.agent_err);
  n.command(A, "stack.compose", J(R"({"site":"station-a","accumulation":"m31"})"));
  // Two replies are needed: the first is still in the subscriber's file from before the restart.
  ASSERT_TRUE(wait_until([&] { return n.replies(A).size() >= 2; }));
  EXPECT_EQ(n.replies(A).back(), first);
  ASSERT_TRUE(wait_until([&] { return !n.events("stack_done", G).empty(); }, 60s)) << read_file(n.agent_err);
  // One start before the kill and one after it. The count of 1 for A shows that neither the
  // restart nor the resent command ran a finished job again.
  EXPECT_EQ(n.worker_starts(G), 2u);
  EXPECT_EQ(n.worker_starts(A), 1u);
  // The end event comes just before the end is stored.
  EXPECT_TRUE(wait_until([&] { return n.jobs().size() == 2 && n.jobs()[1]["state"] == "done"; }));
  jobs = n.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1]["id"], G);
  EXPECT_EQ(jobs[1]["state"], "done");
  EXPECT_EQ(jobs[1]["result"], J(R"({"second":true})"));
  EXPECT_EQ(n.events("stack_queued", A).size(), 1u);
}

// Args nested as deep as the hub's payload allows make a "command" event deeper than an event
// line reads back: after a restart the hub still reads that event, with a note for its detail.
TEST(NodeEndToEnd, ACommandEventWithArgsTooDeepForTheEventLogIsReadAfterARestart) {
  NodeRun n;
  n.start_agent();
  ASSERT_TRUE(wait_until([&] { return n.link_ups() >= 1; })) << read_file(n.agent_err);
  json::Json args = json::Json::object();
  // The empty object is level 1 and the loop adds 126, which makes 127. The event's detail wraps
  // the args once more, giving the 128 in the expected note.
  for (int k = 1; k < 127; ++k) args = json::Json{{"a", args}};
  // This op is refused by a node, so the command leaves just its two events and no job that could
  // run on after the restart.
  n.command(A, "mount.park", args);
  EXPECT_EQ(n.reply(A)["status"], "rejected");
  n.agent->kill();
  const std::size_t ups = n.link_ups();
  n.start_agent();
  ASSERT_TRUE(wait_until([&] { return n.link_ups() > ups; })) << read_file(n.agent_err);

  n.command(B, "station.events", J(R"({"after":0,"limit":2000})"));
  const json::Json page = n.reply(B);
  ASSERT_TRUE(page["result"]["events"].is_array()) << page;
  std::vector<std::string> kinds;
  // Stays null if no "command" event is found, so the comparison below fails as well.
  json::Json detail;
  for (const auto& e : page["result"]["events"]) {
    if (e.value("id", "") != A) continue;
    kinds.push_back(e.value("kind", ""));
    if (e.value("kind", "") == "command") detail = e["detail"];
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"command", "reply"}));
  EXPECT_EQ(detail, J(R"({"depth":128,"omitted":"the detail nests deeper than the event log reads back"})"));
  EXPECT_NE(read_file(n.agent_err).find("event log: the detail of event "), std::string::npos) << read_file(n.agent_err);
}

}  // namespace
}  // namespace tarvek::agent::test
