// Opening, stopping and reporting the mount over the real serial code and the controller
// simulator on a pseudo-terminal, with the waits shortened.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "tarvek-station/src/config/station_config.hpp"
#include "tarvek-station/src/mount/mount_internal.hpp"
#include "tests/mount/mount_config_fixture.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/mount/mount_simulator.hpp"

namespace tarvek::station::mount {
namespace {

using namespace std::chrono_literals;
using test::FakePortList;
using test::MountSimulator;
using test::TempDir;

// The simulator's adapter and the JSON written to storage are both checked against this one value,
// so it has to equal the serial number in the mount config that the tests open with.
constexpr const char* SERIAL = test::MOUNT_SERIAL;

// Member order matters: `ports` is built from `sim.adapter_info`, so `sim` has to be declared
// first. `options` keeps a plain pointer to `ports`, which lives as long as the fixture does.
struct MountE2E : ::testing::Test {
  MountSimulator sim;
  FakePortList ports{{sim.adapter_info(SERIAL)}};
  TempDir storage;
  MountOptions options;

  void SetUp() override {
    options.ports = &ports;
    options.read_timeout = 200ms;
    options.line.reply_deadline = 500ms;
    options.timing.poll_interval = 20ms;
    options.timing.settle = 200ms;
    // The quick stop has to come before giving up. With 400 ms against 800 ms, an axis that
    // ignores the ordinary stop still gets its L command before opening fails.
    options.timing.quick_stop_after = 400ms;
    options.timing.give_up_after = 800ms;
    // 3600 counts per revolution: 10 counts per degree.
    sim.set_counts_per_revolution(1, 3600);
    sim.set_counts_per_revolution(2, 3600);
    // At 10 counts per degree, 1800 counts put axis 2 at 180.0 degrees, the value the status test
    // expects.
    sim.set_position(2, 1800);
  }

  // Builds a new config on every call, so a test can spoil its own copy without touching the next
  // opening.
  std::optional<MountConfig> device() const { return MountConfig{test::good_mount_config(sim.port_name())}; }

