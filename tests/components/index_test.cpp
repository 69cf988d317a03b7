// Reading the component index up to one release, the release records' written form, and the
// rules a release must meet before installation touches the disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "tarvek-station/src/components/index.hpp"
#include "tarvek-station/src/components/records.hpp"
#include "tests/components/store_fixture.hpp"

namespace sc = tarvek::station::components;
using tarvek::error_chain_text;

namespace {

// Sixty-four hex digits give the digest the right form, and no test here compares it with the
// content of a file.
const std::string SHA(64, 'a');

// Builds a release with the four members a release cannot do without and one file entry, on a
// single line. The text is joined without escaping, so name and version must hold no quotes or
// backslashes.
std::string good_release(const std::string& name, const std::string& version) {
  return R"({"name": ")" + name + R"(", "version": ")" + version +
         R"(", "kind": "library", "files": [{"path": "a.dll", "bytes": 1, "sha256": ")" + SHA + R"("}]})";
}

std::string index_of(const std::vector<std::string>& releases) {
  std::string list;
  for (const auto& r : releases) list += (list.empty() ? "" : ",\n") + r;
  return "{\"components\": [\n" + list + "\n]}";
}

// Gives the text "read" on success, so a parse that should have failed shows up as a mismatch
// against the expected error and not as a crash on a missing one.
std::string parse_error(const std::string& text, const std::string& name) {
  auto r = sc::parse_components_index_text(text, name, std::nullopt);
  return r ? "read" : error_chain_text(r.error());
}

}  // namespace

// One release that does not read spoils the whole index, the names whose own release reads well
// included.
TEST(ComponentIndex, OneMalformedReleaseFailsEveryName) {
  struct Case {
    const char* what;
    std::string bad;
    std::string error;
  };
  // Valid file list for the cases whose fault lies in another member. It comes last in those
  // releases, after the member that is expected to stop the reading.
  const std::string files = R"("files": [{"path": "b", "bytes": 1, "sha256": ")" + SHA + R"("}])";
  // Columns count from 1 and point at the last character read when the fault is known. The
  // repeated "version" key ends at column 41, after 16 characters for the name, 16 for the first
  // version and 9 for the key itself. A missing member is only noticed at the closing brace,
  // column 47 of the second case.
  const std::vector<Case> cases{
      {"unknown member", R"({"name": "bad", "version": "1", "kind": "data", "size": 3, )" + files + "}",
       "invalid components.json: unknown field `size`, expected one of `name`, `version`, `kind`, `files`, `notes`, "
       "`publishedAt`, `signature` at line 4 column 54"},
      {"missing files", R"({"name": "bad", "version": "1", "kind": "data"})",
       "invalid components.json: missing field `files` at line 4 column 47"},
      {"kind outside the three", R"({"name": "bad", "version": "1", "kind": "firmware", )" + files + "}",
       "invalid components.json: unknown variant `firmware`, expected one of `library`, `data`, `driver` at line 4 "
       "column 50"},
      {"repeated member", R"({"name": "bad", "version": "1", "version": "2", "kind": "data", )" + files + "}",
       "invalid components.json: duplicate field `version` at line 4 column 41"},
      {"unknown member of a file",
       R"({"name": "bad", "version": "1", "kind": "data", "files": [{"path": "b", "bytes": 1, "sha256": ")" + SHA +
           R"(", "mode": 1}]})",
       "invalid components.json: unknown field `mode`, expected one of `path`, `bytes`, `sha256` at line 4 column 168"},
  };
  for (const auto& c : cases) {
    // The malformed release goes last, behind two that read well, so a reader that stopped at the
    // first matching name would return zwo-sdk and fail the test.
    const std::string text = index_of({good_release("zwo-sdk", "1"), good_release("qhy-sdk", "1"), c.bad});
    // One name with a good release, the malformed one's own name, and one not in the index at all:
    // the error must be the same for each, which shows that reading the list comes before looking
    // up the name.
    for (const char* name : {"zwo-sdk", "bad", "nowhere"}) {
      EXPECT_EQ(parse_error(text, name), c.error) << c.what << " / " << name;
    }
  }
}

