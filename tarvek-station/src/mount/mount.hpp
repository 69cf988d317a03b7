// The opened mount: checking its configuration, opening the adapter, reading the axis
// parameters, initialising the axes, stopping them, and the status with the pose derived from
// the two motor angles.
//
// Stopping the axes is the station's safety action: stop_mount succeeds only once both axes have
// reported the same position, stopped, for the settle time; everything else is an error that
// names what failed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/serial.hpp"
#include "tarvek-station/src/config/mount_config.hpp"
#include "tarvek-station/src/mount/adapter.hpp"
#include "tarvek-station/src/mount/gs.hpp"
#include "tarvek-station/src/mount/wire.hpp"

namespace tarvek::station {
struct StationConfig;
}

namespace tarvek::station::mount {

using Config = MountControllerConfig;

// The waits of stopping and of the pose file. The defaults are the system's values.
struct MountTiming {
  Duration poll_interval = std::chrono::milliseconds(200);
  Duration settle = std::chrono::seconds(2);          // unchanged, stopped positions before "stopped"
  Duration quick_stop_after = std::chrono::seconds(5);  // "L" once, this long after the start
  Duration give_up_after = std::chrono::seconds(40);
  Duration moving_pose_interval = std::chrono::seconds(10);  // pose writes while an axis moves
};

// "K" is sent again at every this many polls.
inline constexpr int STOP_REPEAT_POLLS = 5;
// A pose change this small (degrees, either axis) is not written again.
inline constexpr double POSE_WRITE_DEGREES = 0.05;

struct AxisParameters {
  std::uint32_t counts_per_revolution = 0;  // "a"
  std::uint32_t timer_frequency = 0;        // "b"
  std::uint32_t high_speed_ratio = 0;       // "g"
  std::uint32_t motor_version = 0;          // "e" of axis 1, the same for both
};

enum class PierSide { East, West };

struct MountPose {
  Pair motor_degrees{};
  Pair app_degrees{};
  double hour_angle_hours = 0;     // (-12, 12]
  double declination_degrees = 0;  // [-90, 90]
  std::optional<PierSide> pier_side;
};

struct MountStatus {
  Pair motor_degrees{};
  MountPose pose;
  std::array<bool, 2> moving{};
  bool tracking = false;
};

struct WrittenPose {
  Instant at;
  Pair motor_degrees{};
  bool tracking = false;
};

// The part of an open mount that its operations share.
struct MountState {
  Config config;
  // Set only while the mount is being opened, before the state is shared.
  std::optional<std::filesystem::path> parked_path;
  std::optional<std::filesystem::path> last_pose_path;
  std::optional<std::filesystem::path> reference_lost_path;

  std::mutex line_mutex;  // the line lock: one exchange (or one batch) at a time
  std::unique_ptr<MountLine> line;

  std::array<AxisParameters, 2> axes{};

  std::mutex status_mutex;
  std::optional<std::pair<MountStatus, Instant>> latest_status;

  std::mutex pose_mutex;
  std::optional<WrittenPose> latest_pose;

  bool uses_system_clock = true;
  // Stamps the pose and reference-lost files.
  UnixClock unix_clock = unix_seconds_now;
  // The axes' position reference is no longer trusted; only ever goes from false to true.
  std::atomic<bool> reference_lost{false};
  MountTiming timing;
};

// The handle of an opened mount; dropping it closes the port.
struct Mount {
  Config config;
  std::optional<Pair> east;  // pointing records; nothing in this program fills them
  std::optional<Pair> west;
  std::shared_ptr<MountState> state;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

struct MountOptions {
  // The serial ports to choose the adapter from; none: the machine's own.
  const platform::SerialPortList* ports = nullptr;
  std::chrono::milliseconds read_timeout = MOUNT_READ_TIMEOUT;
  SerialLineTiming line;
  MountTiming timing;
};

// --- opening

Result<Mount> open_configured_mount(const StationConfig& station, const MountOptions& options = {});
// The same from the two parts of the station configuration it reads: devices.mount and site.storage.
Result<Mount> open_station_mount(const std::optional<MountConfig>& device, const std::filesystem::path& storage,
                                 const MountOptions& options = {});
Result<Mount> open_mount(const Config& config, const MountOptions& options = {});
Result<void> validate_mount_config(const Config& config);

// --- stopping and status

// The line's clock: the system's monotonic clock, or a test line's own.
Instant mount_now(MountState& state);
Result<void> stop_mount_now(MountState& state);
json::Json mount_status(Mount& mount);
bool parked_evidence_matches(const Mount& mount);

}  // namespace tarvek::station::mount
