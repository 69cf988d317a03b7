// Opening the mount: configuration checks, the adapter, axis parameters, initialisation.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <unistd.h>

#include "platform/json_file.hpp"
#include "platform/fs.hpp"
#include "tarvek-station/src/mount/mount.hpp"
#include "tarvek-station/src/mount/mount_internal.hpp"

namespace tarvek::station::mount {
namespace {

double lo(const Pair& p) { return std::get<0>(p); }
double hi(const Pair& p) { return std::get<1>(p); }

// Both ends count as inside. A NaN value or limit makes a comparison false and so counts as
// outside.
bool within(double v, const Pair& limits) { return lo(limits) <= v && v <= hi(limits); }

bool pair_within(const Pair& inner, const Pair& outer) { return within(lo(inner), outer) && within(hi(inner), outer); }

}  // namespace

// Checks the configuration without touching the hardware and reports the first rule broken. Many
// tests are written as a negated "good" condition so that a NaN, for which every comparison is
// false, is refused and not let through. This matters for corridors and side windows, which are
// not in the list of values tested for being finite.
Result<void> validate_mount_config(const Config& c) {
  const double values[] = {c.latitude,
                           c.minimum_altitude,
                           c.park_minimum_altitude,
                           lo(c.primary_degrees),
                           hi(c.primary_degrees),
                           lo(c.secondary_degrees),
                           hi(c.secondary_degrees),
                           lo(c.park_degrees),
                           hi(c.park_degrees),
                           c.home_envelope_degrees,
                           c.home_search_degrees};
  for (double v : values)
    if (!std::isfinite(v)) return fail("mount config has non-finite values");
  // The equator is accepted and the pole is not: 0 and 38.5 pass, 90 and -10 fail.
  if (!(0 <= c.latitude && c.latitude < 90)) return fail("only northern sites are supported");
  if (!(lo(c.primary_degrees) < hi(c.primary_degrees)) || !(lo(c.secondary_degrees) < hi(c.secondary_degrees)))
    return fail("empty axis limits");
  const double park1 = lo(c.park_degrees), park2 = hi(c.park_degrees);
  if (!within(park1, c.primary_degrees) || !within(park2, c.secondary_degrees))
    return fail("park position outside axis limits");
  // Corridors narrow the axis limits, so the park position must also lie in at least one of them,
  // with both axes inside the same corridor. Park at 90, 90 fits a corridor of 89 to 181 by -1 to
  // 91; with no corridors the axis limits alone decide.
  if (!c.corridors.empty()) {
    bool inside = false;
    for (const auto& r : c.corridors)
      if (within(park1, r.primary_degrees) && within(park2, r.secondary_degrees)) inside = true;
    if (!inside) return fail("park position outside axis limits");
  }
  if (!(c.home_envelope_degrees > 3.7 && c.home_search_degrees > 0)) return fail("invalid home search");
  if (!(1 <= c.arrival_tolerance_counts && c.arrival_tolerance_counts <= 100)) return fail("invalid arrival tolerance");
  // Each corridor must have some width on both axes and lie wholly within the axis limits; sharing
  // an edge with them is allowed.
  for (const auto& r : c.corridors) {
    bool ok = lo(r.primary_degrees) < hi(r.primary_degrees) && lo(r.secondary_degrees) < hi(r.secondary_degrees) &&
              pair_within(r.primary_degrees, c.primary_degrees) && pair_within(r.secondary_degrees, c.secondary_degrees);
    if (!ok) return fail("corridor outside axis limits: " + region_text(r));
  }
  if (c.side_hour_angles) {
    const auto& w = *c.side_hour_angles;
    // A window runs upward from its low to its high end, so it cannot wrap past 12 hours: -6 to
    // 0.5 is valid, 11 to -11 is not.
    bool ok = lo(w.east) < hi(w.east) && lo(w.west) < hi(w.west);
    for (double v : {lo(w.east), hi(w.east), lo(w.west), hi(w.west)})
      if (!(std::fabs(v) <= 12)) ok = false;
    if (!ok) return fail("invalid side hour-angle windows");
  }
  return {};
}

Result<std::unique_ptr<platform::SerialPort>> open_mount_port(const Config& config, const MountOptions& options) {
  const platform::SerialPortList& ports = options.ports ? *options.ports : platform::system_serial_ports();
  return open_mount_adapter(AdapterChoice{config.port, config.baud, config.usb_serial}, ports, options.read_timeout);
}

// The file paths are attached only after the mount has opened, so exchanges during opening run
// with no parked path set. The reference check comes last because it needs the flag that
// start_mount derives from the axes. If it fails, the mount is dropped and the open fails with it.
Result<Mount> open_station_mount(const std::optional<MountConfig>& device, const std::filesystem::path& storage,
                                 const MountOptions& options) {
  if (!device) return fail("no mount configured");
  const Config& config = std::get<SkywatcherGs>(device->driver);
  TRY(Mount mount, open_mount(config, options));
  // Joined as written; forward slashes are fine on every platform this runs on.
  mount = set_parked_path(std::move(mount), storage / "station/parked.json");
  mount = set_last_pose_path(std::move(mount), storage / "station/last-pose.json");
  return check_reference_lost(std::move(mount), storage / "station/reference-lost.json");
}

Result<Mount> open_mount(const Config& config, const MountOptions& options) {
  // Checked before the port is opened, so a bad configuration causes no traffic. start_mount
  // checks again because it can also be called directly with a line.
  TRY_VOID(validate_mount_config(config));
  TRY(auto port, open_mount_port(config, options));
  return start_mount(std::make_unique<SerialMountLine>(std::move(port), options.line), config, options.timing);
}

// Takes over the line, reads the motor parameters, then brings the axes to a known state: at rest
// if both were initialised, otherwise initialised now. Any failure releases the state and the line
// with it, so a half-opened mount is never returned.
Result<Mount> start_mount(std::unique_ptr<MountLine> line, const Config& config, const MountTiming& timing) {
  TRY_VOID(validate_mount_config(config));
  // The state is built first so that every exchange goes through the one path that takes the
  // line lock; it is not shared with anyone until it is returned.
  auto state = std::make_shared<MountState>();
  state->config = config;
  // Must be asked before the next line moves the line away and leaves the pointer null.
  state->uses_system_clock = line->uses_system_clock();
  state->line = std::move(line);
  state->timing = timing;

  TRY(std::string version_digits, axis_command(*state, 1, 'e'));
  auto version = decode_mount_hex(version_digits);
  if (!version) return fail(std::move(version.error()).context("motor version"));

  for (int axis = 1; axis <= 2; ++axis) {
    auto& p = state->axes[axis - 1];
    TRY(std::string a, axis_command(*state, axis, 'a'));
    TRY(p.counts_per_revolution, decode_mount_u24(a));
    TRY(std::string b, axis_command(*state, axis, 'b'));
    TRY(p.timer_frequency, decode_mount_u24(b));
    TRY(std::string g, axis_command(*state, axis, 'g'));
    TRY(p.high_speed_ratio, decode_mount_hex(g));
    p.motor_version = *version;
    // Refused here so that no opened mount carries a zero for either value.
    if (p.counts_per_revolution == 0 || p.timer_frequency == 0)
      return fail("invalid motor parameters on axis " + std::to_string(axis));
  }

  TRY(std::string f1, axis_command(*state, 1, 'f'));
  TRY(AxisStatus s1, parse_axis_status(f1));
  TRY(std::string f2, axis_command(*state, 2, 'f'));
  TRY(AxisStatus s2, parse_axis_status(f2));

  Mount mount;
  mount.config = config;
  mount.state = state;
  const bool both_initialised = s1.initialised && s2.initialised;
  // Taken from the replies read before init_axes, since afterwards both axes report being
  // initialised and the loss could no longer be seen. One uninitialised axis is enough: with axis
  // 1 initialised and axis 2 not, the reference counts as lost.
  state->reference_lost = !both_initialised;

  // Axes that know their position may be moving under the capture program's last command; they
  // are brought to rest before anything else. Uninitialised axes are initialised only when still.
  if (both_initialised) TRY_VOID(stop_mount_now(*state));
  // Runs even when both axes were initialised already; it then sends no "F" but still fails the
  // opening on a voltage event.
  TRY_VOID(init_axes(*state, *mount.cancel));
  return mount;
}

Result<AxisStatus> query_axis_status(MountState& state, int axis) {
  TRY(std::string digits, axis_command(state, axis, 'f'));
  TRY(AxisStatus s, parse_axis_status(digits));
  if (!s.initialised || s.voltage_event) return fail("axis uninitialized or voltage event");
  return s;
}

// Reads both axes before acting, then sends "F" only to those that need it. True means at least
// one axis was initialised by this call; false means both already were. Cancellation is looked at
// before each axis, so an axis already begun is finished and checked first.
Result<bool> init_axes(MountState& state, const std::atomic<bool>& cancel) {
  TRY(std::string f1, axis_command(state, 1, 'f'));
  TRY(AxisStatus s1, parse_axis_status(f1));
  TRY(std::string f2, axis_command(state, 2, 'f'));
  TRY(AxisStatus s2, parse_axis_status(f2));
  bool initialised_now = false;
  const AxisStatus statuses[2] = {s1, s2};
  for (int axis = 1; axis <= 2; ++axis) {
    const AxisStatus& s = statuses[axis - 1];
    if (cancel.load()) return fail("cancelled");
    // Tested before the skip below, so a voltage event fails an initialised axis as well.
    if (s.voltage_event) return fail("axis voltage event during initialization");
    if (s.initialised) continue;
    if (!s.stopped) return fail("cannot initialize a moving axis");
    TRY_VOID(axis_command(state, axis, 'F'));
    initialised_now = true;
    // An accepted "F" is not taken as proof: the status is read again, and the axis must now
    // report itself initialised, free of a voltage event and at rest.
    TRY(AxisStatus after, query_axis_status(state, axis));
    if (!after.stopped) return fail("axis moving after initialization");
  }
  return initialised_now;
}

// The handle is passed through by value, but the path goes into the shared state, where
// send_axis_command finds it.
Mount set_parked_path(Mount mount, std::filesystem::path path) {
  mount.state->parked_path = std::move(path);
  return mount;
}

Mount set_last_pose_path(Mount mount, std::filesystem::path path) {
  mount.state->last_pose_path = std::move(path);
  return mount;
}

// Makes a lost reference outlast the process. Say axis 2 is uninitialised at one opening: the flag
// is set and the marker written. At the next opening both axes report initialised and the flag
// starts false, but the marker sets it again. Its existence alone counts; the contents are not
// read.
Result<Mount> check_reference_lost(Mount mount, std::filesystem::path path) {
  auto& state = *mount.state;
  state.reference_lost_path = path;
  if (state.reference_lost.load()) {
    json::Json marker = {{"unix", state.unix_clock()}, {"usb_serial", state.config.usb_serial}};
    // A marker that cannot be written fails the opening, since the loss would otherwise be
    // forgotten at the next one.
    TRY_VOID(write_json_atomic(path, marker));
  } else {
    // A marker left by an earlier opening keeps the reference lost until someone removes it.
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(st)) state.reference_lost.exchange(true);
  }
  return mount;
}

