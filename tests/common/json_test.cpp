/*
 * Pins down the exact behaviour of the JSON reader and writer, including the wording of errors.
 * The reader tests feed text to parse_generic and compare either the message with its line and
 * column or the kind and value of what was read. The writer tests compare the compact and pretty
 * output character by character, then send numbers back through the reader to show that nothing is
 * lost. The tests share no state.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"

using tarvek::json::Json;
using tarvek::json::parse_generic;

namespace {

struct BadCase {
  const char* text;
  const char* message;
};

// Columns count bytes from 1 and point at the offending byte, or at the last byte read when the
// text ends too soon: "[" fails at column 1, empty text at column 0. A line feed starts the count
// afresh, so the x after three spaces on the third line is at column 4. A byte order mark is not
// skipped.
TEST(JsonReader, RefusesMalformedTextWithPosition) {
  const BadCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"{\"a\":\n  [1,\n   x]}", "expected value at line 3 column 4"},
  };
  for (const auto& c : cases) {
    auto r = parse_generic(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(JsonReader, ReadsValuesWithNumberKindsAndSortedKeys) {
  // 18446744073709551615 is the largest unsigned 64-bit value and stays an integer; the next
  // number up no longer fits and becomes a float. An exponent alone also makes a float, as in 1e2.
  auto r = parse_generic(" {\"b\": [1, -2, 2.5, 1e2, 18446744073709551615, 18446744073709551616], \"a\": \"\\u00e9\\ud83d\\ude00\", \"a\": null}\r\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const Json& v = *r;
  // Keys come out sorted, so "a" is first although the text starts with "b".
  EXPECT_EQ(v.begin().key(), "a");
  EXPECT_TRUE(v["a"].is_null());  // a repeated key keeps its last value
  const Json& b = v["b"];
  EXPECT_TRUE(b[0].is_number_unsigned());
  EXPECT_TRUE(b[1].is_number_integer());
  EXPECT_EQ(b[1].get<int>(), -2);
  EXPECT_TRUE(b[2].is_number_float());
  EXPECT_TRUE(b[3].is_number_float());
  EXPECT_EQ(b[4].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(b[5].is_number_float());
  auto s = parse_generic("\"\\u00e9\\ud83d\\ude00\"");
  EXPECT_EQ(s->get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
}

// 128 open arrays are accepted. The 129th bracket is refused where it stands, which is why the
// error names column 129.
TEST(JsonReader, LimitsNestingDepth) {
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(parse_generic(ok).has_value());
  std::string deep(129, '[');
  deep += std::string(129, ']');
  auto r = parse_generic(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 129");
  // Far deeper than any stack could take must still be a clean error.
  std::string huge(1000000, '[');
  EXPECT_FALSE(parse_generic(huge).has_value());
  // parse_located returns a node even for bad text and reports the fault through its broken
  // member, so the test looks for a non-null pointer instead of an error result.
  EXPECT_FALSE(tarvek::json::parse_located(huge).broken == nullptr);
}

TEST(JsonWriter, PrettyAndCompactForms) {
  Json v = {{"b", {1, 2}}, {"a", Json::object()}, {"c", Json::array()}};
  EXPECT_EQ(tarvek::json::to_compact(v), "{\"a\":{},\"b\":[1,2],\"c\":[]}");
  // Pretty output indents by two spaces and keeps empty objects and arrays on one line.
  EXPECT_EQ(tarvek::json::to_pretty(v), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": []\n}");
}

TEST(JsonWriter, NumbersAndStringsInTheHubsForm) {
  // Whole floats keep ".0", so they read back as floats. Plain digits are used for 1e15 and 1e-5,
  // an exponent for 1e16 and 1e-6. NaN has no JSON form and becomes null; DEL and the slash stay
  // unescaped, and an invalid byte turns into U+FFFD.
  const std::pair<Json, const char*> rows[] = {
      {Json(1.0), "1.0"},          {Json(-0.0), "-0.0"},         {Json(0.1), "0.1"},
      {Json(1e15), "1000000000000000.0"}, {Json(1e16), "1e16"}, {Json(1.5e-7), "1.5e-7"},
      {Json(0.0001), "0.0001"},    {Json(1e-5), "0.00001"},      {Json(1e-6), "1e-6"},
      {Json(1766700000.125), "1766700000.125"}, {Json(-2.5e300), "-2.5e300"},
      {Json(18446744073709551615ull), "18446744073709551615"},  {Json(-7), "-7"},
      {Json(std::nan("")), "null"},
      {Json("a\"b\\c\n\r\t\b\f\x01\x7f/\xC3\xA9"), "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\x7f/\xC3\xA9\""},
      {Json("bad \xFF byte"), "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& [v, text] : rows) EXPECT_EQ(tarvek::json::to_compact(v), text);
  // What is written reads back to the same value.
  for (double d : {0.1, 1e16, 1.5e-7, 123456.789, 5e-324, 1.7976931348623157e308}) {
    auto back = parse_generic(tarvek::json::to_compact(Json(d)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->get<double>(), d);
  }
}

}  // namespace
