// The two programs that end-to-end runs start: test-hub (a whole hub on a loopback address of
// its own) and mount-sim (the mount on a pseudo-terminal). The agent loop links to a test-hub
// with nothing but what its hub.json says.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/json.hpp"
#include "platform/serial.hpp"
#include "src/agent/agent_loop.hpp"
#include "tarvek-link/src/pfx/identity.hpp"
#include "tarvek-link/src/pfx/test_anchors.hpp"
#include "tests/client/link_fixture.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/wire/mosquitto.hpp"

namespace tarvek::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// The first `n` lines a background program wrote to `out`, waiting up to `limit` for them.
std::vector<std::string> first_lines(const fs::path& out, std::size_t n, std::chrono::milliseconds limit = 30s) {
  // The limit is measured on the steady clock, so a change of the system time cannot shorten or
  // stretch the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::string> lines;
    // The program may not have created its file yet, which counts as no output so far.
    std::string text = fs::exists(out) ? test::read_file(out) : "";
    std::size_t from = 0;
    // Only text ended by a newline becomes a line. A half-written last line is left out and read
    // again in the next round, so a caller never parses a cut-off path or JSON text.
    for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
      lines.push_back(text.substr(from, nl - from));
    // At the deadline the lines found so far are returned without an error, so callers must check
    // the count before they index. There may also be more than `n`.
    if (lines.size() >= n || std::chrono::steady_clock::now() >= until) return lines;
    std::this_thread::sleep_for(20ms);
  }
}

// The member order matters: `logs` must exist before `program` is started with paths inside it,
// and on destruction the program goes before the folder it writes to.
struct RunningHub {
  test::TempDir logs;
  test::BackgroundProgram program{TARVEK_TEST_HUB_EXE, {}, logs / "out", logs / "err"};
  json::Json described;

  // The first line printed is the path of hub.json and the second its content. Both are compared,
  // so a test may rely on either. A throw here fails the test before it can use a half-described
  // hub.
  RunningHub() {
    auto lines = first_lines(logs / "out", 2);
    if (lines.size() < 2) throw std::runtime_error("test-hub did not start: " + test::read_file(logs / "err"));
    auto d = json::parse_generic(lines[1]);
    if (!d) throw std::runtime_error(error_chain_text(d.error()));
    described = *d;
    auto file = json::parse_generic(test::read_file(lines[0]));
    if (!file || *file != described) throw std::runtime_error("hub.json differs from what test-hub printed");
  }
  std::string text(const char* key) const { return described[key].get<std::string>(); }
  int number(const char* key) const { return described[key].get<int>(); }
};

