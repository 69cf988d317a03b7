/*
 * Checks how JSON becomes typed structs that describe themselves through record_name and
 * record_fields. There are two ways in: from_text reads the text directly, in file order and with
 * positions in its errors, while parse_generic followed by from_value walks a value whose keys are
 * already sorted and whose positions are gone. Most failing inputs go through both ways and the
 * exact messages are compared. The remaining tests cover defaults, the array form of a record,
 * unknown keys, containers and the wording used to describe a found value.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <vector>

#include "common/record.hpp"

namespace json = tarvek::json;

namespace {

struct Inner {
  std::string name;
  // This text appears unchanged in messages, as in "expected struct Inner with 1 element", so
  // changing it changes the error text.
  static constexpr std::string_view record_name = "struct Inner";
  static auto record_fields() { return std::tuple{json::req("name", &Inner::name)}; }
};

// A record with each kind of field. A req field must be present, an opt field may be missing or
// null, and a def field may be missing but is still checked when given: "role": null fails because
// a string is expected.
struct Config {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> note;
  std::string role;
  std::optional<Inner> inner;
  std::array<double, 2> span{};
  static constexpr std::string_view record_name = "struct Config";
  static auto record_fields() {
    using R = Config;
    // The order here matters twice: it gives each field its position in the array form, and it is
    // the order in which an unknown field error lists the names. The plus sign turns the lambda
    // into a plain function pointer, called to fill in role when it is absent.
    return std::tuple{json::req("host", &R::host), json::req("port", &R::port), json::opt("note", &R::note),
                      json::def("role", &R::role, +[] { return std::string("node"); }),
                      json::def("inner", &R::inner), json::def("span", &R::span)};
  }
};

struct Lenient {
  std::string host;
  static constexpr std::string_view record_name = "struct Lenient";
  // Overrides the strict handling that Config shows: keys outside record_fields are passed over
  // instead of refused.
  static constexpr json::Unknown record_unknown = json::Unknown::Skip;
  static auto record_fields() { return std::tuple{json::req("host", &Lenient::host)}; }
};

struct Case {
  const char* text;
  const char* text_error;   // read from text (file order, positions)
  const char* value_error;  // read from the generic value (keys ascending, no positions); null: same failure as text sans position
};

// A wrong value is reported at the last character of its token, so 14568.0, which starts at column
// 23, gives column 29. A missing field is reported at the closing bracket, and an unknown one at
// the end of its key. Where the text is also cut short, as in the row with "host" set to 5 and no
// closing brace, the type error comes first because it is met first.
TEST(RecordReader, ErrorsFromTextAndFromValue) {
  const Case cases[] = {
      {R"({"port": 1})", "missing field `host` at line 1 column 11", "missing field `host`"},
      {R"({"host": "h", "port": 14568.0})", "invalid type: floating point `14568.0`, expected u16 at line 1 column 29",
       "invalid type: floating point `14568.0`, expected u16"},
      {R"({"host": "h", "port": 70000})", "invalid value: integer `70000`, expected u16 at line 1 column 27",
       "invalid value: integer `70000`, expected u16"},
      {R"({"host": "h", "port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 24",
       "invalid value: integer `-1`, expected u16"},
      {R"({"host": 5, "port": 1})", "invalid type: integer `5`, expected a string at line 1 column 10",
       "invalid type: integer `5`, expected a string"},
      {R"({"host": "h", "port": 1, "Host": 1})",
       "unknown field `Host`, expected one of `host`, `port`, `note`, `role`, `inner`, `span` at line 1 column 31",
       "unknown field `Host`, expected one of `host`, `port`, `note`, `role`, `inner`, `span`"},
      {R"({"host": "h", "host": "i", "port": 1})", "duplicate field `host` at line 1 column 20", nullptr},
      {R"({"host": "h", "port": 1, "role": null})", "invalid type: null, expected a string at line 1 column 37",
       "invalid type: null, expected a string"},
      {R"({"host": "h", "port": 1, "inner": {}})", "missing field `name` at line 1 column 36", "missing field `name`"},
      {R"({"host": "h", "port": 1, "inner": []})", "invalid length 0, expected struct Inner with 1 element at line 1 column 36",
       "invalid length 0, expected struct Inner with 1 element"},
      {R"({"host": "h", "port": 1, "span": [1]})", "invalid length 1, expected an array of length 2 at line 1 column 36",
       "invalid length 1, expected an array of length 2"},
      {R"(["h"])", "invalid length 1, expected struct Config with 6 elements at line 1 column 5",
       "invalid length 1, expected struct Config with 6 elements"},
      {R"(["h", 1])", "invalid length 2, expected struct Config with 6 elements at line 1 column 8",
       "invalid length 2, expected struct Config with 6 elements"},
      {R"(["h", 1, null, "r", null, [1, 2], 7])", "trailing characters at line 1 column 35",
       "invalid length 7, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct Config at line 1 column 6",
       "invalid type: string \"text\", expected struct Config"},
      {R"(["h", 8)", "EOF while parsing a list at line 1 column 7", nullptr},
      {R"([1, 2)", "invalid type: integer `1`, expected a string at line 1 column 2", nullptr},
      {R"({"host": 5)", "invalid type: integer `5`, expected a string at line 1 column 10", nullptr},
      {R"({"host": "h", "port": 1} x)", "trailing characters at line 1 column 26", nullptr},
      {R"({"host": "h", "port": 1, "note": "n")", "EOF while parsing an object at line 1 column 36", nullptr},
  };
  for (const auto& c : cases) {
    auto t = json::from_text<Config>(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message(), c.text_error) << c.text;
    // These rows have no counterpart on the value side. parse_generic returns no value for
    // unfinished text or trailing characters, and it keeps just the last of two equal keys, so
    // from_value could not see the duplicate.
    if (!c.value_error) continue;
    auto g = json::parse_generic(c.text);
    ASSERT_TRUE(g.has_value()) << c.text;
    auto v = json::from_value<Config>(*g);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message(), c.value_error) << c.text;
  }
}

TEST(RecordReader, KeysAscendingForValuesAndFileOrderForText) {
  // Two faults: file order meets "port" first, the sorted value meets "host" first.
  const char* text = R"({"port": "x", "host": 1})";
  // The string "x" ends at column 12, before host is reached, so reading stops there and the
  // second fault is not mentioned.
  EXPECT_EQ(json::from_text<Config>(text).error().message(),
            "invalid type: string \"x\", expected u16 at line 1 column 12");
  // Sorted keys put host before port, so the same input now fails on the other field.
  EXPECT_EQ(json::from_value<Config>(*json::parse_generic(text)).error().message(),
            "invalid type: integer `1`, expected a string");
}

TEST(RecordReader, DefaultsOptionalsAndArrayForm) {
  // An object may give its fields in any order; port stands before host here.
  auto a = json::from_text<Config>(R"({"port": 8, "host": "h"})");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->role, "node");
  EXPECT_FALSE(a->note.has_value());
  EXPECT_FALSE(a->inner.has_value());

  // In the array form the third place, note, has to be filled, if only with null: two elements are
  // refused with "invalid length 2" in the error table. The def fields after it may be left off,
  // and role then gets its default.
  auto b = json::from_text<Config>(R"(["h", 8, null])");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->port, 8);
  EXPECT_EQ(b->role, "node");

  // A nested record takes the array form too, so ["n"] fills the name of inner.
  auto c = json::from_text<Config>(R"({"host": "h", "port": 8, "note": "x", "inner": ["n"], "span": [1, 2.5]})");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(*c->note, "x");
  EXPECT_EQ(c->inner->name, "n");
  EXPECT_EQ(c->span[1], 2.5);
}

TEST(RecordReader, LenientRecordSkipsUnknownKeysButNotFaultsInThem) {
  // The unknown key "link" appears twice without an error, since the check for duplicates concerns
  // the fields of the record.
  auto a = json::from_text<Lenient>(R"({"link": {"x": [1, {"y": null}]}, "host": "h", "link": 2})");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->host, "h");
  // Skipping unknown keys does not relax the rules for known ones: a second host is still refused.
  auto b = json::from_text<Lenient>(R"({"host": "h", "host": "i"})");
  EXPECT_EQ(b.error().message(), "duplicate field `host` at line 1 column 20");
  // A skipped value is still parsed. The brace at column 11 stands where the array needs an
  // element, so the whole text fails.
  auto c = json::from_text<Lenient>(R"({"x": [1, }, "host": "h"})");
  EXPECT_EQ(c.error().message(), "expected value at line 1 column 11");
}

TEST(RecordReader, DescribesFoundValues) {
  struct Row {
    const char* text;
    const char* found;
  };
  const Row rows[] = {
      {"true", "boolean `true`"},       {"-5", "integer `-5`"},
      {"1e300", "floating point `1" /* followed by 300 zeros */}, {"0.1", "floating point `0.1`"},
      {"2.0", "floating point `2.0`"},  {"\"a\\\"b\\n\"", "string \"a\\\"b\\n\""},
      {"[]", "sequence"},                {"{}", "map"},
  };
  for (const auto& r : rows) {
    auto n = json::parse_located(r.text);
    // rfind with position 0 can match only at the start, so this is a prefix test. The row for
    // 1e300 depends on it, as it gives just the beginning of a very long text.
    EXPECT_EQ(json::describe(n).rfind(r.found, 0), 0u) << r.text << " -> " << json::describe(n);
  }
  // The digit 1, then 300 zeros, then ".0" make 303 characters: display_f64 writes the number out
  // in full. debug_f64 switches to an exponent for very large and very small values, as the lines
  // below show for 1e16 and 1e-7.
  EXPECT_EQ(json::display_f64(1e300).size(), std::string("1").size() + 300 + 2);
  EXPECT_EQ(json::debug_f64(-10.0), "-10.0");
  EXPECT_EQ(json::debug_f64(1e-7), "1e-7");
  EXPECT_EQ(json::debug_f64(1e16), "1e16");
  EXPECT_EQ(json::display_f64(1e-7), "0.0000001");
}

