// Which capture program and which files program the station runs, chosen at run time through
// small files in the station folder, and the guard of a capture program switch: upgrade.json,
// which rolls the switch back unless it is confirmed in time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "src/station/loop_state.hpp"

namespace tarvek::station {

inline constexpr std::string_view WORKER_CHOICE_FILE = "agent-worker.json";
inline constexpr std::string_view FILES_CHOICE_FILE = "agent-files.json";
inline constexpr std::string_view UPGRADE_FILE = "upgrade.json";

// agent-worker.json and agent-files.json: {"program": path}.
struct ProgramChoice {
  std::filesystem::path program;
  json::Json to_json() const;
};

enum class SwitchPhase { Pending, Confirmed, RolledBack, Reported };
std::string_view switch_phase_name(SwitchPhase p);  // "pending", "confirmed", "rolled_back", "reported"

}  // namespace tarvek::station

namespace tarvek::json {

template <>
struct Reader<station::SwitchPhase> {
  static Result<station::SwitchPhase> read(const Ctx& c, const Node& n);
};

}  // namespace tarvek::json

namespace tarvek::station {

// upgrade.json. The capture program writes it in phase "pending"; the agent acts only on that
// phase and writes only "rolled_back".
struct State {
  std::string id;
  std::filesystem::path previous;  // the program to go back to
  std::filesystem::path next;      // the program switched to
  std::string sha256;              // carried unchanged
  std::filesystem::path config;    // the configuration the switch may have changed
  double deadline_unix = 0;        // confirmed by then, or rolled back
  SwitchPhase phase = SwitchPhase::Pending;
  std::optional<std::filesystem::path> restore;  // a saved configuration to put back
  std::optional<std::string> what;               // "agent" exempts the switch from rollback

  static constexpr std::string_view record_name = "struct State";
  static auto record_fields() {
    using R = State;
    return std::tuple{json::req("id", &R::id),           json::req("previous", &R::previous),
                      json::req("next", &R::next),       json::req("sha256", &R::sha256),
                      json::req("config", &R::config),   json::req("deadline_unix", &R::deadline_unix),
                      json::req("phase", &R::phase),     json::opt("restore", &R::restore),
                      json::opt("what", &R::what)};
  }
  // Members in declared order; "restore" and "what" left out when absent.
  json::OrderedJson to_record() const;
};

// The capture program to start: agent-worker.json's "program" when it is a text (as it stands,
// even empty), else `default_program`. Never fails.
std::filesystem::path read_worker_choice(const std::filesystem::path& station_dir,
                                         const std::filesystem::path& default_program);

// Writes agent-worker.json.
Result<void> write_worker_choice(const std::filesystem::path& station_dir, const std::filesystem::path& program);

// The files program named by agent-files.json, when that names an existing entry that is not a
// folder (links followed); none otherwise.
std::optional<std::filesystem::path> read_files_choice(const std::filesystem::path& station_dir);

// What a look at upgrade.json found to do.
struct SwitchCheck {
  // To record: "switch_rolled_back_by_agent" once the rollback is complete; when the first try
  // of a switch's rollback falls short, "switch_rollback_failed" for that try (a later try that
  // falls short again is not reported).
  std::optional<PendingEvent> event;
  // "previous" has just become the capture program again: a run of the program switched to ends.
  // Said once per switch, however often a rollback is tried.
  bool previous_chosen = false;
};

// Rolls back a pending switch whose deadline has passed (now_unix > deadline_unix) unless it is
// the agent's own: puts the saved configuration back, makes "previous" the capture program
// again and, only when both are done, marks upgrade.json "rolled_back". A step that fails leaves
// the switch pending, so the next check tries the rollback again.
SwitchCheck check_switch_deadline(const std::filesystem::path& station_dir, double now_unix);

// Replaces `target` with a copy of `source`: written to a file beside the target, flushed and
// renamed over it. A copy that fails leaves the target as it was and no file behind.
Result<void> copy_over(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tarvek::station
