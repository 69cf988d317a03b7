// The night log: for every observing night that new loggable journal events touched, the
// night's kept events go to the hub in one POST; "night-log.json" then records the highest seq
// covered. A run either has every touched night accepted and advances the state, or stops at
// the first failure with the state unchanged, so that the next run sends the same nights again.
//
// A night runs from local mean noon to the next local mean noon at the station's longitude and
// is named after the date on which it begins.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tarvek::station {

// The fixed inputs of an upload, built once by the station and shared read-only.
struct NightLogJob {
  std::filesystem::path events_path;  // events.jsonl of the station's journal folder
  std::filesystem::path state_path;   // night-log.json in the same folder
  std::string host;                   // the hub's host name
  std::string site;                   // sent as x-tarvek-site-id
  std::filesystem::path identity;     // identity.json, loaded again for every request
  double longitude_east = 0;          // degrees, east positive
};

// The ops whose commands and replies stay out of the night log.
inline constexpr std::array<std::string_view, 18> NIGHT_LOG_QUERY_OPS = {
    "camera.read",  "cover.read",    "files.download",   "files.list",   "files.preview", "filter.read",
    "focuser.read", "mount.read",    "monitor.snapshot", "project.list", "project.preview", "sky.geometry",
    "sky.position", "sky.status",    "stack.list",       "station.clock", "station.events", "station.state",
};

// Kinds that begin with one of these are dropped.
inline constexpr std::array<std::string_view, 8> NIGHT_LOG_DROPPED_PREFIXES = {
    "upgrade_", "link_", "transfer_", "component_", "raw_", "view_", "tunnel_", "night_log",
};

inline constexpr std::uint64_t NIGHT_LOG_ANSWER_LIMIT = 65'536;

Result<void> run_night_log_job(const NightLogJob& job);

// One upload; blocking, on the caller's thread. Prints nothing; every failure is returned.
Result<void> upload_night_log(const std::filesystem::path& events_path, const std::filesystem::path& state_path,
                              double longitude_east, const std::string& host, const std::string& site,
                              const std::filesystem::path& identity_path);

// Hands every journal line of the file (a JSON object whose "seq" is a non-negative integer) to
// the callback with its seq, reading through an 8 KiB buffer; other pieces are skipped. The
// error of opening or reading is returned as it is.
using JournalLineCallback = std::function<void(std::uint64_t seq, json::Json line)>;
Result<void> read_journal_lines(const std::filesystem::path& path, const JournalLineCallback& callback);

// Whether an op is one of NIGHT_LOG_QUERY_OPS (exact, case-sensitive).
bool classify_op(std::string_view op);
// Keep or drop a journal line.
bool night_log_keeps(const json::Json& line);
// The night of a journal line at a longitude: "YYYY-MM-DD".
std::string night_of(double longitude_east, const json::Json& line);

// ---- the pieces, for the tests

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
