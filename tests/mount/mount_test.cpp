// Opening, initialising, stopping and reporting the mount, over a simulated controller and clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "tarvek-station/src/mount/mount_internal.hpp"
#include "tests/mount/mount_config_fixture.hpp"
#include "tests/mount/sim_line.hpp"
#include "tests/support/helpers.hpp"

namespace tarvek::station::mount {
namespace {

using namespace std::chrono_literals;
using test::SharedLine;
using test::SimLine;
using test::TempDir;

using test::good_mount_config;
using test::mount_region;
using test::side_windows;
// The parked-evidence cases further down spell the serial out inside their JSON text, so a new
// value for MOUNT_SERIAL has to be carried over there by hand.
constexpr const char* SERIAL = test::MOUNT_SERIAL;

// Each row edits a fresh copy of the valid configuration and names the exact message expected.
// Where a row breaks more than one rule, its message also fixes the order of the checks.
TEST(ValidateMountConfig, Table) {
  const double nan = std::nan("");
  const double inf = INFINITY;
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string error;  // empty: passes
  };
  // The rows pin the edges: latitude 0 passes and 90 fails, a home envelope of 3.7 fails and 3.71
  // passes, and arrival tolerance runs from 1 to 100 inclusive. Non-finite values are reported
  // before a bad latitude, and empty axis limits before the park position that then falls outside
  // them. The row with park at 184.5 clears the corridors, so the limits alone must reject it,
  // while park at [0, 0] lies within the limits and fails only because no corridor holds it.
  const std::vector<Case> cases = {
      {"the example", [](Config&) {}, ""},
      {"nan latitude", [&](Config& c) { c.latitude = nan; }, "mount config has non-finite values"},
      {"inf minimum altitude", [&](Config& c) { c.minimum_altitude = inf; }, "mount config has non-finite values"},
      {"nan park minimum", [&](Config& c) { c.park_minimum_altitude = nan; }, "mount config has non-finite values"},
      {"inf axis limit", [&](Config& c) { c.secondary_degrees = {0.0, inf}; }, "mount config has non-finite values"},
      {"nan park angle", [&](Config& c) { c.park_degrees = {nan, 90.0}; }, "mount config has non-finite values"},
      {"inf home search", [&](Config& c) { c.home_search_degrees = inf; }, "mount config has non-finite values"},
      {"non-finite before a bad latitude", [&](Config& c) { c.latitude = 95; c.home_envelope_degrees = nan; },
       "mount config has non-finite values"},
      {"latitude 90", [](Config& c) { c.latitude = 90; }, "only northern sites are supported"},
      {"latitude -1", [](Config& c) { c.latitude = -1; }, "only northern sites are supported"},
      {"latitude 0", [](Config& c) { c.latitude = 0; }, ""},
      {"first axis [0, 0]", [](Config& c) { c.primary_degrees = {0.0, 0.0}; }, "empty axis limits"},
      {"second axis reversed", [](Config& c) { c.secondary_degrees = {181.0, -0.5}; }, "empty axis limits"},
      {"park on a limit", [](Config& c) { c.park_degrees = {184.0, 90.0}; }, ""},
      {"park beyond a limit", [](Config& c) { c.park_degrees = {184.5, 90.0}; c.corridors.clear(); },
       "park position outside axis limits"},
      {"park outside every corridor", [](Config& c) { c.park_degrees = {0.0, 0.0}; }, "park position outside axis limits"},
      {"no corridors: limits suffice", [](Config& c) { c.park_degrees = {0.0, 0.0}; c.corridors.clear(); }, ""},
      {"home envelope 3.7", [](Config& c) { c.home_envelope_degrees = 3.7; }, "invalid home search"},
      {"home envelope 3.71", [](Config& c) { c.home_envelope_degrees = 3.71; }, ""},
      {"home search 0", [](Config& c) { c.home_search_degrees = 0; }, "invalid home search"},
      {"arrival tolerance 0", [](Config& c) { c.arrival_tolerance_counts = 0; }, "invalid arrival tolerance"},
      {"arrival tolerance 101", [](Config& c) { c.arrival_tolerance_counts = 101; }, "invalid arrival tolerance"},
      {"arrival tolerance 1", [](Config& c) { c.arrival_tolerance_counts = 1; }, ""},
      {"arrival tolerance 100", [](Config& c) { c.arrival_tolerance_counts = 100; }, ""},
      {"corridor beyond the limits",
       [](Config& c) { c.corridors.push_back(mount_region({-10.0, 10.0}, {0.0, 30.0})); },
       "corridor outside axis limits: Region { primary_degrees: [-10.0, 10.0], secondary_degrees: [0.0, 30.0] }"},
      {"empty corridor", [](Config& c) { c.corridors.push_back(mount_region({1.0, 1.0}, {0.0, 30.0})); },
       "corridor outside axis limits: Region { primary_degrees: [1.0, 1.0], secondary_degrees: [0.0, 30.0] }"},
      {"corridor on the limits", [](Config& c) { c.corridors.push_back(mount_region({-0.5, 184.0}, {-0.5, 181.0})); }, ""},
      {"side windows at 12 hours", [](Config& c) { c.side_hour_angles = side_windows({-6.0, 6.0}, {-12.0, 12.0}); }, ""},
      {"east reversed", [](Config& c) { c.side_hour_angles = side_windows({2.0, 1.0}, {-6.0, 0.0}); },
       "invalid side hour-angle windows"},
      {"west beyond 12 hours", [](Config& c) { c.side_hour_angles = side_windows({0.0, 6.0}, {-13.0, 0.0}); },
       "invalid side hour-angle windows"},
      {"west empty", [](Config& c) { c.side_hour_angles = side_windows({0.0, 6.0}, {1.0, 1.0}); },
       "invalid side hour-angle windows"},
      {"no side windows", [](Config& c) { c.side_hour_angles.reset(); }, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy is taken inside the loop so that one row's change cannot leak into the next.
    Config cfg = good_mount_config();
    c.change(cfg);
    auto r = validate_mount_config(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // ASSERT rather than EXPECT, because asking a successful result for its error on the next
      // line would make no sense.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// ---------------------------------------------------------------- opening

struct Opened {
  // The test and the SharedLine given to the mount hold the same SimLine. That lets a test set up
  // axes before opening and read the sent frames afterwards, although the mount owns its line.
  std::shared_ptr<SimLine> sim = std::make_shared<SimLine>();
  // It starts as a failure, so a test that forgets to call open() fails at its first check of the
  // result.
  Result<Mount> mount = fail("not opened");
  void open(const Config& cfg = good_mount_config()) { mount = start_mount(std::make_unique<SharedLine>(sim), cfg); }
};

// The frames an opening sends before it decides anything: the version from axis 1 only, three
// parameters for each axis, then both statuses. Tests append what should follow, so a change in
// the opening order is made here and in the first test's literal list.
const std::vector<std::string> PARAMETER_FRAMES = {"e1", "a1", "b1", "g1", "a2", "b2", "g2", "f1", "f2"};

// The list is taken by value, so the shared PARAMETER_FRAMES stays unchanged.
std::vector<std::string> with(std::vector<std::string> v, const std::vector<std::string>& more) {
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

// The length is capped at the size of the list, so a run that sent too few frames shows up as a
// failed comparison instead of a read past the end.
std::vector<std::string> head(const std::vector<std::string>& v, std::size_t n) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size()))};
}

// With both axes initialised the opening stops the mount before use. K1 and K2 follow the
// parameter frames directly, and the closing f1 and f2 come from init_axes, which finds nothing to
// do and so sends no F.
TEST(StartMount, BothAxesInitialisedAreStoppedAndNotInitialised) {
  Opened o;
  o.sim->axis(1).position = 1000;
  o.open();
  ASSERT_TRUE(o.mount) << error_chain_text(o.mount.error());
  auto frames = o.sim->frames();
  // Only the first 11 frames are compared, because the number that follows depends on how many
  // polls the stop needs.
  EXPECT_EQ(head(frames, 11), (std::vector<std::string>{"e1", "a1", "b1", "g1", "a2", "b2", "g2", "f1", "f2", "K1", "K2"}));
  // The stop polled until both axes were still for 2 s, then init_axes looked at both.
  EXPECT_EQ(o.sim->count("F1") + o.sim->count("F2"), 0);
  // Both axes are still from the first poll, so the stop settles after 2 s and never reaches the 5
  // s at which L is sent.
  EXPECT_EQ(o.sim->count("L1"), 0);
  EXPECT_EQ(std::vector<std::string>(frames.end() - 2, frames.end()), (std::vector<std::string>{"f1", "f2"}));
  auto& state = *o.mount->state;
  EXPECT_FALSE(state.reference_lost);
  EXPECT_FALSE(state.uses_system_clock);
  EXPECT_EQ(state.axes[0].counts_per_revolution, 9024000u);
  EXPECT_EQ(state.axes[1].timer_frequency, 64935u);
  EXPECT_EQ(state.axes[0].high_speed_ratio, 0x10u);
  EXPECT_EQ(state.axes[0].motor_version, 0x030201u);
  EXPECT_EQ(state.axes[1].motor_version, 0x030201u);
  EXPECT_FALSE(o.mount->east || o.mount->west);
  EXPECT_FALSE(o.mount->cancel->load());
}

// The frames after the parameters show the order: both statuses are read before anything is
// changed, F goes only to the axis that needs it, and that axis is read once more to confirm the
// result.
TEST(StartMount, UninitialisedStoppedAxisIsInitialisedAlone) {
  Opened o;
  o.sim->axis(2).initialised = false;
  o.open();
  ASSERT_TRUE(o.mount) << error_chain_text(o.mount.error());
  EXPECT_EQ(o.sim->frames(), with(PARAMETER_FRAMES, {"f1", "f2", "F2", "f2"}));  // no stop: a lost reference means the axes may not be where they think
  EXPECT_TRUE(o.mount->state->reference_lost);
  EXPECT_TRUE(o.sim->axis(2).initialised);
}

// Each row makes one step of the opening fail and expects the error text to come through
// unchanged. The frame lists show where the opening gave up.
TEST(StartMount, Failures) {
  struct Case {
    const char* name;
    std::function<void(SimLine&)> setup;
    std::string error;
    std::vector<std::string> frames;  // checked when not empty
  };
  // Parameters are checked axis by axis: zero timer on axis 1 ends the opening after g1, before
  // axis 2 is asked anything, while zero counts on axis 2 ends it after g2. An uninitialised axis
  // that is moving gets no F at all, and one found moving after F1 fails on the f1 that follows.
  const std::vector<Case> cases = {
      {"zero counts on axis 2", [](SimLine& s) { s.axis(2).counts_per_revolution = 0; },
       "invalid motor parameters on axis 2", {"e1", "a1", "b1", "g1", "a2", "b2", "g2"}},
      {"zero timer on axis 1", [](SimLine& s) { s.axis(1).timer_frequency = 0; },
       "invalid motor parameters on axis 1", {"e1", "a1", "b1", "g1"}},
      {"refused version", [](SimLine& s) { s.override('e', 1, {.error = "mount rejected e1: !0 (unsupported command)"}); },
       "mount rejected e1: !0 (unsupported command)", {"e1"}},
      {"unreadable version", [](SimLine& s) { s.override('e', 1, {.reply = "0302G1"}); },
       "motor version: invalid hexadecimal number: 0302G1", {"e1"}},
      {"bad counts", [](SimLine& s) { s.override('a', 1, {.reply = "12345"}); }, "invalid 24-bit reply: 12345", {}},
      {"timed out status", [](SimLine& s) { s.override('f', 2, {.error = "mount reply timed out or malformed"}); },
       "mount reply timed out or malformed", {}},
      {"voltage event", [](SimLine& s) { s.axis(1).initialised = false; s.axis(1).voltage_event = true; },
       "axis voltage event during initialization", {}},
      {"moving uninitialised axis", [](SimLine& s) { s.axis(1).initialised = false; s.axis(1).running = true; },
       "cannot initialize a moving axis", with(PARAMETER_FRAMES, {"f1", "f2"})},
      {"stays uninitialised", [](SimLine& s) { s.axis(2).initialised = false; s.axis(2).stays_uninitialised = true; },
       "axis uninitialized or voltage event", {}},
      {"refused initialisation", [](SimLine& s) {
         s.axis(2).initialised = false;
         s.override('F', 2, {.error = "mount rejected F2: !2 (motor not stopped)"});
       },
       "mount rejected F2: !2 (motor not stopped)", {}},
      {"moving after initialisation", [](SimLine& s) { s.axis(1).initialised = false; s.axis(1).runs_after_init = true; },
       "axis moving after initialization", with(PARAMETER_FRAMES, {"f1", "f2", "F1", "f1"})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulator for each row, since the setups leave axes and overrides changed.
    Opened o;
    c.setup(*o.sim);
    o.open();
    ASSERT_FALSE(o.mount);
    EXPECT_EQ(error_chain_text(o.mount.error()), c.error);
    if (!c.frames.empty()) {
      EXPECT_EQ(o.sim->frames(), c.frames);
    }
  }
}

// The configuration is checked before the first exchange, so a rejected one leaves the line
// untouched, without even the version query.
TEST(StartMount, InvalidConfigurationSendsNothing) {
  Opened o;
  Config cfg = good_mount_config();
  cfg.latitude = -30;
  o.open(cfg);
  ASSERT_FALSE(o.mount);
  EXPECT_EQ(o.mount.error().message(), "only northern sites are supported");
  EXPECT_TRUE(o.sim->sent.empty());
}

TEST(InitAxes, CancelFlagIsCheckedBeforeEachAxis) {
  Opened o;
  o.open();
  ASSERT_TRUE(o.mount);
  std::atomic<bool> cancel{true};
  // The flag is already set on entry, so the call fails although both axes are healthy and there
  // would be nothing to initialise.
  auto r = init_axes(*o.mount->state, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cancelled");
  // Both initialised: nothing to do, no F.
  cancel = false;
  // The frames of the opening and of the cancelled call are dropped, so the comparison below
  // covers the second call alone.
  o.sim->sent.clear();
  auto again = init_axes(*o.mount->state, cancel);
  ASSERT_TRUE(again);
  // The returned value tells whether the reference was lost. False here means that neither axis
  // needed F.
  EXPECT_FALSE(*again);
  EXPECT_EQ(o.sim->frames(), (std::vector<std::string>{"f1", "f2"}));
}

// The blocks build on each other: the first leaves the marker on disk and the second depends on
// finding it. The marker therefore outlives the opening that wrote it, and healthy axes at a later
// opening do not clear it.
TEST(CheckReferenceLost, WritesTheMarkerWhenLostAndReadsItOtherwise) {
  TempDir dir;
  const auto marker = dir / "station/reference-lost.json";
  {
    Opened o;
    o.sim->axis(1).initialised = false;
    o.open();
    ASSERT_TRUE(o.mount);
    // Taken before the call to give a lower bound for the stamp in the file. The comparison below
    // allows one second of slack.
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto m = check_reference_lost(std::move(*o.mount), marker);
    ASSERT_TRUE(m) << error_chain_text(m.error());
    EXPECT_EQ(m->state->reference_lost_path, marker);
    auto text = test::read_file(marker);
    auto j = json::parse_generic(text);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->size(), 2u);
    EXPECT_EQ((*j)["usb_serial"], SERIAL);
    ASSERT_TRUE((*j)["unix"].is_number_float());
    EXPECT_GE((*j)["unix"].get<double>(), before - 1);
    EXPECT_EQ(text.rfind("{\n  \"unix\": ", 0), 0u) << text;  // two-space pretty JSON, keys ascending
  }
  {
    // A later opening with healthy axes still reports the reference lost, and keeps the file.
    Opened o;
    o.open();
    ASSERT_TRUE(o.mount);
    EXPECT_FALSE(o.mount->state->reference_lost);
    // The content is kept to show that an existing marker is not rewritten, so it still holds the
    // time at which the loss was first noticed.
    auto before = test::read_file(marker);
    auto m = check_reference_lost(std::move(*o.mount), marker);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->state->reference_lost);
    EXPECT_EQ(test::read_file(marker), before);
  }
  {
    Opened o;
    o.open();
    ASSERT_TRUE(o.mount);
    // Another path with no file behind it: the axes are healthy and no marker is found, so the
    // reference counts as intact. The lookup depends only on the path passed in.
    auto m = check_reference_lost(std::move(*o.mount), dir / "station/other.json");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->state->reference_lost);
  }
  {
    // A marker that cannot be written fails the opening.
    test::write_file(dir / "blocker", "x");
    Opened o;
    o.sim->axis(2).initialised = false;
    o.open();
    ASSERT_TRUE(o.mount);
    auto m = check_reference_lost(std::move(*o.mount), dir / "blocker/reference-lost.json");
    EXPECT_FALSE(m);
  }
}

// ---------------------------------------------------------------- exchanges

TEST(SendAxisCommand, MotionRemovesTheParkEvidenceFirst) {
  TempDir dir;
  Opened o;
  o.open();
  ASSERT_TRUE(o.mount);
  Mount m = set_parked_path(std::move(*o.mount), dir / "parked.json");
  test::write_file(dir / "parked.json", "{}");
  o.sim->sent.clear();
  ASSERT_TRUE(axis_command(*m.state, 1, 'j'));
  EXPECT_TRUE(std::filesystem::exists(dir / "parked.json"));  // only motion removes it
  ASSERT_TRUE(axis_command(*m.state, 1, 'J'));
  EXPECT_FALSE(std::filesystem::exists(dir / "parked.json"));
  ASSERT_TRUE(axis_command(*m.state, 2, 'J'));  // a missing file is fine
  EXPECT_EQ(o.sim->frames(), (std::vector<std::string>{"j1", "J1", "J2"}));

  // A file that cannot be removed (here: a folder with something in it) stops the command.
  std::filesystem::create_directories(dir / "parked.json/x");
  o.sim->sent.clear();
  auto r = axis_command(*m.state, 1, 'J');
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("remove park evidence: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(o.sim->sent.empty());

  // run_axis_commands is called with line_mutex already held, here and in the next test. The lock
  // is taken only now, after the single axis_command calls are done.
  std::lock_guard lock(m.state->line_mutex);
  auto batch = run_axis_commands(*m.state, *m.state->line, {{1, 'f'}, {2, 'J'}, {1, 'j'}});
  ASSERT_FALSE(batch);
  // The evidence is handled when the batch reaches its motion command, not at its start: f1 has
  // gone out, J2 is stopped by the folder, and j1 is never reached.
  EXPECT_EQ(o.sim->frames(), (std::vector<std::string>{"f1"}));
}

// A batch returns one reply per command in the order given. After a failure the rest is not sent
// and the replies already collected are not returned.
TEST(RunAxisCommands, RepliesInOrderAndFirstFailureEnds) {
  Opened o;
  o.sim->axis(1).position = -1;
  o.open();
  ASSERT_TRUE(o.mount);
  auto& state = *o.mount->state;
  o.sim->sent.clear();
  {
    std::lock_guard lock(state.line_mutex);
    auto r = run_axis_commands(state, *state.line, {{1, 'j'}, {2, 'f'}});
    ASSERT_TRUE(r);
    // Positions travel as 24 bits with an offset of 0x800000 and the low byte first: -1 becomes
    // 0x7FFFFF, sent as FF FF 7F.
    EXPECT_EQ(*r, (std::vector<std::string>{"FFFF7F", "001"}));
  }
  // Set only after the opening, which reads j2 itself while stopping the mount and would otherwise
  // fail.
  o.sim->override('j', 2, {.error = "Operation timed out"});
  {
    std::lock_guard lock(state.line_mutex);
    auto r = run_axis_commands(state, *state.line, {{1, 'f'}, {2, 'j'}, {2, 'f'}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Operation timed out");
  }
  // Frames of both batches together. The second one ends with j2, so its last command, f2, is
  // missing.
  EXPECT_EQ(o.sim->frames(), (std::vector<std::string>{"j1", "f2", "f1", "j2"}));
  // The same position read through the decoder, back to a signed count. The earlier blocks have
  // released line_mutex by now.
  EXPECT_EQ(read_axis_position(state, 1).value(), -1);
}

// ---------------------------------------------------------------- stopping

struct StopFixture : ::testing::Test {
  std::shared_ptr<SimLine> sim = std::make_shared<SimLine>();
  std::shared_ptr<MountState> state = std::make_shared<MountState>();
  void SetUp() override {
    state->config = good_mount_config();
    state->line = std::make_unique<SharedLine>(sim);
    // The stop then takes its time from the line, so 40 s of polling passes on the simulated clock
    // without real waiting.
    state->uses_system_clock = false;
    state->axes[0].counts_per_revolution = state->axes[1].counts_per_revolution = 9024000;
  }
  // The poll number of each status reading of axis 1 ("f1"), by time.
  int polls() const { return sim->count("f1"); }
};

// Poll n falls at (n - 1) * 0.2 s when exchanges take no time, so settling for 2 s needs 11 polls.
// K is repeated on every fifth poll, at 0.8 s and 1.8 s, even though the axes are already still.
TEST_F(StopFixture, StillMountSettlesAtTheTwoSecondPoll) {
  auto r = stop_mount_now(*state);
  ASSERT_TRUE(r) << error_chain_text(r.error());
  EXPECT_EQ(polls(), 11);  // polls at 0.0, 0.2, ... 2.0 s
  EXPECT_EQ(sim->elapsed(), 2s);
  EXPECT_EQ(sim->count("L1") + sim->count("L2"), 0);
  EXPECT_EQ(sim->times_of("K1"), (std::vector<Duration>{0s, 800ms, 1800ms}));  // start, polls 5 and 10
  EXPECT_EQ(sim->count("K2"), 3);
  auto f = sim->frames();
  // Both stops go out before the first reading, and a poll reads the status and position of one
  // axis before turning to the other.
  EXPECT_EQ(head(f, 6), (std::vector<std::string>{"K1", "K2", "f1", "j1", "f2", "j2"}));
}

// K1 and K2 take 0.3 s, and a poll is four exchanges plus the 0.2 s pause. The third reading comes
// only 1.6 s after the first, the fourth 2.4 s after it, so the fourth is the first to meet the 2
// s. A stop that counted a fixed 11 polls would fail here.
TEST_F(StopFixture, SettlingIsMeasuredInPollsOfTheClock) {
  // With 150 ms per exchange a poll takes 0.8 s: readings at 0.3, 1.1, 1.9, 2.7 s (of axis 1's "f").
  sim->exchange_time = 150ms;
  auto r = stop_mount_now(*state);
  ASSERT_TRUE(r);
  EXPECT_EQ(polls(), 4);
}

TEST_F(StopFixture, MovingAxisStopsAfterK) {
  sim->axis(1).running = true;
  sim->axis(1).rate = 5000;
  sim->axis(1).stop_delay = 700ms;
  auto r = stop_mount_now(*state);
  ASSERT_TRUE(r) << error_chain_text(r.error());
  // Still from 0.7 s; first reading that is stopped at 0.8 s; settled 2 s later.
  EXPECT_EQ(sim->elapsed(), 2800ms);
  EXPECT_EQ(sim->count("L1"), 0);
}

// The quick stop L goes to both axes, though only axis 2 keeps moving, and it goes out once. K
// continues on every fifth poll after it, up to the timeout.
TEST_F(StopFixture, AxisThatNeverStopsGetsLThenFailsAfterFortySeconds) {
  sim->axis(2).running = true;
  sim->axis(2).rate = -300;
  sim->axis(2).never_stops = true;
  auto r = stop_mount_now(*state);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), "mount did not stop within 40s");
  // Poll 201 falls at 40.0 s and the limit must be exceeded, so poll 202 at 40.2 s is the one that
  // gives up.
  EXPECT_EQ(polls(), 202);  // the poll at 40.0 s is not past the limit, the one at 40.2 s is
  EXPECT_EQ(sim->times_of("L1"), (std::vector<Duration>{5s}));  // poll 26, once
  EXPECT_EQ(sim->times_of("L2"), (std::vector<Duration>{5s}));
  auto k = sim->times_of("K2");
  // Poll 200 at 39.8 s is the last multiple of five before the timeout, which makes 40 repeats
  // after the first stop.
  ASSERT_EQ(k.size(), 1u + 40u);  // the first stop, then polls 5, 10, ..., 200
  EXPECT_EQ(k[0], 0s);
  EXPECT_EQ(k[1], 800ms);
  EXPECT_EQ(k[5], 4800ms);  // poll 25, before the poll that sends L
  EXPECT_EQ(k[6], 5800ms);  // poll 30
  EXPECT_EQ(k.back(), 39800ms);
}

// A failing first K does not end the stop, because the other axis still has to be told and later
// repeats may get through. The error is kept and added to the timeout message, where it helps to
// explain why the mount kept moving.
TEST_F(StopFixture, FirstStopFailureIsReportedOnlyInTheTimeout) {
  sim->axis(1).running = true;
  sim->axis(1).never_stops = true;
  // Applies to one K1 only. The repeats are accepted, so the message must come from the first
  // write.
  sim->override('K', 1, {.error = "mount rejected K1: !2 (motor not stopped)", .times = 1});
  auto r = stop_mount_now(*state);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()),
            "mount did not stop within 40s (first stop write failed: mount rejected K1: !2 (motor not stopped))");
  EXPECT_EQ(sim->count("K2"), 41);  // the failure did not skip the other axis
}

