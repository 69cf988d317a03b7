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
#include <string>
#include <string_view>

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

}  // namespace tarvek::station
