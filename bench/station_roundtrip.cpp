// Round trip of one hub command through a whole station: an MQTT 5 client on TCP (as the hub's
// console) publishes a command to mosquitto, the QUIC test router carries it to the agent (the
// real testing executable), which checks it against its ledger, hands it to fake-capture (which
// answers at once), stores the reply and publishes it on the client's reply topic. It runs with
// the station folder on disk and on /dev/shm (where the ledger's flush to disk costs nothing,
// as in bench/journal), beside the bare QUIC path of bench/link_roundtrip: the same bytes
// answered at once by a link client of our own. The agent's peak RSS is read after the run.
// The last line is the median ratio station on /dev/shm / bare link.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/roundtrip_support.hpp"
#include "platform/crypto.hpp"
#include "tarvek-link/src/wire/topic.hpp"
#include "tests/station_e2e/e2e_fixture.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace mqtt = tarvek::link::mqtt;
using Clock = std::chrono::steady_clock;
using tarvek::bench::die;
using tarvek::bench::percentile;
using tarvek::bench::TcpClient;
using tarvek::json::Json;
using namespace std::chrono_literals;

namespace {

constexpr int WARM_UP = 200;
constexpr int COMMANDS = 10'000;  // per path, the warm-up among them
const std::string REPLY_CLIENT = "bench-console";

struct Run {
  std::vector<double> micros;  // one round trip each, warm-up left out
  long peak_rss_kib = 0;       // of the answering end
};

std::vector<std::string> make_commands() {
  std::vector<std::string> out;
  for (int i = 0; i < COMMANDS; ++i)
    out.push_back(Json{{"id", tarvek::platform::random_uuid_v4()}, {"op", "bench.ping"}, {"args", {{"n", i}}},
                       {"client", REPLY_CLIENT}}
                      .dump());
  return out;
}

// Publishes the commands one after the other and times each answer; `check` judges an answer.
template <class Check>
std::vector<double> time_round_trips(const tarvek::e2e::Hub& hub, const std::vector<std::string>& commands,
                                     const std::string& publisher_id, Check check) {
  std::vector<double> micros;
  asio::io_context io;
  const int port = hub.description()["mosquitto_port"];
  const std::string command_topic = hub.topic("command"), reply_topic = hub.topic("reply/" + REPLY_CLIENT);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    TcpClient pub(io);
    co_await pub.connect(port, publisher_id);
    co_await pub.subscribe(reply_topic);
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const mqtt::Bytes payload(commands[i].begin(), commands[i].end());
      const auto t = Clock::now();
      co_await pub.publish(command_topic, payload);
      auto back = co_await pub.next_publish();
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t).count();
      check(commands[i], std::string(back.payload.begin(), back.payload.end()));
      if (i >= WARM_UP) micros.push_back(us);
    }
  }, asio::detached);
  io.run();
  return micros;
}

Run bare_link(const tarvek::e2e::Hub& hub, const std::vector<std::string>& commands) {
  const auto& d = hub.description();
  int ready = -1, result = -1;
  pid_t child = tarvek::bench::spawn_child(ready, result, [&](int ready_fd) {
    tarvek::bench::quic_echo(ready_fd, hub.host(), hub.router_port(), hub.site(), REPLY_CLIENT, hub.identity(),
                             d["anchors"].get<std::string>());
  });
  tarvek::bench::wait_ready(ready);
  Run run;
  run.micros = time_round_trips(hub, commands, "bench-pub-link", [](const std::string& sent, const std::string& back) {
    if (sent != back) die("the bare link answered other bytes");
  });
  hub.publish(hub.topic("command"), "");  // ends the answering end
  tarvek::bench::collect_child(child, result, run.peak_rss_kib);
  return run;
}

Run station(const tarvek::e2e::Hub& hub, const fs::path& folder, const std::vector<std::string>& commands) {
  tarvek::e2e::Station st(hub, folder);
  st.write_capture_script("out {\"hello\": {\"journal\": \"agent\", \"files\": false}}\nreply * now done\n");
  st.choose_capture_program(tarvek::e2e::fake_capture());
  auto& agent = st.start();
  {
    // The link is up once a probe command is answered (one sent earlier is not delivered).
    tarvek::e2e::HubWatch watch(hub, folder / "watch");
    const bool up = tarvek::e2e::eventually(
        [&] {
          const std::string id = tarvek::platform::random_uuid_v4();
          hub.command(Json{{"id", id}, {"op", "bench.probe"}, {"client", "probe"}});
          return watch
              .wait_for(hub.topic("reply/probe"), [&](const Json& r) { return r.value("id", "") == id; }, 300ms)
              .has_value();
        },
        60s);
    if (!up) die("the station did not come up: " + st.agent_err());
  }
  Run run;
  run.micros = time_round_trips(hub, commands, "bench-pub-station", [](const std::string& sent, const std::string& back) {
    auto s = tarvek::json::parse_generic(sent);
    auto b = tarvek::json::parse_generic(back);
    if (!s || !b || (*b)["id"] != (*s)["id"] || (*b)["status"] != "done") die("unexpected answer " + back);
  });
  run.peak_rss_kib = tarvek::bench::peak_rss_kib(std::to_string(agent.pid()));
  agent.stop(SIGTERM, 5s);
  return run;
}

void row(const char* name, const std::vector<double>& v) {
  std::printf("%-44s %8.1f us %8.1f us %8.1f us\n", name, percentile(v, 0.5), percentile(v, 0.9), percentile(v, 0.99));
}

}  // namespace

int main() {
  tarvek::test::TempDir dir;  // on disk (the system's temporary folder)
  std::string shm_template = "/dev/shm/tarvek-bench-XXXXXX";
  if (!mkdtemp(shm_template.data())) die("cannot make a folder on /dev/shm");
  const fs::path shm = shm_template;
  std::optional<tarvek::e2e::Hub> hub;
  try {
    hub.emplace(dir / "hub");
  } catch (const std::exception& e) {
    die(e.what());
  }
  const auto commands = make_commands();
  const Run link = bare_link(*hub, commands);
  const Run disk = station(*hub, dir / "station", commands);
  const Run memory = station(*hub, shm / "station", make_commands());
  hub.reset();
  std::error_code ec;
  fs::remove_all(shm, ec);

  std::printf("round trip of one hub command, %d per path (the first %d to warm up)\n", COMMANDS, WARM_UP);
  std::printf("%-44s %11s %11s %11s\n", "", "median", "p90", "p99");
  row("bare link: TCP -> mosquitto -> QUIC link", link.micros);
  row("station, folder on disk: agent -> capture", disk.micros);
  row("station, folder on /dev/shm: agent -> capture", memory.micros);
  std::printf("peak RSS: bare link client %.1f MiB, agent with the folder on disk %.1f MiB\n",
              static_cast<double>(link.peak_rss_kib) / 1024.0, static_cast<double>(disk.peak_rss_kib) / 1024.0);
  std::printf("peak RSS of the agent after %d commands: %.1f MiB (aim < 24)\n", COMMANDS,
              static_cast<double>(memory.peak_rss_kib) / 1024.0);
  std::printf("median ratio station on /dev/shm / bare link: %.2f (aim <= 2)\n",
              percentile(memory.micros, 0.5) / percentile(link.micros, 0.5));
  return 0;
}