TEST(ComponentIndex, ComponentsMemberMustBeAList) {
  // A missing list, and a top level that is not an object, both count as null and carry no
  // position. A value of the wrong type that is present does get one: column 15 is the space
  // before the inner brace.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"files_base": "https://x/"})", "invalid components.json: invalid type: null, expected a sequence"},
      {R"({"components": {"zwo-sdk": 1}})", "invalid components.json: invalid type: map, expected a sequence at line 1 column 15"},
      {R"([1, 2])", "invalid components.json: invalid type: null, expected a sequence"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(parse_error(text, "zwo-sdk"), error) << text;
}

TEST(ComponentIndex, FindsTheFirstReleaseOfANameAndVersion) {
  // The zwo-sdk versions are listed as 2, 1, 3, so the first listed is neither the lowest nor the
  // highest, and a lookup that sorted versions in either direction would give a different answer.
  const std::string text = index_of({good_release("qhy-sdk", "7"), good_release("zwo-sdk", "2"),
                                     good_release("zwo-sdk", "1"), good_release("zwo-sdk", "3")});
  struct Case {
    std::string name;
    std::optional<std::string> version;
    std::string found;  // version found, or the error
  };
  // Names match whole and with case, so "zwo" does not find zwo-sdk. When no version was asked
  // for, the error says "(any version)" in its place.
  const std::vector<Case> cases{
      {"zwo-sdk", std::nullopt, "2"},  // the first listed, not the highest
      {"zwo-sdk", "1", "1"},
      {"zwo-sdk", "9", "component zwo-sdk 9 is not published"},
      {"ZWO-SDK", std::nullopt, "component ZWO-SDK (any version) is not published"},
      {"zwo", std::nullopt, "component zwo (any version) is not published"},
  };
  for (const auto& c : cases) {
    auto r = sc::parse_components_index_text(text, c.name, c.version);
    EXPECT_EQ(r ? r->version : error_chain_text(r.error()), c.found) << c.name;
    if (r) {
      EXPECT_EQ(r->name, c.name);
    }
    // The generic value gives the same answers for an index without repeats.
    auto g = sc::parse_components_index(*tarvek::json::parse_generic(text), c.name, c.version);
    EXPECT_EQ(g ? g->version : error_chain_text(g.error()), c.found) << c.name;
  }
}

TEST(ComponentIndex, FilesBase) {
  const std::string base = "https://hub.example/downloads/station/v3/";
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"components": []})", base + "components/"},
      {R"({"files_base": 7})", base + "components/"},
      {R"({"files_base": null})", base + "components/"},
      {R"({"files_base": "https://cdn.example/c/"})", "https://cdn.example/c/"},
      {R"({"files_base": "https://"})", "https://"},
      {R"({"files_base": "http://cdn.example/c/"})", "invalid files_base http://cdn.example/c/"},
      {R"({"files_base": "https://cdn.example/c"})", "invalid files_base https://cdn.example/c"},
      {R"({"files_base": "HTTPS://cdn.example/c/"})", "invalid files_base HTTPS://cdn.example/c/"},
      {R"({"files_base": ""})", "invalid files_base "},
  };
  for (const auto& [text, expected] : cases) {
    // The generic parse is dereferenced unchecked, so each text in the table has to be valid JSON.
    auto r = sc::index_files_base(*tarvek::json::parse_generic(text), base);
    EXPECT_EQ(r ? *r : error_chain_text(r.error()), expected) << text;
  }
  // The default is held to the same rule: "components/" is appended first, and the http address
  // that results is refused with the full text in the error.
  auto bad_default = sc::index_files_base(tarvek::json::Json::object(), "http://hub/");
  ASSERT_FALSE(bad_default);
  EXPECT_EQ(error_chain_text(bad_default.error()), "invalid files_base http://hub/components/");
}

// What is carried without being interpreted goes back out in its fixed form.
TEST(ComponentRecords, WrittenForm) {
  // The same file entry twice, spaced as input and compact as output, so that only the spacing
  // differs between them.
  const std::string file = R"({"path": "a.dll", "bytes": 1, "sha256": ")" + SHA + R"("})";
  const std::string file_out = R"({"path":"a.dll","bytes":1,"sha256":")" + SHA + R"("})";
  // Members come out in one order whatever order they came in. Missing notes become an empty
  // string and a missing publishedAt is written as null, but a missing or null signature is left
  // out entirely.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"files": [)" + file + R"(], "kind": "driver", "version": "1.2", "name": "n"})",
       R"({"name":"n","version":"1.2","kind":"driver","files":[)" + file_out + R"(],"notes":"","publishedAt":null})"},
      {R"({"name": "n", "version": "1", "kind": "data", "files": [], "notes": "x", "publishedAt": "2024-01-02",
          "signature": null})",
       R"({"name":"n","version":"1","kind":"data","files":[],"notes":"x","publishedAt":"2024-01-02"})"},
      {R"({"name": "n", "version": "1", "kind": "library", "files": [], "publishedAt": null, "signature": "sig"})",
       R"({"name":"n","version":"1","kind":"library","files":[],"notes":"","publishedAt":null,"signature":"sig"})"},
  };
  for (const auto& [in, out] : cases) {
    auto r = tarvek::json::from_text<sc::Release>(in);
    ASSERT_TRUE(r) << error_chain_text(r.error());
    const std::string written = tarvek::json::to_compact(sc::release_record(*r));
    EXPECT_EQ(written, out);
    // Reading the written form back must give an equal release, so the defaults filled in on
    // writing mean the same as the members that were absent.
    auto back = tarvek::json::from_text<sc::Release>(written);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *r);
  }
}

