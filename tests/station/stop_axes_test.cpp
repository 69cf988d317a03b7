// The agent's stop of the mount's axes: the configuration reloaded on every call, the openings
// retried, and a real stop over the pseudo-terminal simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "src/station/stop_axes.hpp"
#include "tests/station/loop_fixture.hpp"
#include "tests/support/mount/mount_simulator.hpp"

namespace tarvek::station::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tarvek::test::MountSimulator;

// Runs the stop of the mount's axes against a simulated mount on a pseudo-terminal. Each test
// writes a configuration file, hands in a port listing that decides when the adapter appears, and
// calls the stop directly or through the action that turns its outcome into an event. Results are
// then checked from outside: listing calls, bytes the simulator received, and descriptors still
// open on the port. This serial number goes into both the configuration and the listed adapter,
// and so ties the two together.
constexpr const char* SERIAL = "MNT0042";

std::string mount_json(const std::string& port) {
  return R"({"driver": "skywatcher-gs", "port": ")" + port + R"(", "baud": 115200, "usb_serial": ")" + SERIAL +
         R"(", "latitude": 47.5, "minimum_altitude": 25.0, "park_minimum_altitude": 25.0,
    "primary_degrees": [-0.5, 184.0], "secondary_degrees": [-0.5, 181.0], "park_degrees": [90.0, 90.0],
    "home_envelope_degrees": 10.0, "home_search_degrees": 100.0, "arrival_tolerance_counts": 10})";
}

// A listing that shows the adapter only from a given call on, and counts the calls.
class LateListing final : public platform::SerialPortList {
 public:
  // Calls count from 1: from_call 1 shows the adapter at once, 3 gives two empty listings first.
  LateListing(platform::SerialPortInfo adapter, int from_call) : adapter_(std::move(adapter)), from_(from_call) {}
  Result<std::vector<platform::SerialPortInfo>> list() const override {
    // An empty listing is a success, so the stop meets a missing adapter here and not a failed
    // query.
    if (++calls_ < from_) return std::vector<platform::SerialPortInfo>{};
    return std::vector<platform::SerialPortInfo>{adapter_};
  }
  int calls() const { return calls_; }

 private:
  platform::SerialPortInfo adapter_;
  int from_;
  // Mutable because list() is const and still has to count.
  mutable std::atomic<int> calls_{0};
};

// How many descriptors of this process are open on `device` (the simulator holds one itself).
int descriptors_on(const std::string& device) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec);
    // Links that can no longer be read are skipped: a descriptor may close during the walk, and
    // the walk's own points to a directory, not the device.
    if (!lec && target == std::filesystem::path(device)) ++n;
  }
  return n;
}

struct StopAxesTest : ::testing::Test {
  TempDir dir;
  std::filesystem::path config = dir / "station.json";
  MountSimulator sim;
  StopAxesOptions options;
  // Members are initialised in the order they are declared, so this must stay below sim: it is the
  // count with only the simulator's own descriptor open, the baseline for seeing that a stop
  // closed the port.
  int held_by_simulator = descriptors_on(sim.port_name());

  StopAxesTest() {
    // Short waits keep the tests quick, but their order matters: a quick stop is due at 400 ms,
    // well before giving up at 2 s.
    options.open_retry_wait = 20ms;
    options.mount.read_timeout = 200ms;
    options.mount.line.reply_deadline = 500ms;
    options.mount.timing.poll_interval = 20ms;
    options.mount.timing.settle = 200ms;
    options.mount.timing.quick_stop_after = 400ms;
    options.mount.timing.give_up_after = 2s;
    // With 3600 counts per revolution one count is 0.1 degrees, so position 1800 puts axis 2 at
    // 180 degrees.
    sim.set_counts_per_revolution(1, 3600);
    sim.set_counts_per_revolution(2, 3600);
    sim.set_position(2, 1800);
  }
  void with_mount() { write_file(config, config_json(dir.path(), mount_json(sim.port_name()))); }
};

TEST_F(StopAxesTest, WithoutAMountNothingIsOpened) {
  write_file(config, config_json(dir.path()));
  // The adapter would be listed on the very first call, so zero calls means that the listing was
  // not even asked.
  LateListing ports(sim.adapter_info(SERIAL), 1);
  options.mount.ports = &ports;
  auto event = stop_axes_event(make_stop_axes(config, options), "agent_started");
  EXPECT_EQ(event.kind, "axes_stopped");
  EXPECT_TRUE(event.detail["at"].is_number_float());
  // The time differs on each run; it is checked for its type and removed before the exact
  // comparison.
  event.detail.erase("at");
  EXPECT_EQ(event.detail, J(R"({"by":"agent","state":"no mount","why":"agent_started"})"));
  EXPECT_EQ(ports.calls(), 0);
  EXPECT_EQ(sim.received(), "");
}

