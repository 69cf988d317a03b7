/*
 * Converts commands, replies, events and their status between C++ structs and JSON. Reading hands
 * the text or generic value to the shared JSON templates, and the Status reader at the end
 * supplies the one rule they can't derive from a field list. Writing goes member by member, into a
 * sorted object for the link or an insertion-ordered one for the journal. Both directions rest on
 * one table of status names, whose positions are the enum's values.
 */
#include "tarvek-link/src/wire/records.hpp"

#include <array>
#include <cmath>
#include <vector>

namespace tarvek::link {

namespace {

// The order must be that of enum Status: status_name indexes with the enum value and the reader
// casts a position back. "busy" stands at index 3, which is Status::Busy, so a new status goes
// into both lists at the same place.
constexpr std::array<std::string_view, 7> STATUS_NAMES = {"done",     "failed",      "running", "busy",
                                                          "rejected", "interrupted", "offline"};

// The name helpers used by the reader take a vector, so the table is copied into one on the first
// call and kept for the life of the program.
const std::vector<std::string_view>& status_names() {
  static const std::vector<std::string_view> names(STATUS_NAMES.begin(), STATUS_NAMES.end());
  return names;
}

// JSON has no number for NaN or infinity, so those become null and the member itself stays in the
// record.
json::Json time_value(double t) { return std::isfinite(t) ? json::Json(t) : json::Json(nullptr); }

}  // namespace

// The index is not checked, so the value must be one of the declared enumerators.
std::string_view status_name(Status s) { return STATUS_NAMES[static_cast<std::size_t>(s)]; }

Result<Status> status_from_generic(const json::Json& v) { return json::from_value<Status>(v); }
Result<Status> status_from_text(std::string_view text) { return json::from_text<Status>(text); }

// ---------------------------------------------------------------------------------------------

Result<Command> Command::from_text(std::string_view text) { return json::from_text<Command>(text); }
Result<Command> Command::from_generic(const json::Json& v) { return json::from_value<Command>(v); }

// With id "7", op "ping" and nothing else set, the text is {"args":null,"id":"7","op":"ping"}.
json::Json Command::to_generic() const {
  json::Json o = json::Json::object();
  o["id"] = id;
  o["op"] = op;
  o["args"] = args;
  if (client) o["client"] = *client;
  return o;
}

// ---------------------------------------------------------------------------------------------

Result<Reply> Reply::from_text(std::string_view text) { return json::from_text<Reply>(text); }
Result<Reply> Reply::from_generic(const json::Json& v) { return json::from_value<Reply>(v); }

json::Json Reply::to_generic() const {
  json::Json o = json::Json::object();
  o["id"] = id;
  o["status"] = status_name(status);
  // A result that is null and one that was never set give the same output, and both stand for an
  // operation that returned nothing.
  if (!result.is_null()) o["result"] = result;
  if (error) o["error"] = *error;
  return o;
}

// The order of the assignments is the order of the written line, so it has to follow the declared
// fields. Objects inside the result come from a sorted value and keep their ascending keys.
json::OrderedJson Reply::to_record() const {
  json::OrderedJson o = json::OrderedJson::object();
  o["id"] = id;
  o["status"] = status_name(status);
  if (!result.is_null()) o["result"] = json::OrderedJson(result);
  if (error) o["error"] = *error;
  return o;
}

std::string Reply::to_record_text() const { return json::to_compact(to_record()); }

// ---------------------------------------------------------------------------------------------

Result<Event> Event::from_text(std::string_view text) { return json::from_text<Event>(text); }
Result<Event> Event::from_generic(const json::Json& v) { return json::from_value<Event>(v); }

json::Json Event::to_generic() const {
  json::Json o = json::Json::object();
  o["seq"] = seq;
  o["t"] = time_value(t);
  if (id) o["id"] = *id;
  o["kind"] = kind;
  if (!detail.is_null()) o["detail"] = detail;
  return o;
}

// An event with seq 4, t 2.5 and kind "start" gives {"seq":4,"t":2.5,"kind":"start"}; moving an
// assignment would change the journal's line.
json::OrderedJson Event::to_record() const {
  json::OrderedJson o = json::OrderedJson::object();
  o["seq"] = seq;
  o["t"] = json::OrderedJson(time_value(t));
  if (id) o["id"] = *id;
  o["kind"] = kind;
  if (!detail.is_null()) o["detail"] = json::OrderedJson(detail);
  return o;
}

std::string Event::to_record_text() const { return json::to_compact(to_record()); }

}  // namespace tarvek::link

namespace tarvek::json {

// A status is a unit variant: its name as a string, or an object whose one key is the name and
// whose value is null.
Result<link::Status> Reader<link::Status>::read(const Ctx& c, const Node& n) {
  const auto& names = link::status_names();
  // A scalar that is itself malformed is reported as such before its type is judged. For an object
  // that report waits, so that a fault in the members already read comes first.
  if (n.broken && n.is_scalar()) return fail(broken_error(c, n));
  if (n.kind == Node::Kind::String) {
    TRY(std::size_t k, read_variant_name(c, n, "Status", names));
    return static_cast<link::Status>(k);
  }
  if (n.kind != Node::Kind::Object) return fail(invalid_type(c, n, "string or map"));
  // An empty object and one with two names are both refused, since neither picks exactly one
  // status.
  if (n.members.size() != 1) {
    if (n.broken) return fail(broken_error(c, n));
    return fail(invalid_value(c, n, "map with a single key"));
  }
  const Member& m = n.members.front();
  std::size_t k = 0;
  while (k < names.size() && names[k] != m.key) ++k;
  // The search ran through the whole table without a match; names are compared exactly, so "Done"
  // is unknown.
  if (k == names.size())
    return fail(value_error(c, "unknown variant `" + m.key + "`, expected " + name_list(names), m.key_end));
  if (m.value.broken && m.value.is_scalar()) return fail(broken_error(c, m.value));
  if (m.value.kind != Node::Kind::Null) return fail(invalid_type(c, m.value, "unit variant"));
  // The one member was fine but the object around it was not completed properly; without this
  // check such text would still yield a status.
  if (n.broken) return fail(broken_error(c, n));
  return static_cast<link::Status>(k);
}

}  // namespace tarvek::json
