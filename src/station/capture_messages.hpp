// What the agent does with each message of the capture program, and the small pieces around
// it: its own replies to hub commands, the forwarding of recorded events to the hub, and the
// recording of the events it made itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "src/agent/outbound.hpp"
#include "src/station/loop_state.hpp"
#include "tarvek-link/src/wire/records.hpp"
#include "tarvek-station/src/station/journal/journal.hpp"

namespace tarvek::station {

// The run a message belongs to.
struct CaptureRun {
  std::filesystem::path station_dir;
  std::string agent_program;     // the agent executable as text, empty when unknown
  std::filesystem::path worker;  // the capture program in use
  std::uint32_t worker_pid = 0;
  std::uint32_t restarts = 0;
};

// Handles one value the capture program printed. `journal` is present while the agent keeps
// the journal. Never fails: what goes wrong becomes an event or is dropped.
//  - reply: ends the waits for its id; a "station.state" answer gets "agent" (and "uploads");
//    a forwarded command's reply is stored in the ledger when it reads as a Reply; the reply
//    goes to its "client" when that is a text.
//  - event: recorded (the journal's listener sends it on), or passed on unchanged when the
//    capture program keeps the journal itself.
//  - state: idle time, last state and current work taken; published with "agent" (and
//    "uploads").
//  - restart request, files program choice, capture program switch.
void handle_capture_message(const json::Json& message, LoopState& state, Journal* journal,
                            const agent::OutboundSender& outbound, const CaptureRun& run);

// Answers a command for the agent itself: queued as a Reply when the command names a client,
// else nothing.
void send_reply(const agent::OutboundSender& outbound, const link::Command& command, link::Status status,
                json::Json result, std::optional<std::string> error);
// The same with the reply's status, result and error.
void send_reply(const agent::OutboundSender& outbound, const link::Command& command, link::Reply reply);

// Sends one recorded event to the hub.
void forward_event(const agent::OutboundSender& outbound, const link::Event& event);
void forward_event(const agent::OutboundSender& outbound, link::Event&& event);
// The journal's listener that forwards every recorded event through its own share of the queue.
EventListener event_forwarder(agent::OutboundSender outbound);

// Records the pending events, in order and without id, and empties the list; without a journal
// the list is kept.
void flush_pending_events(Journal* journal, std::vector<PendingEvent>& pending);

// Removes every awaited stop of that id.
void remove_stop_deadline(std::vector<StopDeadline>& stop_deadlines, const std::string& id);

}  // namespace tarvek::station
