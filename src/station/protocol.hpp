// The line protocols of the two child programs: the capture program, which drives the
// station's devices, and the files program, which uploads and tidies files.
//
// Each message is one JSON object on one line, written compactly (generic objects with their
// keys in ascending order) and ended by LF. A message's kind is the one member that names it;
// members nobody reads are ignored, and values that are not objects are ignored. Closing a
// child's standard input is the request to end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "tarvek-link/src/wire/records.hpp"

namespace tarvek::station {

// ------------------------------------------------------------------ command lines

// The configuration path as the children receive it: absolute, as text.
std::string config_text(const std::filesystem::path& config_path);

// "worker", "--config", config, "--agent", the agent executable, "--journal", "agent",
// "--files", "agent": the agent offers to keep the journal and run the files program.
std::vector<std::string> capture_arguments(std::string_view config_text, std::string_view agent_program);
// "files", "--config", config.
std::vector<std::string> files_arguments(std::string_view config_text);

// ------------------------------------------------------------------ writing

// The agent's end of a child's standard input.
class ChildInput {
 public:
  virtual ~ChildInput() = default;
  virtual bool is_open() const = 0;
  // Writes all the bytes; false when that failed.
  virtual bool write(std::string_view bytes) = 0;
  // Closes it for good; the child sees the end of its input.
  virtual void close() = 0;
};

// The line of one message: compact JSON and LF.
std::string message_line(const json::Json& message);

// Writes one message while the input is open. A failed write closes the input, so that no
// later message reaches that child. True when the message was written.
bool send_message(ChildInput& input, const json::Json& message);

// Messages to the capture program.
json::Json link_message(const json::Json& link_status);                    // {"link": status}
json::Json event_message(const std::string& kind, const json::Json& detail);  // {"event": {"detail", "kind"}}
json::Json command_message(const link::Command& command);                  // {"command": command}
// Message to the files program: {"busy": work}, null when the capture program reports none.
json::Json busy_message(const std::optional<std::string>& work_busy);

// ------------------------------------------------------------------ reading

// What the first value of a run says: whether the agent keeps the journal and runs the files
// program, and whether the value was the hello (an object with a "hello" member) and so is used
// up. Any other first value is an ordinary message.
struct Hello {
  bool keeps_journal = false;
  bool runs_files_program = false;
  bool consumed = false;
  bool operator==(const Hello&) const = default;
};
// `first` is none when no value came in time.
Hello read_hello(const std::optional<json::Json>& first);

enum class CaptureMessageKind { Reply, Event, State, RestartRequest, FilesProgram, Switch, Ignored };
// The first rule that matches decides: a "reply" member, an "event" member, a "state" member,
// "restart_service" true, "files_program" a text, "switch" an object with a text "program".
CaptureMessageKind recognise_capture_message(const json::Json& value);

struct FilesMessage {
  enum class Kind { Event, Uploads, AgainIn, Ignored } kind = Kind::Ignored;
  std::uint64_t again_in = 0;  // seconds, for AgainIn
  bool operator==(const FilesMessage&) const = default;
};
// An "event" member, an "uploads" member, or an "again_in" that is a non-negative integer.
FilesMessage recognise_files_message(const json::Json& value);

// The members of an event that a child printed: "id" when it is a text, "kind" when it is a
// text (else `default_kind`), "detail" (null when absent).
struct ChildEvent {
  std::optional<std::string> id;
  std::string kind;
  json::Json detail;
  bool operator==(const ChildEvent&) const = default;
};
ChildEvent read_child_event(const json::Json& event, std::string_view default_kind);

// The member of an object, or none when the value is not an object or lacks it.
const json::Json* find_member(const json::Json& value, const char* key);

inline constexpr std::string_view CAPTURE_NOTE = "capture_note";
inline constexpr std::string_view FILES_NOTE = "files_note";

}  // namespace tarvek::station
