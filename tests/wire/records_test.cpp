/*
 * Pins the JSON forms of commands, replies, events and statuses, both as written and as read. A
 * record can be read straight from text or from a generic value parsed earlier, and the two ways
 * differ in how they treat repeated keys, overlong arrays and error positions. Writing has two
 * forms as well: a generic value, whose keys come out sorted, and record text, which keeps the
 * declared order. The round trip test ties reading and writing together, so a change to one form
 * has to keep the other in step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tarvek-link/src/wire/records.hpp"

namespace tarvek::link {
namespace {

using json::Json;

// A success becomes the text "no error", so a case that should have been refused fails its
// comparison with a readable message instead of touching an error that is not there.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("no error") : error_chain_text(r.error());
}

// Errors of a record read from text end with the position at which reading stopped.
void expect_text_error(const std::string& actual, const std::string& expected) {
  // Only the start is compared, since the position that follows differs from case to case. substr
  // cuts at the end of a shorter text, so a short message fails the comparison instead of
  // throwing.
  EXPECT_EQ(actual.substr(0, expected.size()), expected) << actual;
  EXPECT_NE(actual.find(" at line "), std::string::npos) << actual;
}

Json generic(std::string_view text) {
  auto v = json::parse_generic(text);
  EXPECT_TRUE(v) << text;
  // The expectation above does not stop the test, so a failed parse falls back to a default value
  // instead of reading an empty result.
  return v ? *v : Json();
}

// The tail of the unknown field message lists the keys in declared order, which is also the order
// of the array form.
const std::string COMMAND_KEYS = "expected one of `id`, `op`, `args`, `client`";
const std::string STATUS_NAMES =
    "expected one of `done`, `failed`, `running`, `busy`, `rejected`, `interrupted`, `offline`";

// Args left out read as null, and a client that is missing or null reads as no client. The array
// form goes by position (id, op, args, client) and may stop after op, so ["a","b"] equals the
// object with those two keys.
TEST(WireRecords, CommandFromPayload) {
  struct Case {
    const char* name;
    std::string text;
    Command expected;
  } cases[] = {
      {"id and op only", R"({"id":"a","op":"b"})", {"a", "b", nullptr, std::nullopt}},
      {"null client", R"({"id":"a","op":"b","client":null})", {"a", "b", nullptr, std::nullopt}},
      {"everything", R"({"client":"c","args":{"x":[1,2]},"op":"mount.park","id":"a"})",
       {"a", "mount.park", generic(R"({"x":[1,2]})"), "c"}},
      {"line breaks around", "\r\n\t {\"id\":\"a\",\"op\":\"b\"}\n\n", {"a", "b", nullptr, std::nullopt}},
      {"array form", R"(["a","b"])", {"a", "b", nullptr, std::nullopt}},
      {"array form, all four", R"(["a","b",{"k":1},"c"])", {"a", "b", generic(R"({"k":1})"), "c"}},
      {"text with non-ASCII", R"({"id":"a","op":"b","args":"北天"})", {"a", "b", "北天", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Command::from_text(c.text);
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(*r, c.expected);
  }
}

// Reading from text is strict: an unknown key or a repeated one is refused, even when both values
// agree. If id and op are both missing, id is the one named. An array of one element is reported
// by its length, but a fifth element counts as trailing characters, because reading stops after
// the fourth.
TEST(WireRecords, CommandPayloadRefusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"extra key", R"({"id":"a","op":"b","x":1})", "unknown field `x`, " + COMMAND_KEYS},
      {"id twice with equal values", R"({"id":"a","op":"b","id":"a"})", "duplicate field `id`"},
      {"neither id nor op", R"({"args":1})", "missing field `id`"},
      {"no op", R"({"id":"a"})", "missing field `op`"},
      {"second value behind", R"({"id":"a","op":"b"} {})", "trailing characters"},
      {"a character behind", R"({"id":"a","op":"b"}x)", "trailing characters"},
      {"array too short", R"(["a"])", "invalid length 1, expected struct Command with 4 elements"},
      {"array too long", R"(["a","b",null,null,1])", "trailing characters"},
      {"id a number", R"({"id":5,"op":"b"})", "invalid type: integer `5`, expected a string"},
      {"client a number", R"({"id":"a","op":"b","client":1})", "invalid type: integer `1`, expected a string"},
      {"not a record", R"("a")", "invalid type: string \"a\", expected struct Command"},
      {"key in another case", R"({"ID":"a","op":"b"})", "unknown field `ID`, " + COMMAND_KEYS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_text_error(error_of(Command::from_text(c.text)), c.error);
  }
  // The byte ff cannot occur in UTF-8, so the text is refused even though its JSON structure is
  // complete. Empty text is refused as well.
  EXPECT_FALSE(Command::from_text("{\"id\":\"a\xff\",\"op\":\"b\"}"));
  EXPECT_FALSE(Command::from_text(""));
}

TEST(WireRecords, CommandFromGenericValue) {
  // A repeated key in text that was read into a generic value first keeps its last value.
  auto r = Command::from_generic(generic(R"({"id":"a","op":"b","id":"z"})"));
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->id, "z");
  // Both faults are present here, a missing id and an unknown key, and the unknown key is the one
  // reported. The comparison is exact because a generic value carries no position.
  EXPECT_EQ(error_of(Command::from_generic(generic(R"({"op":"b","x":1})"))), "unknown field `x`, " + COMMAND_KEYS);
  EXPECT_EQ(error_of(Command::from_generic(generic(R"({"op":"b"})"))), "missing field `id`");
  // The same five elements read from text give "trailing characters"; here the array is complete,
  // so its length can be named.
  EXPECT_EQ(error_of(Command::from_generic(generic(R"(["a","b",null,null,1])"))),
            "invalid length 5, expected fewer elements in array");
}

// Sorting reaches nested objects too: args given as z, a come out as a, z. A command without args
// still writes them as null but leaves out a missing client, while a reply or event drops a null
// result or detail. An empty object or empty error text is a value of its own and stays. A time
// that is not finite comes out as null.
TEST(WireRecords, GenericFormsListKeysAscending) {
  struct Case {
    const char* name;
    Json value;
    std::string text;
  } cases[] = {
      {"command without args and client", Command{"a", "b", nullptr, std::nullopt}.to_generic(),
       R"({"args":null,"id":"a","op":"b"})"},
      {"command with everything", Command{"a", "b", generic(R"({"z":1,"a":2})"), "c"}.to_generic(),
       R"({"args":{"a":2,"z":1},"client":"c","id":"a","op":"b"})"},
      {"reply without result and error", Reply{"a", Status::Done, nullptr, std::nullopt}.to_generic(),
       R"({"id":"a","status":"done"})"},
      {"reply with an empty error", Reply{"a", Status::Failed, nullptr, ""}.to_generic(),
       R"({"error":"","id":"a","status":"failed"})"},
      {"reply with everything", Reply{"a", Status::Done, generic("[1]"), "e"}.to_generic(),
       R"({"error":"e","id":"a","result":[1],"status":"done"})"},
      {"event with everything", Event{7, 1700000000.25, "c", "worker_ended", generic(R"({"code":1})")}.to_generic(),
       R"({"detail":{"code":1},"id":"c","kind":"worker_ended","seq":7,"t":1700000000.25})"},
      {"event with empty detail", Event{1, 2.0, std::nullopt, "started", Json::object()}.to_generic(),
       R"({"detail":{},"kind":"started","seq":1,"t":2.0})"},
      {"event with null detail", Event{1, 2.0, std::nullopt, "started", nullptr}.to_generic(),
       R"({"kind":"started","seq":1,"t":2.0})"},
      {"event time not finite", Event{1, std::numeric_limits<double>::infinity(), std::nullopt, "k", nullptr}.to_generic(),
       R"({"kind":"k","seq":1,"t":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_compact(c.value), c.text);
  }
}

// The fixed order covers the record's own keys only; inside detail the keys are still sorted. The
// first seq is 2^64 - 1, the largest a u64 can hold, and must come out digit for digit. A byte
// that is not UTF-8 is replaced by U+FFFD, written EF BF BD, so one bad byte in an error does not
// cost the whole reply.
TEST(WireRecords, RecordTextKeepsDeclaredOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"event with everything", Event{18446744073709551615u, 1.5, "c", "stack_done", generic(R"({"z":1,"a":2})")}.to_record_text(),
       R"({"seq":18446744073709551615,"t":1.5,"id":"c","kind":"stack_done","detail":{"a":2,"z":1}})"},
      {"event without id and detail", Event{2, 3.0, std::nullopt, "k", nullptr}.to_record_text(),
       R"({"seq":2,"t":3.0,"kind":"k"})"},
      {"event with empty detail", Event{2, 3.0, std::nullopt, "k", Json::object()}.to_record_text(),
       R"({"seq":2,"t":3.0,"kind":"k","detail":{}})"},
      {"event time not finite", Event{2, std::nan(""), std::nullopt, "k", nullptr}.to_record_text(),
       R"({"seq":2,"t":null,"kind":"k"})"},
      {"reply with everything", Reply{"a", Status::Interrupted, generic(R"({"b":1})"), "e"}.to_record_text(),
       R"({"id":"a","status":"interrupted","result":{"b":1},"error":"e"})"},
      {"reply with an empty error", Reply{"a", Status::Failed, nullptr, ""}.to_record_text(),
       R"({"id":"a","status":"failed","error":""})"},
      {"reply text not UTF-8", Reply{"a", Status::Failed, nullptr, "bad \xff byte"}.to_record_text(),
       "{\"id\":\"a\",\"status\":\"failed\",\"error\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(WireRecords, WrittenFormsReadBack) {
  // The values sit close to "absent" on purpose: an empty error must come back as empty text and
  // not as no error, and a result of false must not be dropped the way null is.
  const Reply replies[] = {
      {"a", Status::Done, generic(R"({"n":[1,2.5,"x"]})"), std::nullopt},
      {"b", Status::Offline, nullptr, ""},
      {"c", Status::Busy, generic("false"), "why"},
  };
  for (const auto& r : replies) {
    auto from_text = Reply::from_text(r.to_record_text());
    ASSERT_TRUE(from_text) << error_of(from_text);
    EXPECT_EQ(*from_text, r);
    auto from_value = Reply::from_generic(r.to_generic());
    ASSERT_TRUE(from_value) << error_of(from_value);
    EXPECT_EQ(*from_value, r);
  }
  // Both times are exact in binary (a fraction of one eighth and one half), so comparing with ==
  // shows a real loss and not rounding.
  const Event events[] = {
      {1, 1700000000.125, std::nullopt, "started", nullptr},
      {2, -0.5, "id-1", "worker_ended", generic(R"({"code":0})")},
  };
  for (const auto& e : events) {
    auto from_text = Event::from_text(e.to_record_text());
    ASSERT_TRUE(from_text) << error_of(from_text);
    EXPECT_EQ(*from_text, e);
    auto from_value = Event::from_generic(e.to_generic());
    ASSERT_TRUE(from_value) << error_of(from_value);
    EXPECT_EQ(*from_value, e);
  }
  // An event whose time was not finite cannot be read back.
  Event bad{3, std::numeric_limits<double>::quiet_NaN(), std::nullopt, "k", nullptr};
  // The time was written as null, and t has to be a number.
  EXPECT_FALSE(Event::from_text(bad.to_record_text()));
}

TEST(WireRecords, ReplyAndEventReading) {
  // A whole number is taken for t as well and becomes a double; only seq insists on an integer.
  auto int_t = Event::from_text(R"({"seq":1,"t":1700000000,"kind":"k"})");
  ASSERT_TRUE(int_t) << error_of(int_t);
  EXPECT_EQ(int_t->t, 1700000000.0);
  EXPECT_EQ(int_t->detail, nullptr);
  // In the array form an absent id needs its null as a placeholder, while detail, being last, may
  // be left off.
  auto array = Event::from_text(R"([4, 2.5, null, "k"])");
  ASSERT_TRUE(array) << error_of(array);
  EXPECT_EQ(*array, (Event{4, 2.5, std::nullopt, "k", nullptr}));
  auto reply_array = Reply::from_text(R"(["a","done"])");
  ASSERT_TRUE(reply_array) << error_of(reply_array);
  EXPECT_EQ(*reply_array, (Reply{"a", Status::Done, nullptr, std::nullopt}));

  // These lambdas capture nothing, so they convert to the plain function pointer in Case and one
  // table can serve both records.
  const auto event = [](const std::string& t) { return error_of(Event::from_text(t)); };
  const auto reply = [](const std::string& t) { return error_of(Reply::from_text(t)); };
  // The seq 18446744073709551616 is 2^64, one too large for a u64, and reaches the reader as a
  // floating point number; its printed digits are left out of the expected text. In the array of
  // three, "k" lands in the place of id, so kind is what runs short, and the length 3 is reported.
  struct Case {
    const char* name;
    std::string (*read)(const std::string&);
    std::string text;
    std::string error;
  } cases[] = {
      {"negative seq", event, R"({"seq":-1,"t":1,"kind":"k"})", "invalid value: integer `-1`, expected u64"},
      {"fractional seq", event, R"({"seq":1.5,"t":1,"kind":"k"})", "invalid type: floating point `1.5`, expected u64"},
      {"seq beyond 64 bits", event, R"({"seq":18446744073709551616,"t":1,"kind":"k"})", "invalid type: floating point"},
      {"t a string", event, R"({"seq":1,"t":"1","kind":"k"})", "invalid type: string \"1\", expected f64"},
      {"event with a site", event, R"({"seq":1,"t":1,"kind":"k","site":"s"})",
       "unknown field `site`, expected one of `seq`, `t`, `id`, `kind`, `detail`"},
      {"event array of three", event, R"([1, 2.5, "k"])", "invalid length 3, expected struct Event with 5 elements"},
      {"event without kind", event, R"({"seq":1,"t":1})", "missing field `kind`"},
      {"reply with a client", reply, R"({"id":"a","status":"done","client":"c"})",
       "unknown field `client`, expected one of `id`, `status`, `result`, `error`"},
      {"reply without status", reply, R"({"id":"a"})", "missing field `status`"},
      {"reply status twice", reply, R"({"id":"a","status":"done","status":"done"})", "duplicate field `status`"},
      {"reply status capitalised", reply, R"({"id":"a","status":"Done"})", "unknown variant `Done`, " + STATUS_NAMES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_text_error(c.read(c.text), c.error);
  }
}

TEST(WireRecords, StatusForms) {
  const std::pair<Status, const char*> all[] = {
      {Status::Done, "done"},         {Status::Failed, "failed"}, {Status::Running, "running"},
      {Status::Busy, "busy"},         {Status::Rejected, "rejected"},
      {Status::Interrupted, "interrupted"}, {Status::Offline, "offline"},
  };
  for (const auto& [s, name] : all) {
    EXPECT_EQ(status_name(s), name);
    auto from_string = status_from_generic(Json(name));
    ASSERT_TRUE(from_string) << name;
    EXPECT_EQ(*from_string, s);
    // A status may also be an object with the name as its single key and null as the value.
    auto from_object = status_from_generic(Json::object({{name, nullptr}}));
    ASSERT_TRUE(from_object) << name;
    EXPECT_EQ(*from_object, s);
  }
  // Names must match in case, in both forms. The object form fails on a value other than null and
  // on a second key, even if both keys are known names.
  struct Case {
    const char* name;
    Json value;
    std::string error;
  } cases[] = {
      {"capitalised", "Done", "unknown variant `Done`, " + STATUS_NAMES},
      {"upper case", "DONE", "unknown variant `DONE`, " + STATUS_NAMES},
      {"object with a value", Json::object({{"done", 1}}), "invalid type: integer `1`, expected unit variant"},
      {"object with an unknown key", Json::object({{"Done", nullptr}}), "unknown variant `Done`, " + STATUS_NAMES},
      {"object with two keys", Json::object({{"done", nullptr}, {"busy", nullptr}}),
       "invalid value: map, expected map with a single key"},
      {"a number", 5, "invalid type: integer `5`, expected string or map"},
      {"null", nullptr, "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(status_from_generic(c.value)), c.error);
  }
  // Blanks around the value are allowed in text, and the object form works there too.
  auto text_object = status_from_text(R"( {"running": null} )");
  ASSERT_TRUE(text_object) << error_of(text_object);
  EXPECT_EQ(*text_object, Status::Running);
  expect_text_error(error_of(status_from_text(R"("Done")")), "unknown variant `Done`, " + STATUS_NAMES);
  // Inside a reply read from a generic value, the object form is taken as well.
  auto reply = Reply::from_generic(generic(R"({"id":"a","status":{"rejected":null}})"));
  ASSERT_TRUE(reply) << error_of(reply);
  EXPECT_EQ(reply->status, Status::Rejected);
}

}  // namespace
}  // namespace tarvek::link