// The outcome depends on what the axes are seen to do. Both are still, so the stop succeeds
// although K2 was not accepted.
TEST_F(StopFixture, FirstStopFailureIsDroppedWhenTheAxesSettle) {
  sim->override('K', 2, {.error = "Input/output error (os error 5)"});
  auto r = stop_mount_now(*state);
  EXPECT_TRUE(r);
}

// A stopped status is not enough to settle; the position must hold as well. Here the status reads
// stopped throughout and the stop still runs into its time limit.
TEST_F(StopFixture, StoppedAxisWhosePositionStillChangesDoesNotSettle) {
  sim->axis(1).creeps = true;
  auto r = stop_mount_now(*state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mount did not stop within 40s");
}

// Unlike a failed K, a failed reading leaves the stop blind, so it returns at once with that error
// instead of polling on until the time limit.
TEST_F(StopFixture, FailedReadingEndsTheStopAtOnce) {
  struct Case {
    char letter;
    int axis;
    SimLine::Override o;
    std::string error;
  };
  // Two rows fail in the exchange itself, the other two return a reply that cannot be decoded: a
  // digit that is not hexadecimal, and two characters where a 24-bit value needs six.
  const std::vector<Case> cases = {
      {'f', 1, {.error = "Operation timed out"}, "Operation timed out"},
      {'j', 2, {.error = "mount reply timed out or malformed"}, "mount reply timed out or malformed"},
      {'f', 2, {.reply = "0G0"}, "bad axis status"},
      {'j', 1, {.reply = "00"}, "invalid 24-bit reply: 00"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The line in the state must be replaced together with the simulator. Otherwise the stop would
    // still talk to the previous row's simulator and its override.
    sim = std::make_shared<SimLine>();
    state->line = std::make_unique<SharedLine>(sim);
    sim->override(c.letter, c.axis, c.o);
    auto stop = stop_mount_now(*state);
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().message(), c.error);
    EXPECT_EQ(polls(), 1);
    // The failing frame is the last one sent. Replies are decoded as they arrive, so a bad f2 ends
    // the poll before j2.
    EXPECT_EQ(sim->frames().back(), std::string(1, c.letter) + std::to_string(c.axis));
  }
}

TEST_F(StopFixture, TimeIsCountedFromTheGivenStart) {
  // An axis that stops 6 s after "K". From a start taken now, "L" goes out at 5 s and stops it;
  // from a start that lies ahead, no time has elapsed yet, so no "L" and it stops by itself.
  struct Case {
    Duration start_offset;
    int quick_stops;
    Duration took;
  };
  // Both durations are the moment of standstill plus the 2 s of settling: 5 + 2 = 7 s when L stops
  // the axis, and 6 + 2 = 8 s when K does so alone. With the start 100 s ahead, the 5 s needed for
  // L are never reached.
  for (auto& c : std::vector<Case>{{0s, 1, 7s}, {100s, 0, 8s}}) {
    sim = std::make_shared<SimLine>();
    state->line = std::make_unique<SharedLine>(sim);
    sim->axis(1).running = true;
    sim->axis(1).rate = 100;
    sim->axis(1).stop_delay = 6s;
    auto r = stop_mount(*state, sim->now() + c.start_offset);
    ASSERT_TRUE(r) << error_chain_text(r.error());
    EXPECT_EQ(sim->count("L1"), c.quick_stops);
    EXPECT_EQ(sim->elapsed(), c.took);
  }
}

// The poll counts and times expected in the stop tests above are worked out from these values, so
// changing a default means recalculating them.
TEST(StopTiming, Defaults) {
  MountTiming t;
  EXPECT_EQ(t.poll_interval, 200ms);
  EXPECT_EQ(t.settle, 2s);
  EXPECT_EQ(t.quick_stop_after, 5s);
  EXPECT_EQ(t.give_up_after, 40s);
  EXPECT_EQ(t.moving_pose_interval, 10s);
}

// Despite the name, the system clock setting reads steady_clock, which never jumps back, and not
// the wall clock. The reading is therefore bracketed by two steady_clock readings.
TEST(MountNow, LineClockOrSystemClock) {
  auto sim = std::make_shared<SimLine>();
  MountState state;
  state.line = std::make_unique<SharedLine>(sim);
  state.uses_system_clock = false;
  EXPECT_EQ(mount_now(state), sim->now());
  state.uses_system_clock = true;
  auto before = std::chrono::steady_clock::now();
  auto now = mount_now(state);
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::steady_clock::now());
}

