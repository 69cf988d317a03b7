// The steps of opening a mount and its exchanges with the controller, for the mount's own
// files and tests. Functions that take a MountLine run while the caller holds the line lock.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/serial.hpp"
#include "tarvek-station/src/mount/mount.hpp"

namespace tarvek::station::mount {

// --- opening

Result<std::unique_ptr<platform::SerialPort>> open_mount_port(const Config& config, const MountOptions& options = {});
Result<Mount> start_mount(std::unique_ptr<MountLine> line, const Config& config, const MountTiming& timing = {});
// Whether "F" was sent to an axis.
Result<bool> init_axes(MountState& state, const std::atomic<bool>& cancel);
// The axis's status; fails unless it is initialised and without a voltage event.
Result<AxisStatus> query_axis_status(MountState& state, int axis);
Mount set_parked_path(Mount mount, std::filesystem::path path);
Mount set_last_pose_path(Mount mount, std::filesystem::path path);
Result<Mount> check_reference_lost(Mount mount, std::filesystem::path path);

// --- exchanges

// One exchange under the line lock.
Result<std::string> axis_command(MountState& state, int axis, char command, std::string_view data = "");
// One exchange while the caller holds the line lock. Before "J" the park evidence is removed.
Result<std::string> send_axis_command(MountState& state, MountLine& line, int axis, char command,
                                      std::string_view data = "");
// Several exchanges while the caller holds the line lock; the first failure ends them.
Result<std::vector<std::string>> run_axis_commands(MountState& state, MountLine& line,
                                                   const std::vector<std::pair<int, char>>& commands);
Result<std::int32_t> read_axis_position(MountState& state, int axis);

// --- stopping and status

Result<void> stop_mount(MountState& state, Instant start);
MountPose gem_pose(double first_degrees, double second_degrees);
void remember_pose(MountState& state, const MountStatus& status);

json::Json pose_json(const MountPose& pose);
json::Json mount_status_json(const MountStatus& status);
json::Json side_windows_json(const SideWindows& windows);
void write_pier_side_field(json::Json& object, const std::optional<PierSide>& side);

}  // namespace tarvek::station::mount