  StationConfig station(std::optional<MountConfig> mount) const {
    StationConfig s;
    s.devices.mount = std::move(mount);
    s.site.storage = storage.path();
    return s;
  }
  Result<Mount> open() { return open_configured_mount(station(device()), options); }
};

TEST_F(MountE2E, OpeningStopsAMovingMountThenStopAndStatus) {
  sim.start_motion(1, 200);
  // The axis needs 100 ms to stop, well inside the 400 ms after which a quick stop is due, so the
  // ordinary K is enough here.
  sim.set_stop_delay(100ms);
  auto m = open();
  ASSERT_TRUE(m) << error_chain_text(m.error());
  EXPECT_FALSE(sim.moving(1));
  auto frames = sim.frames();
  ASSERT_GE(frames.size(), 11u);
  // Only the first eleven frames have a fixed order: the reads for both axes, both status queries,
  // then both stops. How many polls follow depends on timing, so the rest isn't compared.
  EXPECT_EQ(std::vector<std::string>(frames.begin(), frames.begin() + 11),
            (std::vector<std::string>{"e1", "a1", "b1", "g1", "a2", "b2", "g2", "f1", "f2", "K1", "K2"}));
  // F initialises an axis. Both axes already report themselves initialised, so opening must not
  // send it.
  EXPECT_EQ(sim.count("F1") + sim.count("F2"), 0);
  EXPECT_EQ(m->state->parked_path, storage / "station/parked.json");
  EXPECT_EQ(m->state->last_pose_path, storage / "station/last-pose.json");
  EXPECT_EQ(m->state->reference_lost_path, storage / "station/reference-lost.json");
  EXPECT_FALSE(std::filesystem::exists(storage / "station/reference-lost.json"));

  // What the station does next: stop from now, then report.
  sim.clear_log();
  ASSERT_TRUE(stop_mount(*m->state, mount_now(*m->state)));
  // Two frames of four bytes make the eight compared here. Both stops go out before the first
  // poll, and the polls behind them vary in number.
  EXPECT_EQ(sim.received().substr(0, 8), ":K1\r:K2\r");
  sim.clear_log();
  auto status = mount_status(*m);
  EXPECT_EQ(sim.received(), ":j1\r:j2\r:f1\r:f2\r");
  ASSERT_TRUE(status.contains("status")) << status.dump();
  // Axis 1 was moving, so where it came to rest isn't known beforehand. The expected angle is
  // taken from the simulator, divided by the 10 counts per degree.
  const double a1 = sim.position(1) / 10.0;
  EXPECT_EQ(status["status"]["motor_degrees"][0].get<double>(), a1);
  EXPECT_EQ(status["status"]["motor_degrees"][1].get<double>(), 180.0);
  EXPECT_EQ(status["status"]["pose"]["pier_side"], "east");
  EXPECT_EQ(status["power_cycled"], false);
  EXPECT_EQ(status["parked_evidence"], false);
  // Reporting the status also stores the pose, and the stored angles must be the ones just
  // reported.
  auto pose = json::parse_generic(test::read_file(storage / "station/last-pose.json"));
  ASSERT_TRUE(pose);
  EXPECT_EQ((*pose)["usb_serial"], SERIAL);
  EXPECT_EQ((*pose)["motor_degrees"][0].get<double>(), a1);
}

TEST_F(MountE2E, UninitialisedAxisIsInitialisedAndTheReferenceMarkedLost) {
  sim.set_initialised(1, false);
  auto m = open();
  ASSERT_TRUE(m) << error_chain_text(m.error());
  EXPECT_EQ(sim.count("F1"), 1);
  EXPECT_EQ(sim.count("F2"), 0);
  // The uninitialised axis gets F instead of K, while axis 2 is handled as usual.
  EXPECT_EQ(sim.count("K1"), 0);
  auto marker = json::parse_generic(test::read_file(storage / "station/reference-lost.json"));
  ASSERT_TRUE(marker);
  EXPECT_EQ((*marker)["usb_serial"], SERIAL);
  auto status = mount_status(*m);
  EXPECT_EQ(status["power_cycled"], true);
  // While the reference is lost the reported angles can't be relied on, so no last pose is
  // written.
  EXPECT_FALSE(std::filesystem::exists(storage / "station/last-pose.json"));

  // The next opening finds healthy axes but keeps reporting the lost reference.
  m = fail("closed");
  // Assigning the failure above destroyed the first Mount, so the two never hold the port
  // together. Axis 1 stays initialised in the simulator, which leaves the marker file as the
  // source of the flag checked below.
  auto again = open();
  ASSERT_TRUE(again) << error_chain_text(again.error());
  EXPECT_TRUE(again->state->reference_lost);
}

TEST_F(MountE2E, AxisThatNeverStops) {
  sim.start_motion(2, -50);
  sim.never_stops(2);
  auto m = open();
  ASSERT_FALSE(m);
  // The text is fixed: it says 40s although the fixture gives up after 800 ms.
  EXPECT_EQ(error_chain_text(m.error()), "mount did not stop within 40s");
  // The quick stop goes once to both axes, including axis 1, which was never moving.
  EXPECT_EQ(sim.count("L1"), 1);
  EXPECT_EQ(sim.count("L2"), 1);
  EXPECT_GE(sim.count("K2"), 2);
}

TEST_F(MountE2E, OpeningFailures) {
  {
    auto m = open_configured_mount(station(std::nullopt), options);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "no mount configured");
  }
  {
    // The port name matches and only the serial number differs, so the refusal rests on the serial
    // number alone.
    FakePortList other{{sim.adapter_info("MNT9999")}};
    MountOptions o = options;
    o.ports = &other;
    auto m = open_configured_mount(station(device()), o);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), sim.port_name() + " is not the configured mount adapter");
  }
  {
    auto d = device();
    // A tolerance of zero is refused while the config is checked, before a frame is sent.
    std::get<SkywatcherGs>(d->driver).arrival_tolerance_counts = 0;
    auto m = open_configured_mount(station(d), options);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "invalid arrival tolerance");
  }
  EXPECT_EQ(sim.received(), "");  // none of these reached the controller
  {
    // `e` for axis 1 is the first frame of an opening. The 200 ms read time-out fires before the
    // 500 ms reply deadline, so the port's own text comes out.
    sim.script('e', 1, MountSimulator::Script{.silent = true});
    auto m = open();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "Operation timed out");
  }
}

TEST_F(MountE2E, StatusOfAControllerThatStopsAnswering) {
  auto m = open();
  ASSERT_TRUE(m) << error_chain_text(m.error());
  // Scripted only after opening, because opening also sends `f2` and would fail on it.
  sim.script('f', 2, MountSimulator::Script{.silent = true});
  auto status = mount_status(*m);
  // A failed query puts `error` in the place of `status`, but `power_cycled` is still reported.
  EXPECT_EQ(json::to_compact(status), R"({"error":"Operation timed out","power_cycled":false})");
  sim.script('f', 2, MountSimulator::Script{.reply = "!4"});
  status = mount_status(*m);
  EXPECT_EQ(status["error"], "mount rejected f2: !4 (not initialized or energized)");
}

}  // namespace
}  // namespace tarvek::station::mount