// ---------------------------------------------------------------- pose and status

TEST(GemPose, Table) {
  struct Case {
    double a1, a2;
    double m_dec, hour_angle;
    std::optional<PierSide> side;
    Pair app;
  };
  const std::vector<Case> cases = {
      {0, 180, 0, 0, PierSide::East, {0, 0}},
      {0, 0, 0, 12, PierSide::West, {0, 180}},
      {30, 0, 0, -10, PierSide::West, {30, 180}},
      {0, 90, 90, 0, std::nullopt, {0, 90}},
      {0, 270, -90, 0, std::nullopt, {0, -90}},
      {-45, 135, 45, -3, PierSide::East, {-45, 45}},
      {90, 45, 45, -6, PierSide::West, {90, 135}},
      {180, 180, 0, 12, PierSide::East, {180, 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a1) + ", " + std::to_string(c.a2));
    MountPose p = gem_pose(c.a1, c.a2);
    EXPECT_EQ(p.motor_degrees, (Pair{c.a1, c.a2}));
    EXPECT_EQ(p.app_degrees, c.app);
    EXPECT_NEAR(p.declination_degrees, c.m_dec, 1e-12);
    EXPECT_NEAR(p.hour_angle_hours, c.hour_angle, 1e-12);
    EXPECT_EQ(p.pier_side, c.side);
    // The range is open at -12 and closed at 12, so the half turn has a single form: the first
    // west row and the last east row both give 12, never -12.
    EXPECT_GT(p.hour_angle_hours, -12);
    EXPECT_LE(p.hour_angle_hours, 12);
  }
}

