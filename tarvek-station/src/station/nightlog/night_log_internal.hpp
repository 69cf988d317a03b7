// The pieces of a night-log upload: its state file, the night arithmetic, the two passes over
// the journal and the request body.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "tarvek-station/src/station/nightlog/night_log.hpp"

namespace tarvek::station {

// night-log.json: the highest journal seq that an accepted upload has covered.
struct NightLogState {
  std::uint64_t seq = 0;
};
// A missing, unreadable or malformed file (or a "seq" that is not a non-negative integer)
// reads as seq 0; other members are ignored.
NightLogState read_night_log_state(const std::filesystem::path& state_path);
Result<void> write_night_log_state(const std::filesystem::path& state_path, const NightLogState& state);

// floor(longitude east / 15 × 3600 + t − 43200), saturated to 64 bits (not-a-number gives 0).
std::int64_t night_seconds(double longitude_east, double t);
// The UTC date of a count of seconds after 1970-01-01T00:00:00, or none outside the calendar's
// years -262144 to 262143.
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};
std::optional<CivilDate> civil_date_of(std::int64_t seconds);
// Four-digit year (with a sign outside 0000 to 9999, as ISO 8601 writes it), two-digit month
// and day.
std::string date_text(const CivilDate& date);

// First pass: the highest seq and the touched nights.
struct NightCollection {
  std::uint64_t stored = 0;   // S
  std::uint64_t highest = 0;  // M, starts at S
  std::set<std::string> touched;
};
void collect_night_event(NightCollection& c, double longitude_east, std::uint64_t seq, const json::Json& line);
// Second pass: every kept line of a touched night, in file order.
using NightLists = std::map<std::string, std::vector<json::Json>>;
void group_night_event(NightLists& lists, const std::set<std::string>& touched, double longitude_east,
                       json::Json line);

// The body of one request: {"events": [...], "night": night}, compact, keys ascending at every
// level (each event written again from its parsed value).
struct NightLogUpload {
  std::vector<json::Json> events;
  std::string night;
  std::string to_text() const;
};

}  // namespace tarvek::station
