// The gate every hub command passes in both roles before the role acts on it: the id and op
// checks, the "station.events" page, and the ledger's answer for an id it already knows. Plain
// code over the command and the journal; the roles send what it decides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "tarvek-link/src/wire/records.hpp"
#include "tarvek-station/src/station/journal/journal.hpp"

namespace tarvek::agent {

// 1 to 64 bytes, each "a" to "z", "." or "_".
bool is_valid_op(std::string_view op);
// The reason a command is refused before it reaches the ledger, if any; the id is checked first.
std::optional<std::string> command_refusal(const link::Command& command);

inline constexpr std::uint64_t DEFAULT_EVENTS_LIMIT = 500;
inline constexpr std::uint64_t MAX_EVENTS_LIMIT = 2000;
struct EventsPage {
  std::uint64_t after = 0;
  std::uint64_t limit = DEFAULT_EVENTS_LIMIT;
};
// "after" and "limit" of "station.events": non-negative integers only, anything else counts as
// absent; the limit 1 to 2000.
EventsPage events_page(const json::Json& args);

// Where the roles' gates differ.
struct GateRules {
  // The station answers "station.events" at the gate, outside the ledger, so one id asked twice is
  // answered twice from the journal as it stands; the node passes it through the ledger and runs
  // it on a command thread like any other op, so a repeated id gets the stored reply.
  bool events_at_gate = false;
  // The key of the journal's last seq in the "station.events" result: the station's hub reads
  // "last", the node's reads "last_seq".
  std::string_view events_last_key;
};
inline constexpr GateRules STATION_GATE{true, "last"};
inline constexpr GateRules NODE_GATE{false, "last_seq"};

// The "station.events" result, {"events": [...], last_key: the last seq}, cut to what a reply to
// the command's client can carry; the journal's error, or one that says the first event cannot fit.
Result<json::Json> events_result(station::Journal& journal, const link::Command& command,
                                 std::string_view last_key);
// The reply to "station.events" answered at the gate: "done" with that result, or "failed" with
// the error's chain.
link::Reply events_reply(station::Journal& journal, const link::Command& command, std::string_view last_key);

// What the gate decided for one command.
enum class GateVerdict {
  Refused,     // "rejected": a bad id or op; nothing journaled, the ledger untouched
  Events,      // the "station.events" answer, "done" or "failed"
  Known,       // an id the ledger knows: its stored reply, or "running" while its first run lasts
  NotStarted,  // the ledger failed: "failed", "not started: " and its error
  New,         // a new id, now in the ledger: the role runs the command and stores its reply
};
struct GateDecision {
  GateVerdict verdict = GateVerdict::New;
  link::Reply reply;  // the answer to send, for every verdict but New
};

// The checks and, where `rules` answer it here, "station.events": a decision when the command
// goes no further, none when it may reach the ledger.
std::optional<GateDecision> check_command(station::Journal& journal, const link::Command& command,
                                          const GateRules& rules);
// The ledger's look-up: a known id's reply, a ledger that fails, or New (the id now registered).
GateDecision enter_ledger(station::Journal& journal, const link::Command& command);
// Both in turn.
GateDecision gate_command(station::Journal& journal, const link::Command& command, const GateRules& rules);

}  // namespace tarvek::agent