// Keys come out in ascending order, whole angles keep their ".0", and a pose without a side writes
// null instead of leaving the member out.
TEST(PoseJson, Forms) {
  MountPose p = gem_pose(0, 90);
  auto j = pose_json(p);
  EXPECT_EQ(json::to_compact(j),
            R"({"app_degrees":[0.0,90.0],"declination_degrees":90.0,"hour_angle_hours":0.0,"motor_degrees":[0.0,90.0],"pier_side":null})");
  json::Json o = json::Json::object();
  write_pier_side_field(o, PierSide::West);
  EXPECT_EQ(o["pier_side"], "west");
  EXPECT_EQ(json::to_compact(side_windows_json(side_windows({0.0, 6.0}, {-6.0, 0.25}))),
            R"({"east":[0.0,6.0],"west":[-6.0,0.25]})");
}

// The mount is opened for real, with a coarse scale that makes counts easy to turn into degrees:
// position 1800 on axis 2 is 180 degrees, so with axis 1 at 0 the pose starts on the east side at
// hour angle 0.
struct StatusFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<SimLine> sim = std::make_shared<SimLine>();
  Mount mount;
  void SetUp() override {
    // 360 degrees in 3600 counts: one count is 0.1 degree.
    sim->axis(1).counts_per_revolution = 3600;
    sim->axis(2).counts_per_revolution = 3600;
    sim->axis(2).position = 1800;
    auto m = start_mount(std::make_unique<SharedLine>(sim), good_mount_config());
    ASSERT_TRUE(m) << error_chain_text(m.error());
    mount = set_last_pose_path(set_parked_path(std::move(*m), dir / "station/parked.json"), dir / "station/last-pose.json");
    // Drops the frames of the opening, so tests can compare exactly what one status call sends.
    sim->sent.clear();
  }
  std::filesystem::path pose_file() const { return dir / "station/last-pose.json"; }
  // Removes the file after looking, so each call answers only whether a pose was written since the
  // previous one.
  bool pose_written() {
    bool there = std::filesystem::exists(pose_file());
    std::filesystem::remove(pose_file());
    return there;
  }
};

