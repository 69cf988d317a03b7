// Held frame groups: light frames of a finished job that wait for calibration frames. While the
// node is idle it asks the hub which calibration gaps are still open, and queues a new lights
// job for the groups whose gap has closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "src/node/jobs.hpp"
#include "src/node/node_context.hpp"

namespace tarvek::node {

// Equal JSON values where an integer never equals a floating-point number (and NaN equals
// nothing); integers compare by value whether stored signed or unsigned.
bool json_equal_strict(const json::Json& a, const json::Json& b);

// "exposure_s" as a number: a JSON number, or a text that trimmed reads as a decimal number.
std::optional<double> exposure_seconds(const json::Json& group);

// A gap and a held group describe the same frames: same "night" (by type too), same trimmed
// "filter", "exposure_s" within 0.001 on both sides.
bool is_same_group(const json::Json& gap, const json::Json& held);

struct HeldPartition {
  json::Json released = json::Json::array();
  json::Json still_held = json::Json::array();
};

// Files a copy of the group into still held when some gap of the answer is the same group,
// else into released.
void classify_held_group(const json::Json& group, const json::Json& answer, HeldPartition& into);
HeldPartition partition_held_groups(const json::Json& held, const json::Json& answer);

// The job that stacks the released groups of a finished job.
Job released_job(const Job& finished, std::uint64_t check_time);

inline constexpr const char* GAPS_PATH = "/api/v1/stations/calibration/gaps";

// One pass over the finished jobs with held groups, at `check_time` (whole Unix seconds).
void run_gap_check(JobRunner& runner, std::uint64_t check_time);

}  // namespace tarvek::node