TEST(RecordReader, VariantNames) {
  auto n = json::parse_located("\"ZWO-ASI\"");
  json::Ctx c{"\"ZWO-ASI\"", true};
  // Names are matched with regard to case, so "ZWO-ASI" is not "zwo-asi". Column 9 is the closing
  // quote: seven letters and signs plus two quotes.
  auto r = json::read_variant_name(c, n, "Driver", {"zwo-asi", "qhy"});
  EXPECT_EQ(r.error().message(), "unknown variant `ZWO-ASI`, expected `zwo-asi` or `qhy` at line 1 column 9");
}

}  // namespace

namespace {

// Containers read from a generic value are walked where they stand; every kind of member must
// read the same as from text.
struct Nested {
  std::vector<Inner> list;
  std::map<std::string, std::int32_t> counts;
  std::vector<std::array<double, 2>> spans;
  // raw and node take a value of any kind, which is why the error table below can fill both with a
  // plain 0. raw keeps it as generic JSON, node in the reader's own tree.
  json::Json raw;
  json::Node node;
  std::optional<std::vector<std::string>> tags;
  static constexpr std::string_view record_name = "struct Nested";
  static auto record_fields() {
    using R = Nested;
    return std::tuple{json::req("list", &R::list),   json::req("counts", &R::counts), json::req("spans", &R::spans),
                      json::req("raw", &R::raw),     json::req("node", &R::node),     json::opt("tags", &R::tags)};
  }
};

TEST(RecordReader, ContainersFromAGenericValueReadAsFromText) {
  const char* good = R"({"list": [{"name": "a"}, ["b"]], "counts": {"x": 1, "y": -2}, "spans": [[1, 2.5], [3, 4]],
                        "raw": {"k": [1, "two", null]}, "node": ["n", {"m": true}], "tags": ["t1", "t2"]})";
  auto from_text = json::from_text<Nested>(good);
  ASSERT_TRUE(from_text) << from_text.error().message();
  auto from_value = json::from_value<Nested>(*json::parse_generic(good));
  ASSERT_TRUE(from_value) << from_value.error().message();
  // One set of checks runs over both results, so a difference between the two ways of reading
  // shows up as a failure for one of them.
  for (const Nested* n : {&*from_text, &*from_value}) {
    ASSERT_EQ(n->list.size(), 2u);
    EXPECT_EQ(n->list[1].name, "b");
    EXPECT_EQ(n->counts, (std::map<std::string, std::int32_t>{{"x", 1}, {"y", -2}}));
    EXPECT_EQ(n->spans, (std::vector<std::array<double, 2>>{{1, 2.5}, {3, 4}}));
    EXPECT_EQ(n->raw, json::Json::parse(R"({"k": [1, "two", null]})"));
    // A Node is turned back into generic JSON so that it can be compared with a parsed literal.
    EXPECT_EQ(json::node_to_json(n->node), json::Json::parse(R"(["n", {"m": true}])"));
    EXPECT_EQ(n->tags, (std::vector<std::string>{"t1", "t2"}));
  }

  // Valid values for the other required fields. A row that appends them to a faulty list, or adds
  // a faulty tags or extra member, then has one fault to report, whatever order the sorted keys
  // are read in.
  const std::string base = R"("counts": {}, "spans": [], "raw": 0, "node": 0)";
  // Arrays that are too long and too short fail with different words. A span of one number names
  // the length it needs, 2, while a span of three only asks for fewer elements, and so does an
  // Inner given as ["a", "b"].
  const std::pair<std::string, std::string> errors[] = {
      {R"({"list": [{"name": "a"}, {"name": 5}], )" + base + "}", "invalid type: integer `5`, expected a string"},
      {R"({"list": [{}], )" + base + "}", "missing field `name`"},
      {R"({"list": [["a", "b"]], )" + base + "}", "invalid length 2, expected fewer elements in array"},
      {R"({"list": [], "counts": {"x": "1"}, "spans": [], "raw": 0, "node": 0})",
       "invalid type: string \"1\", expected i32"},
      {R"({"list": [], "counts": {}, "spans": [[1]], "raw": 0, "node": 0})",
       "invalid length 1, expected an array of length 2"},
      {R"({"list": [], "counts": {}, "spans": [[1, 2, 3]], "raw": 0, "node": 0})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"list": {}, )" + base + "}", "invalid type: map, expected a sequence"},
      {R"({"list": [], )" + base + R"(, "tags": [1]})", "invalid type: integer `1`, expected a string"},
      {R"({"list": [], )" + base + R"(, "extra": {"deep": [1]}})",
       "unknown field `extra`, expected one of `list`, `counts`, `spans`, `raw`, `node`, `tags`"},
  };
  for (const auto& [text, expected] : errors) {
    // Adds the input to any failure message in this round; the expected texts alone would not tell
    // which row failed.
    SCOPED_TRACE(text);
    auto v = json::from_value<Nested>(*json::parse_generic(text));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), expected);
  }
}

}  // namespace