// 300 counts of 3600 are 30 degrees, and 30 / 15 gives hour angle 2 on the east side. Positions
// are read before statuses, and the result is also kept in the state as latest_status.
TEST_F(StatusFixture, SuccessForm) {
  sim->axis(1).position = 300;  // 30 degrees
  sim->axis(1).running = true;
  sim->axis(1).tracking = true;
  auto s = mount_status(mount);
  EXPECT_EQ(sim->frames(), (std::vector<std::string>{"j1", "j2", "f1", "f2"}));
  ASSERT_FALSE(s.contains("error")) << s.dump();
  EXPECT_EQ(s["power_cycled"], false);
  EXPECT_EQ(s["parked_evidence"], false);
  EXPECT_EQ(json::to_compact(s["pointing"]), R"({"east":null,"west":null})");
  const auto& st = s["status"];
  EXPECT_EQ(json::to_compact(st["motor_degrees"]), "[30.0,180.0]");
  EXPECT_EQ(json::to_compact(st["moving"]), "[true,false]");
  EXPECT_EQ(st["tracking"], true);
  EXPECT_EQ(st["pose"]["pier_side"], "east");
  EXPECT_NEAR(st["pose"]["hour_angle_hours"].get<double>(), 2, 1e-12);
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"parked_evidence", "pointing", "power_cycled", "status"}));
  ASSERT_TRUE(mount.state->latest_status);
  EXPECT_EQ(mount.state->latest_status->first.motor_degrees, (Pair{30, 180}));
}

