#include "src/station/capture_messages.hpp"

#include <algorithm>
#include <utility>

#include "platform/json_file.hpp"
#include "common/text.hpp"
#include "src/station/program_choice.hpp"
#include "src/station/protocol.hpp"
#include "src/agent/reply_size.hpp"
#include "src/station/snapshots.hpp"

namespace tarvek::station {

namespace {

// Null marks success, so the "error" member is present in the event either way.
json::Json error_or_null(const Result<void>& r) {
  return r ? json::Json(nullptr) : json::Json(error_chain_text(r.error()));
}

void handle_reply(const json::Json& wrapper, LoopState& state, Journal* journal,
                  const agent::OutboundSender& outbound, const CaptureRun& run) {
  const json::Json* inner = find_member(wrapper, "reply");
  json::Json value = inner ? *inner : json::Json(nullptr);
  std::string id;
  if (const json::Json* i = find_member(value, "id"); i && i->is_string()) id = i->get<std::string>();

  remove_stop_deadline(state.stop_deadlines, id);
  if (state.state_requests.erase(id) > 0) {
    if (json::Json* result = value.is_object() && value.contains("result") ? &value["result"] : nullptr;
        result && result->is_object()) {
      (*result)["agent"] = build_agent_status(run.agent_program, run.worker, run.worker_pid, run.restarts);
      if (state.runs_files_program) (*result)["uploads"] = state.uploads.copy();
    }
  }
  const json::Json* client = find_member(wrapper, "client");
  // An answer the link cannot carry is answered, and kept, as a failed one that says why.
  agent::fit_reply(value, client && client->is_string() ? client->get_ref<const std::string&>() : std::string_view());
  const auto flight = state.in_flight.find(id);
  const bool was_in_flight = flight != state.in_flight.end();
  const std::optional<std::string> op = was_in_flight ? std::optional<std::string>(flight->second.op) : std::nullopt;
  if (was_in_flight) state.in_flight.erase(flight);
  if (journal && was_in_flight && value.is_object()) {
    // A reply that is not a valid record still reaches its client, but is not kept.
    if (auto reply = link::Reply::from_generic(value)) {
      // One the ledger cannot keep is answered, and kept, as a failed one that says why.
      if (fit_reply_for_ledger(op, *reply)) value = reply->to_generic();
      if (auto stored = finish_command(*journal, *reply); !stored) {
        record_event(*journal, id, "ledger_write_failed", json::Json{{"error", error_chain_text(stored.error())}});
      }
    }
  }
  if (client && client->is_string()) {
    outbound.send(agent::Outbound::reply(client->get<std::string>(), std::move(value)));
  }
}

void handle_event(const json::Json& event, Journal* journal, const agent::OutboundSender& outbound) {
  if (!journal) {
    outbound.send(agent::Outbound::event(event));  // the capture program keeps the journal itself
    return;
  }
  ChildEvent e = read_child_event(event, CAPTURE_NOTE);
  record_event(*journal, std::move(e.id), std::move(e.kind), std::move(e.detail));
}

void handle_state(const json::Json& received, LoopState& state, const agent::OutboundSender& outbound,
                  const CaptureRun& run) {
  // A document that is neither an object nor null cannot carry the agent's members.
  if (!received.is_object() && !received.is_null()) return;
  const json::Json* idle = find_member(received, "idle_seconds");
  // Idle time that is missing or not a non-negative integer is stored as 0, so an earlier, larger
  // value does not linger.
  state.idle_seconds.store(idle ? json::as_non_negative_integer(*idle).value_or(0) : 0);
  // Kept as received: "agent" and "uploads" are added only to the published copy below.
  state.last_state.replace(received);

  // A null state is published as an object too, because the members below need one to go into.
  json::Json doc = received.is_null() ? json::Json::object() : received;
  doc["agent"] = build_agent_status(run.agent_program, run.worker, run.worker_pid, run.restarts);
  const json::Json* busy = find_member(received, "work_busy");
  // A state without a text here clears the current work instead of keeping the last one.
  state.work_busy.replace(busy && busy->is_string() ? std::optional<std::string>(busy->get<std::string>())
                                                     : std::nullopt);
  if (state.runs_files_program) doc["uploads"] = state.uploads.copy();
  outbound.send(agent::Outbound::state(std::move(doc)));
}

void handle_files_program(const std::string& program, LoopState& state, Journal* journal, const CaptureRun& run) {
  Result<void> written =
      write_json_atomic(run.station_dir / FILES_CHOICE_FILE, ProgramChoice{std::filesystem::path(program)}.to_json());
  if (journal) {
    record_event(*journal, std::nullopt, "files_program_chosen",
                 json::Json{{"error", error_or_null(written)}, {"program", program}});
  }
  // Handed on only once the choice is on disk, so that a failed write does not put a program into
  // use that the file does not name.
  if (written) state.pending_files_program.replace(std::filesystem::path(program));
}

void handle_switch(const std::string& program, LoopState& state, const CaptureRun& run) {
  Result<void> written = write_worker_choice(run.station_dir, std::filesystem::path(program));
  // Queued rather than recorded, as this handler is given no journal. A failed write leaves the
  // event as well and shows in its "error".
  state.pending_events.push_back(
      {"switch_started_by_agent",
       json::Json{{"error", error_or_null(written)}, {"from", path_text(run.worker)}, {"to", program}}});
}

}  // namespace

void handle_capture_message(const json::Json& message, LoopState& state, Journal* journal,
                            const agent::OutboundSender& outbound, const CaptureRun& run) {
  // The at and get calls below throw on a missing or wrongly typed member, so they rely on
  // recognise_capture_message returning a kind only when the message has the matching shape.
  switch (recognise_capture_message(message)) {
    case CaptureMessageKind::Reply:
      handle_reply(message.at("reply"), state, journal, outbound, run);
      break;
    case CaptureMessageKind::Event:
      handle_event(message.at("event"), journal, outbound);
      break;
    case CaptureMessageKind::State:
      handle_state(message.at("state"), state, outbound, run);
      break;
    case CaptureMessageKind::RestartRequest:
      // Only raises the flag; the run is not ended from here.
      state.restart_requested.store(true);
      break;
    case CaptureMessageKind::FilesProgram:
      handle_files_program(message.at("files_program").get<std::string>(), state, journal, run);
      break;
    case CaptureMessageKind::Switch:
      handle_switch(message.at("switch").at("program").get<std::string>(), state, run);
      break;
    case CaptureMessageKind::Ignored:
      break;
  }
}

void send_reply(const agent::OutboundSender& outbound, const link::Command& command, link::Status status,
                json::Json result, std::optional<std::string> error) {
  if (!command.client) return;
  link::Reply reply;
  reply.id = command.id;
  reply.status = status;
  reply.result = std::move(result);
  reply.error = std::move(error);
  json::Json value = reply.to_generic();
  agent::fit_reply(value, *command.client);
  outbound.send(agent::Outbound::reply(*command.client, std::move(value)));
}

void send_reply(const agent::OutboundSender& outbound, const link::Command& command, link::Reply reply) {
  send_reply(outbound, command, reply.status, std::move(reply.result), std::move(reply.error));
}

void forward_event(const agent::OutboundSender& outbound, const link::Event& event) {
  outbound.send(agent::Outbound::event(event.to_generic()));
}

void forward_event(const agent::OutboundSender& outbound, link::Event&& event) {
  // The event is taken over into a local that dies on return. Being a const lvalue, it selects the
  // overload for const references, so this is no recursion.
  const link::Event consumed = std::move(event);
  forward_event(outbound, consumed);
}

EventListener event_forwarder(agent::OutboundSender outbound) {
  return [outbound = std::move(outbound)](const link::Event& event) { forward_event(outbound, event); };
}

void flush_pending_events(Journal* journal, std::vector<PendingEvent>& pending) {
  if (!journal) return;
  for (auto& e : pending) record_event(*journal, std::nullopt, std::move(e.kind), std::move(e.detail));
  pending.clear();
}

void remove_stop_deadline(std::vector<StopDeadline>& stop_deadlines, const std::string& id) {
  std::erase_if(stop_deadlines, [&](const StopDeadline& d) { return d.id == id; });
}

}  // namespace tarvek::station