// ---------------------------------------------------------------- exchanges

Result<std::string> send_axis_command(MountState& state, MountLine& line, int axis, char command, std::string_view data) {
  // The evidence goes before the command is sent, so a failed removal means no motion. A file that
  // is already gone is fine, as when the second axis starts after the first. If the exchange
  // itself then fails, the evidence stays removed.
  if (command == 'J' && state.parked_path) {
    // Motion is about to start: the mount will no longer sit where the evidence says.
    if (::unlink(state.parked_path->c_str()) != 0 && errno != ENOENT)
      return fail("remove park evidence: " + platform::os_error_text(errno));
  }
  return line.transact(axis, command, data);
}

// The lock covers this one exchange, so another thread's commands may come between two calls. It
// is not recursive: code that already holds the line lock must use send_axis_command, or it would
// block itself.
Result<std::string> axis_command(MountState& state, int axis, char command, std::string_view data) {
  std::lock_guard lock(state.line_mutex);
  return send_axis_command(state, *state.line, axis, command, data);
}

// Replies come back in the order of the commands, one for each. After a failure the earlier
// replies are dropped, though the controller has already received those commands. The commands
// carry no data, and a "J" among them removes the park evidence too.
Result<std::vector<std::string>> run_axis_commands(MountState& state, MountLine& line,
                                                   const std::vector<std::pair<int, char>>& commands) {
  std::vector<std::string> replies;
  replies.reserve(commands.size());
  for (const auto& [axis, command] : commands) {
    TRY(std::string r, send_axis_command(state, line, axis, command));
    replies.push_back(std::move(r));
  }
  return replies;
}

// The reply is decoded as an unsigned 24-bit number and then turned into a signed position. It
// takes the line lock through axis_command, so it must not be called with that lock held.
Result<std::int32_t> read_axis_position(MountState& state, int axis) {
  TRY(std::string digits, axis_command(state, axis, 'j'));
  TRY(std::uint32_t v, decode_mount_u24(digits));
  return position_from_u24(v);
}

}  // namespace tarvek::station::mount