// The tracking flag of axis 1 alone is not enough. Each false row breaks one condition: direction,
// speed, the flag itself, motion at all, or a second axis that should be still.
TEST_F(StatusFixture, TrackingNeedsForwardSlowFirstAxisAndStillSecond) {
  struct Case {
    const char* name;
    std::function<void(SimLine&)> setup;
    bool tracking;
  };
  const std::vector<Case> cases = {
      {"tracking", [](SimLine& s) { s.axis(1).running = true; s.axis(1).tracking = true; s.axis(1).rate = 1; }, true},
      {"backward", [](SimLine& s) { s.axis(1).running = true; s.axis(1).tracking = true; s.axis(1).rate = -1; }, false},
      {"fast", [](SimLine& s) { s.axis(1).running = true; s.axis(1).tracking = true; s.axis(1).fast = true; }, false},
      {"goto", [](SimLine& s) { s.axis(1).running = true; }, false},
      {"stopped", [](SimLine&) {}, false},
      {"second axis moving", [](SimLine& s) {
         s.axis(1).running = true;
         s.axis(1).tracking = true;
         s.axis(2).running = true;
       }, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int a = 1; a <= 2; ++a) {
      // The rows share one simulator, so the motion fields are cleared before each setup;
      // otherwise a row would inherit the flags of the one before it.
      auto& ax = sim->axis(a);
      ax.running = ax.tracking = ax.fast = false;
      ax.rate = 0;
    }
    c.setup(*sim);
    auto s = mount_status(mount);
    EXPECT_EQ(s["status"]["tracking"], c.tracking) << s.dump();
  }
}

