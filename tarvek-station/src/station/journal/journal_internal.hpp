// The journal's event index and event lines, for its tests and benchmark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvek-link/src/wire/records.hpp"
#include "tarvek-station/src/station/journal/journal.hpp"

namespace tarvek::station {

// One entry of the event index: the highest seq at or before `offset`, the byte offset just past
// that seq's line.
struct IndexEntry {
  std::uint64_t seq = 0;
  std::uint64_t offset = 0;
};

// The index rule: appends (seq, offset) when seq / 128 passes the last entry's seq / 128.
void apply_index_rule(std::vector<IndexEntry>& index, std::uint64_t seq, std::uint64_t offset);

// The offset to start reading from for events after `after`.
std::uint64_t index_start_offset(const std::vector<IndexEntry>& index, std::uint64_t after);

// A copy of the event index.
std::vector<IndexEntry> event_index(Journal& journal);

// One line of events.jsonl (without its LF) read as an event: a JSON object with exactly the
// members of an event. None for a damaged line.
std::optional<link::Event> parse_event_line(std::string_view line);

// The line form of an event, LF included.
std::string event_line(const link::Event& event);

// The deepest detail an event line holds: the line holds it one level down, and the reader
// takes nothing nested deeper than json::MAX_DEPTH.
inline constexpr int EVENT_DETAIL_DEPTH = json::MAX_DEPTH - 1;
inline constexpr std::string_view DEEP_DETAIL_TEXT = "the detail nests deeper than the event log reads back";
// The detail recorded in place of one that nests `depth` levels, more than EVENT_DETAIL_DEPTH:
// {"depth": depth, "omitted": DEEP_DETAIL_TEXT}.
json::Json unstorable_detail(int depth);

}  // namespace tarvek::station
