// The agent's description of itself, the state document of a sleeping station, and the
// "station.events" answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "src/agent/outbound.hpp"
#include "src/station/loop_state.hpp"
#include "tarvek-link/src/wire/records.hpp"
#include "tarvek-station/src/station/journal/journal.hpp"

namespace tarvek::station {

// The agent's own memory use; both byte counts are null when they cannot be read.
struct ProcessMemory {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> working_set_bytes;  // resident
  std::optional<std::uint64_t> private_bytes;      // committed private memory: anonymous resident + swapped
  json::Json to_json() const;
};
ProcessMemory process_memory_report();

// {"connections", "process", "program", "restarts", "version", "worker", "worker_pid"}.
json::Json build_agent_status(const std::string& agent_program, const std::filesystem::path& worker,
                              std::uint32_t worker_pid, std::uint32_t restarts);

struct AsleepInputs {
  std::string agent_program;
  std::filesystem::path station_dir;
  std::filesystem::path default_capture_program;
  std::uint32_t restarts = 0;
  double asleep_since = 0;  // Unix seconds
  double now_unix = 0;
};

// The state document while the capture program sleeps: its last state with what it would
// report live cleared, every device closed (but those it reported absent), and the agent's
// asleep status.
json::Json build_asleep_snapshot(const LoopState& state, Journal& journal, const AsleepInputs& in);

// Answers "station.events" from the journal: {"events": [...], "last": seq}, pages by "after"
// and "limit" (500 by default, 1 to 2000).
void answer_station_events(const agent::OutboundSender& outbound, Journal& journal, const link::Command& command);

}  // namespace tarvek::station