TEST_F(StatusFixture, FailureForm) {
  sim->override('f', 2, {.error = "mount rejected f2: !5 (driver sleeping)"});
  auto s = mount_status(mount);
  // The raw string needs the delimiter j because the message itself contains a closing bracket
  // followed by a quote, which would end a plain R"( literal. A failed status carries only the
  // error and power_cycled, with no partial readings.
  EXPECT_EQ(json::to_compact(s), R"j({"error":"mount rejected f2: !5 (driver sleeping)","power_cycled":false})j");
  EXPECT_FALSE(pose_written());
  sim->override('f', 2, {.reply = "12"});
  s = mount_status(mount);
  EXPECT_EQ(s["error"], "bad axis status");
  sim->override('f', 2, {.times = 0});
  sim->override('j', 1, {.reply = "0"});
  s = mount_status(mount);
  EXPECT_EQ(s["error"], "invalid 24-bit reply: 0");
  // None of the failed readings may reach the pose file, since that would replace the last known
  // position with a guess.
  EXPECT_FALSE(pose_written());
}

// Losing the reference is remembered in the state. After a power cycle the counts no longer say
// where the axes point, so writing them would overwrite the last pose that was still true, and
// healthy flags later on do not bring the reference back.
TEST_F(StatusFixture, UninitialisedAxisMeansPowerCycledAndNoMorePoseWrites) {
  mount_status(mount);
  EXPECT_TRUE(pose_written());
  sim->axis(2).initialised = false;
  auto s = mount_status(mount);
  EXPECT_EQ(s["power_cycled"], true);
  EXPECT_TRUE(s.contains("status"));
  EXPECT_FALSE(pose_written());
  sim->axis(2).initialised = true;
  sim->axis(1).position = 900;  // a large move, healthy axes again: still no write
  s = mount_status(mount);
  EXPECT_EQ(s["power_cycled"], true);
  EXPECT_FALSE(pose_written());
}

// The axis still reports itself initialised here, so the voltage event alone is enough to mark the
// reference as lost and to hold back the pose.
TEST_F(StatusFixture, VoltageEventAlsoLosesTheReference) {
  sim->axis(1).voltage_event = true;
  auto s = mount_status(mount);
  EXPECT_EQ(s["power_cycled"], true);
  EXPECT_FALSE(pose_written());
}

TEST_F(StatusFixture, LastPoseFile) {
  mount_status(mount);
  auto text = test::read_file(pose_file());
  auto j = json::parse_generic(text);
  ASSERT_TRUE(j);
  EXPECT_EQ(json::to_compact((*j)["motor_degrees"]), "[0.0,180.0]");
  EXPECT_EQ((*j)["tracking"], false);
  EXPECT_EQ((*j)["usb_serial"], SERIAL);
  EXPECT_TRUE((*j)["unix"].is_number_float());
  EXPECT_EQ(j->size(), 4u);
  // The layout is part of the check: pretty JSON with two-space indentation, keys in ascending
  // order, and angles written as floats.
  EXPECT_EQ(text.rfind("{\n  \"motor_degrees\": [\n    0.0,", 0), 0u) << text;
}

// The steps run in sequence on one mount, and each builds on the last write. A still mount writes
// when it has moved past the limit, a moving one only 10 s after the previous write, and a change
// of tracking writes at once.
TEST_F(StatusFixture, PoseWriteRules) {
  // One count is 0.1 degree, above the 0.05 degree limit; the limit itself is tested below.
  struct Step {
    const char* name;
    std::function<void(SimLine&)> change;
    Duration wait;
    bool written;
  };
  // The write in the third step starts the 10 s: 3 + 6.9 gives 9.9 s and no write, another 0.1 s
  // reaches 10 s and writes. When tracking stops, the axis is still running and only 1 s has
  // passed since the last write, so the changed flag alone causes that write.
  const std::vector<Step> steps = {
      {"first status", [](SimLine&) {}, 0s, true},
      {"nothing changed", [](SimLine&) {}, 60s, false},
      {"still, moved one count", [](SimLine& s) { s.axis(1).position += 1; }, 0s, true},
      {"moving, 3 s later", [](SimLine& s) { s.axis(1).running = true; s.axis(1).position += 5; }, 3s, false},
      {"moving, 9.9 s after the write", [](SimLine& s) { s.axis(1).position += 5; }, 6900ms, false},
      {"moving, 10 s after the write", [](SimLine& s) { s.axis(1).position += 5; }, 100ms, true},
      {"moving, right after", [](SimLine& s) { s.axis(1).position += 5; }, 0s, false},
      {"tracking starts", [](SimLine& s) { s.axis(1).tracking = true; }, 0s, true},
      {"tracking, tiny time", [](SimLine& s) { s.axis(1).position += 5; }, 1s, false},
      {"tracking stops, no move", [](SimLine& s) { s.axis(1).tracking = false; }, 0s, true},
      {"still again after the move", [](SimLine& s) { s.axis(1).running = false; s.axis(1).position += 3; }, 0s, true},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(*sim);
    // The wait comes after the change and before the status, so the status sees the new position
    // at the later time.
    sim->sleep(step.wait);
    mount_status(mount);
    EXPECT_EQ(pose_written(), step.written);
  }
}