TEST_F(StopAxesTest, ConfigurationIsReloadedOnEveryCall) {
  write_file(config, config_json(dir.path()));
  StopAxes action = make_stop_axes(config, options);
  EXPECT_EQ(stop_axes_event(action, "ended").kind, "axes_stopped");
  // The same action object is called again, so only a fresh read of the file can make this broken
  // text turn its result into a failure.
  write_file(config, "{");
  auto event = stop_axes_event(action, "stop_not_answered");
  EXPECT_EQ(event.kind, "axes_stop_failed");
  EXPECT_THAT(event.detail["error"].get<std::string>(), StartsWith("parse " + config.string() + ": "));
  EXPECT_EQ(event.detail["why"], "stop_not_answered");
  EXPECT_EQ(event.detail["by"], "agent");
  EXPECT_FALSE(event.detail.contains("state"));
}

TEST_F(StopAxesTest, MissingAdapterFailsAfterFiveTries) {
  with_mount();
  // Call 1000 is far beyond the five tries, so the adapter stays missing throughout.
  LateListing ports(sim.adapter_info(SERIAL), 1000);
  options.mount.ports = &ports;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = stop_mount_axes(config, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(ports.calls(), 5);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5 * options.open_retry_wait);  // the fifth is waited too
  EXPECT_EQ(error_chain_text(r.error()),
            "open the mount to stop it: " + sim.port_name() + " is not the configured mount adapter");
  // The adapter is checked before anything is written, so a port that may belong to another device
  // gets no bytes.
  EXPECT_EQ(sim.received(), "");
}

TEST_F(StopAxesTest, AdapterListedFromTheThirdTryIsStopped) {
  with_mount();
  LateListing ports(sim.adapter_info(SERIAL), 3);
  options.mount.ports = &ports;
  sim.start_motion(1, 200);
  // The axis runs on for 100 ms after the stop command, within the 2 s limit, so the stop has to
  // wait for standstill.
  sim.set_stop_delay(100ms);
  auto event = stop_axes_event(make_stop_axes(config, options), "ended");
  EXPECT_EQ(ports.calls(), 3);
  ASSERT_EQ(event.kind, "axes_stopped") << event.detail.dump();
  EXPECT_FALSE(sim.moving(1));
  const json::Json& state = event.detail["state"];
  EXPECT_EQ(state["status"]["moving"], J("[false,false]"));
  // Index 1 is axis 2, which did not move: 1800 / 3600 * 360 = 180.
  EXPECT_EQ(state["status"]["motor_degrees"][1], 180.0);
  EXPECT_EQ(state["power_cycled"], false);
  // Both axes are sent a stop, although only axis 1 was moving.
  EXPECT_GE(sim.count("K1"), 1);
  EXPECT_GE(sim.count("K2"), 1);
  EXPECT_EQ(descriptors_on(sim.port_name()), held_by_simulator);  // the port is closed again
}

TEST_F(StopAxesTest, AxisThatNeverStopsIsAFailureAndThePortIsClosed) {
  with_mount();
  LateListing ports(sim.adapter_info(SERIAL), 1);
  options.mount.ports = &ports;
  // A first good stop shows that the setup works and the port can be opened again, so the later
  // failure comes from the axis alone.
  auto r = stop_mount_axes(config, options);
  ASSERT_TRUE(r) << error_chain_text(r.error());  // opened and stopped once
  sim.start_motion(2, -50);
  sim.never_stops(2);
  // Still above the 400 ms of the quick stop, so that step comes due before the stop gives up.
  options.mount.timing.give_up_after = 600ms;
  r = stop_mount_axes(config, options);
  ASSERT_FALSE(r);
  EXPECT_THAT(error_chain_text(r.error()), HasSubstr("mount did not stop within"));
  // The failure path has to release the port too, or descriptors would pile up over repeated
  // stops.
  EXPECT_EQ(descriptors_on(sim.port_name()), held_by_simulator);
}

}  // namespace
}  // namespace tarvek::station::test
