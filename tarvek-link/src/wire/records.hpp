// The records that travel between the hub, the agent and its child programs, and that the
// journal keeps: Command, Reply (with its Status) and Event.
//
// Two written forms:
//  - to_generic(): a generic JSON object (keys ascending once written as text); everything
//    published on the link and every record inside another generic document.
//  - to_record(), to_record_text(): members in declared order, compact; the journal's lines.
// Absent optional members are left out of both, except a command's "args" (written as null).
//
// Reading uses one set of declarations from JSON text (keys in file order, a key given twice
// refused, errors with line and column) and from a generic value (keys ascending, no positions);
// unknown keys are refused, and each record also reads from its array form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"

namespace tarvek::link {

enum class Status { Done, Failed, Running, Busy, Rejected, Interrupted, Offline };

// "done", "failed", "running", "busy", "rejected", "interrupted", "offline".
std::string_view status_name(Status s);
// A JSON string with one of the names, or an object {"<name>": null}.
Result<Status> status_from_generic(const json::Json& v);
Result<Status> status_from_text(std::string_view text);

struct Command {
  std::string id;
  std::string op;
  json::Json args;  // null when absent
  std::optional<std::string> client;

  static constexpr std::string_view record_name = "struct Command";
  static auto record_fields() {
    using R = Command;
    return std::tuple{json::req("id", &R::id), json::req("op", &R::op), json::def("args", &R::args),
                      json::def("client", &R::client)};
  }

  // A message payload: exactly one JSON value, with only whitespace around it.
  static Result<Command> from_text(std::string_view text);
  static Result<Command> from_generic(const json::Json& v);
  json::Json to_generic() const;

  bool operator==(const Command&) const = default;
};

struct Reply {
  std::string id;
  Status status = Status::Done;
  json::Json result;  // null when the operation returned nothing
  std::optional<std::string> error;

  static constexpr std::string_view record_name = "struct Reply";
  static auto record_fields() {
    using R = Reply;
    return std::tuple{json::req("id", &R::id), json::req("status", &R::status), json::def("result", &R::result),
                      json::def("error", &R::error)};
  }

  static Result<Reply> from_text(std::string_view text);
  static Result<Reply> from_generic(const json::Json& v);
  json::Json to_generic() const;
  json::OrderedJson to_record() const;
  std::string to_record_text() const;

  bool operator==(const Reply&) const = default;
};

struct Event {
  std::uint64_t seq = 0;
  double t = 0;  // Unix seconds; a value that is not finite is written as null
  std::optional<std::string> id;
  std::string kind;
  json::Json detail;  // null when absent

  static constexpr std::string_view record_name = "struct Event";
  static auto record_fields() {
    using R = Event;
    return std::tuple{json::req("seq", &R::seq), json::req("t", &R::t), json::def("id", &R::id),
                      json::req("kind", &R::kind), json::def("detail", &R::detail)};
  }

  static Result<Event> from_text(std::string_view text);
  static Result<Event> from_generic(const json::Json& v);
  json::Json to_generic() const;
  json::OrderedJson to_record() const;
  std::string to_record_text() const;

  bool operator==(const Event&) const = default;
};

}  // namespace tarvek::link

namespace tarvek::json {

template <>
struct Reader<link::Status> {
  static Result<link::Status> read(const Ctx& c, const Node& n);
};

}  // namespace tarvek::json