// Both hubs run at the same time, but only the first is linked to. The order is fixed: link up,
// then command, then HTTPS, and the shutdown last because it takes away what the earlier steps
// talk to.
TEST(TestHub, TwoHubsGetTheirOwnAddressesAndTheAgentLoopLinksWithWhatHubJsonSays) {
  RunningHub a, b;
  for (const RunningHub* h : {&a, &b}) {
    EXPECT_EQ(h->text("host").rfind("127.0.0.", 0), 0u);
    EXPECT_NE(h->text("host"), "127.0.0.1");
    // Both hubs can listen on the same port number only because each has its own address.
    EXPECT_EQ(h->number("https_port"), 443) << test::read_file(h->logs / "err");
    EXPECT_EQ(h->text("site"), "site-test");
  }
  EXPECT_NE(a.text("host"), b.text("host"));

  // TLS as the testing executable builds it: the anchors of TARVEK_TEST_ANCHORS, the identity.
  auto anchors = link::read_pem_certificates(a.text("anchors"));
  ASSERT_TRUE(anchors) << error_chain_text(anchors.error());
  auto identity = link::load_site_identity(a.text("identity"));
  ASSERT_TRUE(identity) << error_chain_text(identity.error());
  auto tls = link::link_tls_config(std::move(*anchors), std::move(*identity));
  ASSERT_TRUE(tls) << error_chain_text(tls.error());

  asio::io_context io;
  link::LinkOptions options;
  options.host = a.text("host");
  options.port = static_cast<std::uint16_t>(a.number("router_port"));
  options.user_name = "station:" + a.text("site");
  // The receiver moves into the loop. The sender stays in this scope, and nothing is sent through
  // it.
  auto [sender, receiver] = OutboundQueue::make();
  std::vector<std::optional<std::string>> ups;
  std::vector<link::Command> commands;
  std::vector<std::string> lines;
  AgentHooks hooks;
  // Only changes to up are recorded, so a failed first attempt does not end the wait below.
  hooks.link_change = [&](bool up, const std::optional<std::string>& text) {
    if (up) ups.push_back(text);
  };
  hooks.command = [&](link::Command c) { commands.push_back(std::move(c)); };
  AgentLoopTiming timing;
  // Only the link's own waits are replaced. The back-off keeps its defaults, so failed attempts
  // would be followed by waits of 1, 2 and 4 s, which still fit into the 10 s below.
  timing.link = link::testing::quick_timing();
  // Spawning only queues the coroutine on `io`; it makes progress while the context is being run,
  // which is why each expectation below is preceded by pump_until.
  asio::co_spawn(io,
                 agent_loop(options, *tls, a.text("site"), std::move(receiver), hooks, timing,
                            [&](std::string_view l) { lines.emplace_back(l); }),
                 asio::detached);
  ASSERT_TRUE(link::testing::pump_until(io, [&] { return !ups.empty(); }, 10s)) << (lines.empty() ? "" : lines[0]);
  EXPECT_EQ(ups[0], a.text("host"));

  const std::string command = R"({"id":"6f1c2a9e-0b7d-4e3f-8a21-5c4d3b2a1f00","op":"station.state"})";
  // The message is published without the retain flag, so it must come after the link is up: a
  // broker does not keep it for a later subscriber. It enters at the broker's port while the loop
  // is connected to the router's port, so its arrival shows that the hub passes it on.
  auto pub = test::run_program("/usr/bin/mosquitto_pub",
                               {"-V", "mqttv5", "-h", a.text("mosquitto_host"), "-p",
                                std::to_string(a.number("mosquitto_port")), "-t", "tarvek/v3/site-test/command", "-m", command});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  ASSERT_TRUE(link::testing::pump_until(io, [&] { return !commands.empty(); }, 10s));
  EXPECT_EQ(commands[0].op, "station.state");

  // HTTPS on port 443 of the hub's address, with the site's certificate.
  auto id = json::parse_generic(test::read_file(a.text("identity")));
  ASSERT_TRUE(id);
  const std::string pfx = (*id)["clientCertificateFile"].get<std::string>();
  const std::string password = (*id)["clientCertificatePassword"].get<std::string>();
  // Without its fail option curl exits with 0 for an HTTP error status too, so the exit code
  // covers only the connection and TLS. The body check is what shows that the request was answered
  // as expected.
  auto curl = test::run_program("/usr/bin/curl", {"-sS", "--cacert", a.text("anchors"), "--cert-type", "P12", "--cert",
                                                  pfx + ":" + password, "https://" + a.text("host") + "/night-log"});
  EXPECT_EQ(curl.exit_code, 0) << curl.err;
  EXPECT_EQ(curl.out, "ok");

  // SIGTERM ends the hub and everything it started, its folder included.
  for (RunningHub* h : {&a, &b}) {
    ::kill(static_cast<pid_t>(h->number("pid")), SIGTERM);
    // The wait comes first because the folder may be looked at only after the process has ended
    // and had its chance to remove it.
    EXPECT_EQ(h->program.wait_for(10s), 0) << test::read_file(h->logs / "err");
    EXPECT_FALSE(fs::exists(h->text("folder")));
    auto sub = test::run_program("/usr/bin/mosquitto_pub", {"-V", "mqttv5", "-h", "127.0.0.1", "-p",
                                                             std::to_string(h->number("mosquitto_port")), "-t", "x", "-m", "y"});
    EXPECT_NE(sub.exit_code, 0) << "the hub's broker still answers";
  }
}

TEST(MountSim, PrintsItsTerminalAndAListingThatNamesItAsTheMountAdapter) {
  test::TempDir dir;
  test::BackgroundProgram sim(TARVEK_MOUNT_SIM_EXE, {"--usb-serial", "MNT0099", "--listing", (dir / "ports.json").string()},
                              dir / "out", dir / "err");
  auto lines = first_lines(dir / "out", 2, 10s);
  // This has to stop the test, since both lines are indexed from here on.
  ASSERT_EQ(lines.size(), 2u) << test::read_file(dir / "err");
  EXPECT_EQ(lines[1], (dir / "ports.json").string());
  auto listing = json::parse_generic(test::read_file(dir / "ports.json"));
  ASSERT_TRUE(listing);
  // The braces make an array with one object. Its name must be the terminal printed on the first
  // line, and the serial number the one given on the command line.
  const json::Json expected = {{{"name", lines[0]},
                                {"usb", true},
                                {"vendor_id", 0x067B},
                                {"product_id", 0x23A3},
                                {"serial_number", "MNT0099"}}};
  EXPECT_EQ(*listing, expected);

  // The terminal answers as the motor controller does.
  auto port = platform::open_serial_port(lines[0], {115200, 800ms});
  ASSERT_TRUE(port) << error_chain_text(port.error());
  ASSERT_TRUE((*port)->write_all(":e1\r"));
  std::string reply;
  // The reply has no fixed length and ends with a carriage return. The empty check comes first
  // because back() on an empty string is undefined. A read that fails ends the test, so a silent
  // terminal does not keep the loop going.
  while (reply.empty() || reply.back() != '\r') {
    auto b = (*port)->read_byte();
    ASSERT_TRUE(b) << error_chain_text(b.error()) << " after " << reply;
    reply.push_back(static_cast<char>(*b));
  }
  EXPECT_EQ(reply.front(), '=') << reply;

  sim.stop();
  // Being stopped is a normal end for the simulator, so it must leave with 0.
  EXPECT_EQ(sim.poll(), 0) << test::read_file(dir / "err");
}

}  // namespace
}  // namespace tarvek::agent