TEST(ComponentRecords, InstallationRules) {
  // The size is fixed at 1 because these rules look at names, paths and digests; no file content
  // exists to compare it with.
  auto file = [](std::string path, std::string sha = SHA) { return sc::ComponentFile{std::move(path), 1, std::move(sha)}; };
  struct Case {
    std::string name;
    std::string version;
    std::vector<sc::ComponentFile> files;
    std::string outcome;
  };
  const std::string ok = "ok";
  const std::string release = "invalid component release";
  const std::string list = "invalid component file list";
  // Names and versions may have up to 40 characters, and a file name under lib/ passes with 120
  // but not with 121. Spaces are allowed in paths but not in component names. An empty file list
  // is reported as an invalid release, not as an invalid list. Where a list has two files the
  // second is the bad one, so checking only the first would not be enough.
  const std::vector<Case> cases{
      {"zwo-sdk", "1.2.3_b-4", {file("a.dll")}, ok},
      {std::string(40, 'n'), std::string(40, 'v'), {file("a")}, ok},
      {std::string(41, 'n'), "1", {file("a")}, release},
      {"zwo-sdk", std::string(41, 'v'), {file("a")}, release},
      {"", "1", {file("a")}, release},
      {".zwo", "1", {file("a")}, release},
      {"zwo", "..", {file("a")}, release},
      {"zwo", "1/2", {file("a")}, release},
      {"zwo", "1", {}, release},
      {"zwo sdk", "1", {file("a")}, release},
      {"zwo", "1", {file("My Drivers/x 64/a b.inf")}, ok},
      {"zwo", "1", {file("lib/" + std::string(120, 'x'))}, ok},
      {"zwo", "1", {file("lib/" + std::string(121, 'x'))}, list},
      {"zwo", "1", {file("../a")}, list},
      {"zwo", "1", {file("a/../../b")}, list},
      {"zwo", "1", {file("a/./b")}, list},
      {"zwo", "1", {file("/a")}, list},
      {"zwo", "1", {file("a/")}, list},
      {"zwo", "1", {file("a//b")}, list},
      {"zwo", "1", {file("")}, list},
      {"zwo", "1", {file("a\\b")}, list},
      {"zwo", "1", {file(".hidden")}, list},
      {"zwo", "1", {file("a"), file("b", std::string(64, 'F'))}, ok},
      {"zwo", "1", {file("a"), file("b", std::string(63, 'a'))}, list},
      {"zwo", "1", {file("a"), file("b", std::string(65, 'a'))}, list},
      {"zwo", "1", {file("a"), file("b", std::string(63, 'a') + "g")}, list},
  };
  for (const auto& c : cases) {
    // Validation works on the release value alone, without a store, and yields no value on
    // success, hence the stand-alone "ok" for comparison.
    auto r = sc::validate_release(tarvek::test::components::release_of(c.name, c.version, c.files));
    EXPECT_EQ(r ? ok : error_chain_text(r.error()), c.outcome) << c.name << " " << c.version << " "
                                                               << (c.files.empty() ? "" : c.files.back().path);
  }
}
