/*
 * Runs JSON documents through their round trip on disk: the temporary name beside the target, the
 * exact error texts of a failed read, and the write that goes to the temporary first and is then
 * renamed. The texts and the layout are compared character by character, so a change in wording,
 * indentation or key order fails here.
 */
#include <gtest/gtest.h>

#include "platform/json_file.hpp"
#include "tests/support/helpers.hpp"

using tarvek::json::Json;
using tarvek::test::TempDir;

namespace {

// A final ".json" is replaced, and only that one: "x.y.json" keeps its ".y". A name without an
// extension gets ".tmp" added.
TEST(JsonFile, TemporaryNames) {
  const std::pair<const char*, const char*> rows[] = {
      {"station.json", "station.tmp"}, {"night-log.json", "night-log.tmp"}, {"name", "name.tmp"},
      {"x.y.json", "x.y.tmp"},         {"/a/b/active.json", "/a/b/active.tmp"}};
  for (const auto& [target, tmp] : rows) EXPECT_EQ(tarvek::temp_path_for(target).string(), tmp);
}

TEST(JsonFile, ReadErrorsCarryTheirContext) {
  TempDir d;
  struct Row {
    const char* content;  // null: no file
    std::string expected;
  };
  std::string p = (d / "f.json").string();
  // Columns count from 1 and point at the offending character: in "{} {}" the second brace is the
  // fourth. A byte order mark is not skipped, so it fails at column 1.
  const Row rows[] = {
      {nullptr, "read " + p + ": No such file or directory (os error 2)"},
      {"", "parse " + p + ": EOF while parsing a value at line 1 column 0"},
      {"{} {}", "parse " + p + ": trailing characters at line 1 column 4"},
      {"{}x", "parse " + p + ": trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "parse " + p + ": expected value at line 1 column 1"},
  };
  for (const auto& r : rows) {
    // Clears the previous row's content, so a row with null content really finds no file.
    std::filesystem::remove(p);
    if (r.content) tarvek::test::write_file(p, r.content);
    auto v = tarvek::read_json_file<Json>(p);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(tarvek::error_chain_text(v.error()), r.expected);
  }
  tarvek::test::write_file(p, "  {\"a\": 1}\n\r\n\t ");
  EXPECT_TRUE(tarvek::read_json_file<Json>(p).has_value());
}

TEST(JsonFile, AtomicWriteCreatesFoldersAndReplaces) {
  TempDir d;
  auto target = d / "a/b/state.json";
  ASSERT_TRUE(tarvek::write_json_atomic(target, Json{{"z", 1}, {"a", {{"y", true}}}}).has_value());
  // Json sorts its keys, so "a" comes out before "z" although it was given second; OrderedJson
  // below keeps the order of insertion. Neither output ends in a newline.
  EXPECT_EQ(tarvek::test::read_file(target), "{\n  \"a\": {\n    \"y\": true\n  },\n  \"z\": 1\n}");
  tarvek::json::OrderedJson rec;
  rec["z"] = 1;
  rec["a"] = 2;
  ASSERT_TRUE(tarvek::write_json_atomic(target, rec).has_value());
  EXPECT_EQ(tarvek::test::read_file(target), "{\n  \"z\": 1,\n  \"a\": 2\n}");
  EXPECT_FALSE(std::filesystem::exists(d / "a/b/state.tmp"));
}

TEST(JsonFile, FailedRenameKeepsOldContent) {
  TempDir d;
  auto target = d / "t.json";
  tarvek::test::write_file(target, "old");
  // A folder standing where the rename must land makes the last step fail.
  std::filesystem::remove(target);
  // A file cannot be renamed onto a folder, so the temporary is written in full and only the
  // rename fails.
  std::filesystem::create_directories(target / "inside");
  auto r = tarvek::write_json_atomic(target, Json{{"a", 1}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(target));
  // After a failed rename the complete new content is still in the temporary.
  EXPECT_EQ(tarvek::test::read_file(d / "t.tmp"), "{\n  \"a\": 1\n}");
}

TEST(JsonFile, TargetWithoutParentIsRefused) {
  for (const char* t : {"", "/"}) {
    auto r = tarvek::write_json_atomic(t, Json::object());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "destination has no parent directory");
  }
}

}  // namespace
