/*
 * Builds the command lines and JSON lines for the child programs and sorts the values they print.
 * Outgoing values come from the message builders and leave through send_message, one line each.
 * Incoming values are sorted by read_hello, for the first of a run, or by the recognise functions,
 * and read_child_event takes an event apart. No state is kept here, and a member of the wrong type
 * is passed over without an error.
 */
#include "src/station/protocol.hpp"

#include <system_error>

#include "common/text.hpp"

namespace tarvek::station {

// The pointer leads into `value` and is valid only while that lives unchanged. A member that is
// present but null still gives a pointer, so {"reply": null} counts as having a "reply".
const json::Json* find_member(const json::Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string config_text(const std::filesystem::path& config_path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(config_path, ec);
  return path_text(ec ? config_path : absolute);
}

std::vector<std::string> capture_arguments(std::string_view config_text, std::string_view agent_program) {
  return {"worker",  "--config", std::string(config_text), "--agent", std::string(agent_program),
          "--journal", "agent",  "--files",                "agent"};
}

std::vector<std::string> files_arguments(std::string_view config_text) {
  return {"files", "--config", std::string(config_text)};
}

std::string message_line(const json::Json& message) { return json::to_compact(message) + "\n"; }

bool send_message(ChildInput& input, const json::Json& message) {
  if (!input.is_open()) return false;
  if (input.write(message_line(message))) return true;
  // The failed write may have left part of a line behind, and a later message would be joined to
  // it.
  input.close();
  return false;
}

json::Json link_message(const json::Json& link_status) { return json::Json{{"link", link_status}}; }

json::Json event_message(const std::string& kind, const json::Json& detail) {
  json::Json event = json::Json::object();
  event["detail"] = detail;
  event["kind"] = kind;
  return json::Json{{"event", std::move(event)}};
}

json::Json command_message(const link::Command& command) { return json::Json{{"command", command.to_generic()}}; }

json::Json busy_message(const std::optional<std::string>& work_busy) {
  return json::Json{{"busy", work_busy ? json::Json(*work_busy) : json::Json(nullptr)}};
}

Hello read_hello(const std::optional<json::Json>& first) {
  Hello h;
  if (!first) return h;
  const json::Json* hello = find_member(*first, "hello");
  if (!hello) return h;
  // Set before the members are looked at: {"hello": 1} is used up as well, with both duties left
  // off.
  h.consumed = true;
  const json::Json* journal = find_member(*hello, "journal");
  if (journal && journal->is_string() && journal->get_ref<const std::string&>() == "agent") {
    h.keeps_journal = true;
    // Read only once the journal is handed over, so {"hello": {"files": true}} alone does not make
    // the agent run the files program.
    const json::Json* files = find_member(*hello, "files");
    h.runs_files_program = files && files->is_boolean() && files->get<bool>();
  }
  return h;
}

// The order of the tests matters when a value has several of these members: {"state": {}, "reply":
// {}} is a Reply. The first three need only be present, while the later ones also check the type
// and fall through to the next test, so a false "restart_service" does not hide a valid "switch".
CaptureMessageKind recognise_capture_message(const json::Json& value) {
  if (!value.is_object()) return CaptureMessageKind::Ignored;
  if (find_member(value, "reply")) return CaptureMessageKind::Reply;
  if (find_member(value, "event")) return CaptureMessageKind::Event;
  if (find_member(value, "state")) return CaptureMessageKind::State;
  if (const json::Json* r = find_member(value, "restart_service"); r && r->is_boolean() && r->get<bool>())
    return CaptureMessageKind::RestartRequest;
  if (const json::Json* f = find_member(value, "files_program"); f && f->is_string())
    return CaptureMessageKind::FilesProgram;
  if (const json::Json* s = find_member(value, "switch")) {
    const json::Json* program = find_member(*s, "program");
    if (program && program->is_string()) return CaptureMessageKind::Switch;
  }
  return CaptureMessageKind::Ignored;
}

FilesMessage recognise_files_message(const json::Json& value) {
  if (!value.is_object()) return {};
  if (find_member(value, "event")) return {FilesMessage::Kind::Event};
  if (find_member(value, "uploads")) return {FilesMessage::Kind::Uploads};
  if (const json::Json* a = find_member(value, "again_in")) {
    // A negative, fractional or text "again_in" gives no number here and the message ends as
    // Ignored.
    if (auto n = json::as_non_negative_integer(*a)) return {FilesMessage::Kind::AgainIn, *n};
  }
  return {};
}

ChildEvent read_child_event(const json::Json& event, std::string_view default_kind) {
  // An `event` that is not an object yields no members at all, which leaves no id, the default
  // kind and a null detail.
  ChildEvent e;
  if (const json::Json* id = find_member(event, "id"); id && id->is_string()) e.id = id->get<std::string>();
  const json::Json* kind = find_member(event, "kind");
  e.kind = kind && kind->is_string() ? kind->get<std::string>() : std::string(default_kind);
  if (const json::Json* detail = find_member(event, "detail")) e.detail = *detail;
  return e;
}

}  // namespace tarvek::station
