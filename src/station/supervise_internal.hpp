// The rules of a running capture program's passes, apart from the program, its pipes, the
// command queue, the ledger and the clock: what a command gets once the gate has let it by, how
// far its line got, whether a pass forwards a command or runs its checks, and which reason ends
// the run. run_pass and route_command gather what these look at, pass the time in, and carry
// out what they give back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "src/agent/command_gate.hpp"
#include "src/station/loop_state.hpp"

namespace tarvek::station {

// ---- One command taken in a run ----

// What the agent does with a command after the gate. The gate runs only while the agent keeps
// the journal (`verdict` none otherwise): without it every command is relayed as it is.
struct CommandRoute {
  bool relay = false;      // send it to the capture program; false: the gate's reply answers it
  bool in_flight = false;  // keep it in flight until the program answers it
  std::optional<Instant> stop_deadline;  // a "stop": the instant by which its answer must come
  bool state_request = false;            // a "station.state": the answer gets the agent's members
};
CommandRoute route_for(std::string_view op, std::optional<agent::GateVerdict> verdict, Instant now,
                       std::chrono::milliseconds stop_answer_timeout);

// How far a relayed command's line got, from the send's outcome and the input's positions.
enum class Delivery {
  Written,       // all of it is in the program's input
  Waiting,       // some of it waits for room: done with once the input has taken it
  NotReachable,  // the input is closed or the write failed
};
Delivery delivery(bool sent, std::uint64_t written, std::uint64_t handed);

// Who hears "capture program not reachable" for a command whose line did not arrive. While the
// agent keeps the journal only a command still in flight does, so that none is answered twice.
enum class NotReachableAnswer {
  None,           // it has been answered already
  StoreAndReply,  // stored in the ledger, then replied
  Reply,          // replied only (the agent keeps no journal)
};
NotReachableAnswer not_reachable_answer(bool keeps_journal, bool was_in_flight);

// ---- What a pass does ----

// Until the checks of a pass are due, a waiting command goes first. Once they are due (a pass
// wait since they last ran), only the commands waiting at that moment do, counted down in
// `burst_left`: a feed that keeps the queue full cannot put the checks (a stop among them) off
// for good.
struct PassChoice {
  bool forward = false;                   // take one command and route it; the checks wait
  std::optional<std::size_t> burst_left;  // the run's new count
};
// `waiting`: the commands queued now, the held ones included.
PassChoice choose_pass(Instant now, Instant last_checks, std::optional<std::size_t> burst_left, std::size_t waiting,
                       std::chrono::milliseconds pass_wait);

// ---- The stop checks of a pass ----
// They come after the idle rule (idle_long_enough) and the link relay of a pass with no command.

struct StopFacts {
  bool stop_requested = false;
  bool restart_requested = false;
  std::span<const StopDeadline> stop_deadlines;
  Instant last_switch_check;
};
// What the last two checks need from files and the program, asked for only when the checks
// before them let the run go on.
struct StopProbes {
  std::function<bool()> switch_rolled_back;  // runs the switch check: true when it rolled back
  std::function<bool()> ended;               // it has ended, or its state cannot be read
};
// First match wins: the stop flag, a restart request, a "stop" whose answer is due by now, a
// switch check (more than `switch_check` after the last one) that rolled the switch back, the
// program's end. None: the run goes on.
std::optional<std::string_view> reason_to_end(Instant now, const StopFacts& facts, std::chrono::milliseconds switch_check,
                                              const StopProbes& probes);

}  // namespace tarvek::station
