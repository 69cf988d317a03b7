// The supervisor's state, and one running capture program: the passes that route hub commands
// to it, read its messages, relay the link state and look for a reason to end the run.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/blocking_queue.hpp"
#include "common/json.hpp"
#include "common/stop.hpp"
#include "src/station/link_status.hpp"
#include "src/agent/outbound.hpp"
#include "src/station/capture_messages.hpp"
#include "src/station/files_supervisor.hpp"
#include "src/station/loop_state.hpp"
#include "src/station/protocol.hpp"
#include "src/station/restart_wait.hpp"
#include "src/station/supervisor_params.hpp"
#include "src/station/timing.hpp"
#include "src/worker/input_queue.hpp"
#include "src/worker/worker.hpp"
#include "tarvek-link/src/wire/records.hpp"
#include "tarvek-station/src/station/journal/journal.hpp"

namespace tarvek::station {

// Why a run ends; the texts become the "why" of the run's events.
namespace stop_reason {
inline constexpr std::string_view SERVICE_STOP = "service_stop";
inline constexpr std::string_view SERVICE_RESTART = "service_restart";
inline constexpr std::string_view STOP_NOT_ANSWERED = "stop_not_answered";
inline constexpr std::string_view SWITCH_NOT_CONFIRMED = "switch_not_confirmed";
inline constexpr std::string_view ENDED = "ended";
inline constexpr std::string_view IDLE = "idle";
}  // namespace stop_reason

inline constexpr std::string_view NOT_REACHABLE_TEXT = "capture program not reachable";

// What the supervisor keeps for its whole call.
struct Supervisor {
  Supervisor(const SupervisorParams& params, const SupervisorTiming& timing, CommandReceiver& commands,
             LinkStatus& link_status, agent::OutboundSender outbound, StopFlag stop, StopReporter reporter);

  const SupervisorParams& params;
  const SupervisorTiming& timing;
  CommandReceiver& commands;
  LinkStatus& link_status;
  agent::OutboundSender outbound;
  StopFlag stop;
  StopReporter reporter;
  // Pulsed by the command queue and by the running capture program's output.
  std::shared_ptr<async::Wakeup> wakeup = std::make_shared<async::Wakeup>();

  LoopState state;
  FilesSupervisor files;
  std::optional<Journal> journal;  // while the capture program hands it to the agent
  std::uint32_t restarts = 0;      // ordinary restarts
  std::uint32_t restart_delay = 0;  // the last back-off, whole seconds
  bool asleep = false;
  double asleep_since = 0;
  std::deque<link::Command> wake_queue;  // held while asleep; the next run takes them first
  std::string agent_program;             // empty when unknown
  std::string config_text;
  // The outcome of the last stop of the axes; a hub "stop" during a restart wait is answered from it.
  PendingEvent last_axes_event;

  Journal* journal_ptr() { return journal ? &*journal : nullptr; }
  // Stops the axes, remembers the outcome and appends its event to the pending list.
  void stop_axes(const std::string& why);
};

// The agent's end of a capture program's standard input. A message that finds no room waits in
// the queue instead of holding up the loop; one that waits too long fails like a broken pipe.
class WorkerInput final : public ChildInput {
 public:
  WorkerInput(platform::Pipe& pipe, worker::InputQueue& queue) : pipe_(pipe), queue_(queue) {}
  bool is_open() const override { return pipe_.is_open(); }
  bool write(std::string_view bytes) override { return queue_.write(pipe_, bytes); }
  void close() override { queue_.close(pipe_); }

 private:
  platform::Pipe& pipe_;
  worker::InputQueue& queue_;
};

// A forwarded command whose line has not fully reached the capture program yet.
struct Unwritten {
  std::uint64_t end;  // the input position after its line
  link::Command command;
};

// One started capture program.
struct Run {
  worker::WorkerProcess worker;
  CaptureRun info;
  Instant started;
  json::Json link_sent;
  Instant last_switch_check;
  // When the checks of a pass last ran; once they are due again, how many of the commands
  // queued at that moment are still to be forwarded before they run.
  Instant last_checks;
  std::optional<std::size_t> burst_left;
  // What waits for room in the program's input, and the commands among it, oldest first.
  worker::InputQueue input;
  std::deque<Unwritten> unwritten;

  // Writes one message while its input is open (it may wait in `input`); a failed write closes
  // the input.
  bool send(const json::Json& message);
  bool ended();  // it has ended, or its state cannot be read
};

// Sends a command to the capture program, or answers it for the agent (refused, from the
// ledger, "station.events", not reachable).
void route_command(Supervisor& s, Run& run, const link::Command& command);

// Pushes on what waits in the capture program's input. A command whose line has reached the
// program is done with here; once the write has failed, every command still waiting is answered
// "capture program not reachable" (stored in the ledger too while the agent keeps it).
void push_input(Supervisor& s, Run& run);
// Closes the capture program's input for good (the request to end); the commands still waiting
// in it are answered as for a failed write.
void close_input(Supervisor& s, Run& run);

// What a wait for the capture program found.
enum class Awaited { Value, Command, Nothing };
// Waits until `deadline` for one value of the capture program and hands it to the message
// handler; ends early, without a value, when a hub command is waiting. Output that has ended is
// waited out (watching for the program's exit), never asked for in a loop.
Awaited await_capture_message(Supervisor& s, Run& run, Instant deadline);

// One pass; a stop reason when the run should end. A pass forwards one command, or waits
// briefly for a capture message and runs the checks. Once the checks have not run for a pass
// wait, the commands queued at that moment are forwarded and then the checks run, however
// many more arrive meanwhile.
std::optional<std::string> run_pass(Supervisor& s, Run& run);

}  // namespace tarvek::station