TEST_F(StatusFixture, PoseChangeAroundTheLimit) {
  auto status_at = [](double a1, bool moving) {
    MountStatus s;
    s.motor_degrees = {a1, 180};
    s.pose = gem_pose(a1, 180);
    s.moving = {moving, false};
    return s;
  };
  // Called directly with made-up statuses, because the simulator's steps of 0.1 degree cannot come
  // close to the 0.05 limit from below.
  remember_pose(*mount.state, status_at(10.0, false));
  EXPECT_TRUE(pose_written());
  remember_pose(*mount.state, status_at(10.0 + 0.046875, false));  // exact in binary, below 0.05
  EXPECT_FALSE(pose_written());
  // The change is measured from the last written pose. From 10.0 it is 0.0625 and writes; had the
  // skipped status become the new base, it would be only 0.015625 and nothing would be written.
  // Slow drift therefore adds up until it is recorded.
  remember_pose(*mount.state, status_at(10.0 + 0.0625, false));
  EXPECT_TRUE(pose_written());
}

TEST_F(StatusFixture, FailedPoseWriteIsSilentAndRetried) {
  std::filesystem::create_directories(pose_file() / "sub");  // the target is a folder: rename fails
  auto s = mount_status(mount);
  EXPECT_TRUE(s.contains("status"));
  // latest_pose is set only after a successful write. With it still empty, the next status counts
  // as a first one and writes even though nothing has moved.
  EXPECT_FALSE(mount.state->latest_pose);
  std::filesystem::remove_all(pose_file());
  mount_status(mount);  // nothing changed, but nothing was written before either
  EXPECT_TRUE(pose_written());
}

TEST_F(StatusFixture, NoPosePathNoWrite) {
  Mount other = mount;  // same state
  // The copy shares its state, so this clears the path for the fixture's mount too. Without a path
  // the status still works and is remembered, only the file is left out.
  other.state->last_pose_path.reset();
  mount_status(other);
  EXPECT_FALSE(pose_written());
  EXPECT_TRUE(other.state->latest_status);
}

TEST_F(StatusFixture, ParkedEvidence) {
  // The configured park position is [90.0, 90.0].
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    bool matches;
  };
  // The match is strict: exactly these two members, in any order, with both angles as floats. 9e1
  // and 90.00 are read as the float 90.0 and pass, while a bare 90 is an integer and fails. A file
  // that is missing or cannot be parsed counts as no evidence, not as an error.
  const std::vector<Case> cases = {
      {"floats and serial", R"({"motor_degrees": [90.0, 90.0], "usb_serial": "MNT0042"})", true},
      {"keys in another order", R"({"usb_serial": "MNT0042", "motor_degrees": [9e1, 90.00]})", true},
      {"integer angle", R"({"motor_degrees": [90, 90.0], "usb_serial": "MNT0042"})", false},
      {"extra member", R"({"motor_degrees": [90.0, 90.0], "usb_serial": "MNT0042", "at": 1.0})", false},
      {"other serial", R"({"motor_degrees": [90.0, 90.0], "usb_serial": "MNT0043"})", false},
      {"other angle", R"({"motor_degrees": [90.0, 90.1], "usb_serial": "MNT0042"})", false},
      {"three angles", R"({"motor_degrees": [90.0, 90.0, 0.0], "usb_serial": "MNT0042"})", false},
      {"serial as number", R"({"motor_degrees": [90.0, 90.0], "usb_serial": 42})", false},
      {"not an object", R"([[90.0, 90.0], "MNT0042"])", false},
      {"not JSON", "{motor_degrees", false},
      {"no file", std::nullopt, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before every row, so the row without a file does not find the text of the row before
    // it.
    std::filesystem::remove(dir / "station/parked.json");
    if (c.text) test::write_file(dir / "station/parked.json", *c.text);
    EXPECT_EQ(parked_evidence_matches(mount), c.matches);
  }
  test::write_file(dir / "station/parked.json", R"({"motor_degrees": [90.0, 90.0], "usb_serial": "MNT0042"})");
  EXPECT_EQ(mount_status(mount)["parked_evidence"], true);
  Mount no_path = mount;
  // This also clears the path in the fixture's mount, which shares the state, so it has to remain
  // the last step of the test.
  no_path.state->parked_path.reset();
  EXPECT_FALSE(parked_evidence_matches(no_path));
}

TEST_F(StatusFixture, ParkAnglesWithIntegerValueMatchOnlyAsFloats) {
  // The configured park position is [180, 0]: the file must say 180.0 and 0.0.
  auto state = mount.state;
  // Changes the shared state, so the mount passed to parked_evidence_matches sees the new park
  // position. The zero checks that the value 0.0 is compared like any other angle.
  state->config.park_degrees = {180.0, 0.0};
  test::write_file(dir / "station/parked.json", R"({"motor_degrees": [180.0, 0.0], "usb_serial": "MNT0042"})");
  EXPECT_TRUE(parked_evidence_matches(mount));
  test::write_file(dir / "station/parked.json", R"({"motor_degrees": [180, 0.0], "usb_serial": "MNT0042"})");
  EXPECT_FALSE(parked_evidence_matches(mount));
}

}  // namespace
}  // namespace tarvek::station::mount
