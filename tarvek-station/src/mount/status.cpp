// Stopping the axes, the mount status with its pose, the remembered pose and the park evidence.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/json_file.hpp"
#include "tarvek-station/src/mount/mount.hpp"
#include "tarvek-station/src/mount/mount_internal.hpp"

namespace tarvek::station::mount {
namespace {

// With the system clock the wait runs outside line_mutex, so other threads can use the line
// meanwhile. Otherwise the line does the sleeping, under the same lock that mount_now takes, so
// the caller must not already hold it.
void mount_sleep(MountState& state, Duration d) {
  if (state.uses_system_clock) {
    std::this_thread::sleep_for(d);
    return;
  }
  std::lock_guard lock(state.line_mutex);
  state.line->sleep(d);
}

// The remainder of x / 360 moved into [0, 360).
double wrap360(double x) {
  // fmod keeps the sign of x: -30 stays -30 and is lifted to 330, while 390 gives 30.
  double r = std::fmod(x, 360.0);
  if (r < 0) r += 360.0;
  return r;
}

struct Settle {
  Instant since;
  std::int32_t position;
};

struct AxisReading {
  AxisStatus status;
  std::int32_t position;
};

// Status and position come from separate exchanges, so they are not from one instant. stop_mount
// copes with that by comparing positions across polls.
Result<AxisReading> read_axis(MountState& state, int axis) {
  TRY(std::string digits, axis_command(state, axis, 'f'));
  TRY(AxisStatus status, parse_axis_status(digits));
  TRY(std::int32_t position, read_axis_position(state, axis));
  return AxisReading{status, position};
}

json::Json pair_json(const Pair& p) { return json::Json::array({std::get<0>(p), std::get<1>(p)}); }

}  // namespace

Instant mount_now(MountState& state) {
  if (state.uses_system_clock) return std::chrono::steady_clock::now();
  std::lock_guard lock(state.line_mutex);
  return state.line->now();
}

// Sends the stop, then polls until both axes have reported stopped at an unchanged position for
// t.settle. The time limits count from start, which may lie before this call, so time already
// spent uses them up.
Result<void> stop_mount(MountState& state, Instant start) {
  const MountTiming& t = state.timing;
  std::optional<Error> first_stop_failure;
  for (int axis = 1; axis <= 2; ++axis) {
    auto r = axis_command(state, axis, 'K');
    // A failed write does not end the loop, so axis 2 still gets its stop when axis 1 fails. The
    // first error is kept for the timeout message.
    if (!r && !first_stop_failure) first_stop_failure = std::move(r.error());
  }

  std::optional<Settle> records[2];
  bool quick_stop_sent = false;
  for (int poll = 1;; ++poll) {
    const Instant now = mount_now(state);
    bool settled[2] = {false, false};
    for (int axis = 1; axis <= 2; ++axis) {
      // A failed reading means we cannot know whether the axis still moves: that ends the stop.
      TRY(AxisReading reading, read_axis(state, axis));
      auto& rec = records[axis - 1];
      // The settle timer restarts when the axis reports motion, shows a new position or has no
      // record yet. With a settle time of 1 s, polls at 0, 0.5 and 1 s that show it stopped at 100
      // settle it on the third; a reading of 101 at 0.5 s delays that to 1.5 s at the earliest.
      if (!(reading.status.stopped && rec && rec->position == reading.position)) rec = Settle{now, reading.position};
      settled[axis - 1] = reading.status.stopped && now - rec->since >= t.settle;
    }
    // Tested before the time limit, so axes found at rest by a late poll still count as stopped.
    if (settled[0] && settled[1]) return {};

    const Duration elapsed = now > start ? now - start : Duration::zero();
    if (elapsed > t.give_up_after) {
      std::string message = "mount did not stop within 40s";
      if (first_stop_failure) message += " (first stop write failed: " + error_chain_text(*first_stop_failure) + ")";
      return fail(std::move(message));
    }
    // 'L' goes to both axes a single time; other polls repeat 'K' at every STOP_REPEAT_POLLS. The
    // results are dropped because the next readings decide whether the axes stand still.
    if (!quick_stop_sent && elapsed >= t.quick_stop_after) {
      (void)axis_command(state, 1, 'L');
      (void)axis_command(state, 2, 'L');
      quick_stop_sent = true;
    } else if (poll % STOP_REPEAT_POLLS == 0) {
      (void)axis_command(state, 1, 'K');
      (void)axis_command(state, 2, 'K');
    }
    mount_sleep(state, t.poll_interval);
  }
}

Result<void> stop_mount_now(MountState& state) { return stop_mount(state, mount_now(state)); }

// For a1 = 30 and a2 = 140, m is 40: declination 40, hour angle 2 h, side East. For a1 = 30 and a2
// = 50, m is 130, which is past the pole: declination folds back to 50, h turns by 180 to 210, u
// becomes -150 and the hour angle -10 h, side West.
MountPose gem_pose(double a1, double a2) {
  MountPose p;
  p.motor_degrees = {a1, a2};
  p.app_degrees = {a1, 180 - a2};
  const double m = wrap360(180 - a2 + 90) - 90;  // [-90, 270)
  p.declination_degrees = m > 90 ? 180 - m : m;
  const double h = m > 90 ? a1 + 180 : a1;
  const double u = wrap360(h + 180) - 180;  // [-180, 180)
  // -180 and 180 are the same direction, reported as +12 h, so hour angles lie in (-12, 12].
  p.hour_angle_hours = u == -180 ? 12 : u / 15;
  // Has to come before the side tests, because rounding could put m on either side of 90. Both a2
  // = 90 (m = 90) and a2 = 270 (m = -90) end here.
  if (std::fabs(std::fabs(p.declination_degrees) - 90) <= 1e-9)
    p.pier_side = std::nullopt;  // at the pole the side is undefined
  else if (std::fabs(m) >= 90.0000000001)
    p.pier_side = PierSide::West;
  else
    p.pier_side = PierSide::East;
  return p;
}

void write_pier_side_field(json::Json& object, const std::optional<PierSide>& side) {
  if (!side)
    object["pier_side"] = nullptr;
  else
    object["pier_side"] = *side == PierSide::East ? "east" : "west";
}

json::Json pose_json(const MountPose& pose) {
  json::Json j = json::Json::object();
  j["motor_degrees"] = pair_json(pose.motor_degrees);
  j["app_degrees"] = pair_json(pose.app_degrees);
  j["hour_angle_hours"] = pose.hour_angle_hours;
  j["declination_degrees"] = pose.declination_degrees;
  write_pier_side_field(j, pose.pier_side);
  return j;
}

json::Json mount_status_json(const MountStatus& status) {
  json::Json j = json::Json::object();
  j["motor_degrees"] = pair_json(status.motor_degrees);
  j["pose"] = pose_json(status.pose);
  j["moving"] = json::Json::array({status.moving[0], status.moving[1]});
  j["tracking"] = status.tracking;
  return j;
}

json::Json side_windows_json(const SideWindows& windows) {
  return json::Json{{"east", pair_json(windows.east)}, {"west", pair_json(windows.west)}};
}

// Failures come back as JSON with an "error" key, not as a Result, so callers must look for that
// key. A successful read also updates the remembered pose.
json::Json mount_status(Mount& mount) {
  MountState& state = *mount.state;
  auto failure = [&state](const Error& e) {
    return json::Json{{"error", error_chain_text(e)}, {"power_cycled", state.reference_lost.load()}};
  };

  Result<std::vector<std::string>> replies = [&] {
    // One batch under one lock, so that positions and statuses belong to one moment.
    std::lock_guard lock(state.line_mutex);
    return run_axis_commands(state, *state.line, {{1, 'j'}, {2, 'j'}, {1, 'f'}, {2, 'f'}});
  }();
  if (!replies) return failure(replies.error());
  const auto& r = *replies;

  auto p1 = decode_mount_u24(r[0]);
  if (!p1) return failure(p1.error());
  auto p2 = decode_mount_u24(r[1]);
  if (!p2) return failure(p2.error());
  auto s1 = parse_axis_status(r[2]);
  if (!s1) return failure(s1.error());
  auto s2 = parse_axis_status(r[3]);
  if (!s2) return failure(s2.error());

  // Nothing here clears the flag, so one sighting of an uninitialised axis or a voltage event
  // lasts. It must be set before remember_pose, which then keeps this position out of the pose
  // file.
  if (!s1->initialised || s1->voltage_event || !s2->initialised || s2->voltage_event) state.reference_lost.exchange(true);

  const double a1 = position_from_u24(*p1) * 360.0 / state.axes[0].counts_per_revolution;
  const double a2 = position_from_u24(*p2) * 360.0 / state.axes[1].counts_per_revolution;
  // A zero counts_per_revolution would make the division infinite or NaN, which must not reach the
  // pose.
  if (!std::isfinite(a1) || !std::isfinite(a2)) return failure(Error("nonfinite GEM pose"));

  MountStatus status;
  status.motor_degrees = {a1, a2};
  status.pose = gem_pose(a1, a2);
  status.moving = {!s1->stopped, !s2->stopped};
  status.tracking = s2->stopped && s1->tracking && s1->forward && !s1->fast;

  remember_pose(state, status);

  json::Json pointing = json::Json::object();
  pointing["east"] = mount.east ? pair_json(*mount.east) : json::Json(nullptr);
  pointing["west"] = mount.west ? pair_json(*mount.west) : json::Json(nullptr);
  return json::Json{{"status", mount_status_json(status)},
                    {"power_cycled", state.reference_lost.load()},
                    {"parked_evidence", parked_evidence_matches(mount)},
                    {"pointing", std::move(pointing)}};
}

// The newest status is kept in memory on each call, while the pose file is written sparingly.
// status_mutex is released before the file work, so a slow write does not hold up readers of
// latest_status.
void remember_pose(MountState& state, const MountStatus& status) {
  const Instant taken = mount_now(state);
  {
    std::lock_guard lock(state.status_mutex);
    state.latest_status = std::make_pair(status, taken);
  }
  // Positions counted from an unknown reference are not worth remembering.
  if (!state.last_pose_path || state.reference_lost.load()) return;

  const Instant now = mount_now(state);
  std::lock_guard lock(state.pose_mutex);
  if (const auto& prev = state.latest_pose; prev && prev->tracking == status.tracking) {
    const double change = std::max(std::fabs(status.motor_degrees[0] - prev->motor_degrees[0]),
                                   std::fabs(status.motor_degrees[1] - prev->motor_degrees[1]));
    const bool moving = status.moving[0] || status.moving[1];
    // With tracking unchanged, a write needs one axis to have changed by more than
    // POSE_WRITE_DEGREES and, while moving, moving_pose_interval to have passed. A first pose or a
    // switch of tracking skips both tests.
    if (change <= POSE_WRITE_DEGREES || (moving && now - prev->at < state.timing.moving_pose_interval)) return;
  }
  json::Json pose = {{"motor_degrees", pair_json(status.motor_degrees)},
                     {"tracking", status.tracking},
                     {"unix", state.unix_clock()},
                     {"usb_serial", state.config.usb_serial}};
  // latest_pose is replaced only after a successful write, so after a failure the next call still
  // compares with the last pose written.
  if (write_json_atomic(*state.last_pose_path, pose)) state.latest_pose = WrittenPose{now, status.motor_degrees, status.tracking};
}

// A file that is missing, unreadable or has an extra key counts as no evidence, the same as a
// mismatch.
bool parked_evidence_matches(const Mount& mount) {
  const MountState& state = *mount.state;
  if (!state.parked_path) return false;
  auto evidence = read_json_file<json::Json>(*state.parked_path);
  if (!evidence || !evidence->is_object() || evidence->size() != 2) return false;
  const auto& j = *evidence;
  auto degrees = j.find("motor_degrees");
  auto serial = j.find("usb_serial");
  if (degrees == j.end() || serial == j.end()) return false;
  // JSON numbers are compared with their kind: an integer 180 is not the float 180.0.
  if (!degrees->is_array() || degrees->size() != 2) return false;
  const double park[2] = {std::get<0>(state.config.park_degrees), std::get<1>(state.config.park_degrees)};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& v = (*degrees)[i];
    // There is no tolerance: 180.0 matches a configured 180.0, but 180.0001 does not.
    if (!v.is_number_float() || v.get<double>() != park[i]) return false;
  }
  return serial->is_string() && serial->get<std::string>() == state.config.usb_serial;
}

}  // namespace tarvek::station::mount
