/*
 * Tests how a text such as `component:name/path` becomes a path in the station's store, and how
 * the versions handed out are remembered. The fixture lays out component folders, active.json
 * names the version in force, and the lookup joins the two after checking name, version, path and
 * links. The document walk applies that lookup to the texts inside a JSON value. ComponentsInUse
 * is one instance shared by the whole process, and no test here clears it, so each test uses
 * component names of its own; a new test must do the same for the exact counts to hold.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/json.hpp"
#include "tarvek-station/src/config/components.hpp"
#include "tests/config/store_fixture.hpp"
#include "tests/support/helpers.hpp"

namespace json = tarvek::json;
using namespace tarvek::station;
using tarvek::error_chain_text;

namespace {

// Matches the exact pair, so another version of the same component does not count.
bool in_use(const std::string& name, const std::string& version) {
  return ComponentsInUse::instance().snapshot().count({name, version}) == 1;
}

// Adds one for each entry with this name, which makes the result the number of distinct versions
// in use, not the number of lookups.
std::size_t uses_of(const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : ComponentsInUse::instance().snapshot()) n += e.first == name;
  return n;
}

TEST(ComponentNames, Rules) {
  struct Case {
    std::string text;
    std::size_t max;
    bool valid;
  };
  // The length limit is inclusive: with a limit of 40, 40 characters pass and 41 fail, and
  // likewise for 120 and 121. Spaces, both kinds of slash, non-ASCII letters and a leading dot are
  // refused, and the leading dot covers `..` as well.
  const Case cases[] = {
      {"zwo-sdk", 40, true},         {"a.b_c-9", 40, true},         {"", 40, false},
      {".cache", 40, false},         {"a b", 40, false},            {"a/b", 40, false},
      {"a\\b", 40, false},           {"é", 40, false},              {"..", 40, false},
      {std::string(40, 'a'), 40, true}, {std::string(41, 'a'), 40, false},
      {std::string(120, 'a'), 120, true}, {std::string(121, 'a'), 120, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_component_name(c.text, c.max), c.valid) << c.text;

  struct PathCase {
    std::string path;
    bool valid;
  };
  // Unlike names, paths may hold spaces, even in front. An empty segment (`a//x.dll`, `a/`) or one
  // that starts with a dot (`. x`, `a/../x`) is refused.
  const PathCase paths[] = {
      {"lib/x.dll", true},          {"Program Files/x.dll", true}, {" x", true},
      {". x", false},               {"a//x.dll", false},           {"a/", false},
      {"a/../x", false},            {"./x", false},                {"..", false},
      {std::string(120, 'p'), true}, {std::string(121, 'p'), false}, {"lib/é.dll", false},
      {"", false},
  };
  for (const auto& c : paths) EXPECT_EQ(is_valid_component_path(c.path), c.valid) << c.path;
}

TEST(ComponentReference, ResolvesIntoTheActiveVersion) {
  tarvek::test::StoreFixture store;
  store.activate("resolve-sdk", "3.1");
  store.add_file("resolve-sdk", "3.1", "lib/x.dll");
  store.add_file("resolve-sdk", "3.1", "Program Files/y.dll");
  // Spelled out from its parts instead of taken from the fixture, so the folder layout itself is
  // pinned: changing it in the code and the fixture together would still fail here.
  const auto version_dir = store.storage() / "station" / "components" / "resolve-sdk" / "3.1";
  EXPECT_EQ(components_dir(store.storage()), store.storage() / "station" / "components");

  struct Case {
    const char* reference;
    std::filesystem::path expected;
  };
  // A bare name, with or without a trailing slash, gives the version folder. Below that, a
  // reference may name a folder as well as a file.
  const Case cases[] = {
      {"component:resolve-sdk", version_dir},
      {"component:resolve-sdk/", version_dir},
      {"component:resolve-sdk/lib/x.dll", version_dir / "lib" / "x.dll"},
      {"component:resolve-sdk/lib", version_dir / "lib"},
      {"component:resolve-sdk/Program Files/y.dll", version_dir / "Program Files" / "y.dll"},
  };
  for (const auto& c : cases) {
    auto r = resolve_component_reference(store.storage(), c.reference);
    ASSERT_TRUE(r) << c.reference << ": " << error_chain_text(r.error());
    EXPECT_EQ(*r, c.expected) << c.reference;
  }
  EXPECT_TRUE(in_use("resolve-sdk", "3.1"));
  // Five lookups of the same version leave a single entry.
  EXPECT_EQ(uses_of("resolve-sdk"), 1u);
}

TEST(ComponentReference, Refusals) {
  tarvek::test::StoreFixture store;
  store.activate("refuse-sdk", "1.0");
  store.add_file("refuse-sdk", "1.0", "x.dll");
  // active.json files that name no usable version.
  auto write_active = [&](const std::string& name, const std::string& text) {
    std::filesystem::create_directories(store.component(name));
    tarvek::test::write_file(store.component(name) / "active.json", text);
  };
  write_active("no-version", R"({"previous": "1.0"})");
  // The closing brace is missing, so this file does not parse. The lookup still reports the
  // component as not installed, not as a parse error.
  write_active("bad-json", R"({"version": "1.0")");
  write_active("numeric", R"({"version": 1})");
  write_active("climb", R"({"version": ".."})");
  // Joining an absolute path in std::filesystem drops everything before it, so using this version
  // unchecked would give /etc itself.
  write_active("absolute", R"({"version": "/etc"})");
  write_active("nested", R"({"version": "a/b"})");
  write_active("empty", R"({"version": ""})");
  write_active("no-folder", R"({"version": "2.0", "note": "kept"})");
  // These two calls create the places that the versions `..` and `a/b` would lead to, so only the
  // check on the version text can refuse them, not a missing folder.
  std::filesystem::create_directories(store.component("climb") / ".." / "x");
  std::filesystem::create_directories(store.component("nested") / "a" / "b");

  const std::string c = (store.storage() / "station" / "components").string();
  struct Case {
    std::string reference;
    std::string expected;
  };
  // Bad syntax, no usable version and a missing file each have their own message. As refuse-sdk is
  // installed, `//x.dll` shows that the syntax is judged first, while the well-formed `y.dll` gets
  // as far as the missing file.
  const Case cases[] = {
      {"component", "not a component reference"},
      {"Component:refuse-sdk", "not a component reference"},
      {"component:", "invalid component reference component:"},
      {"component:.cache", "invalid component reference component:.cache"},
      {"component:" + std::string(41, 'a'), "invalid component reference component:" + std::string(41, 'a')},
      {"component:refuse-sdk//x.dll", "invalid component reference component:refuse-sdk//x.dll"},
      {"component:refuse-sdk/a/../x", "invalid component reference component:refuse-sdk/a/../x"},
      {"component:refuse-sdk/é", "invalid component reference component:refuse-sdk/é"},
      {"component:ré", "invalid component reference component:ré"},
      {"component:absent-sdk", "component absent-sdk is not installed"},
      {"component:no-version", "component no-version is not installed"},
      {"component:bad-json", "component bad-json is not installed"},
      {"component:numeric", "component numeric is not installed"},
      {"component:climb/x", "component climb is not installed"},
      {"component:absolute", "component absolute is not installed"},
      {"component:nested", "component nested is not installed"},
      {"component:empty", "component empty is not installed"},
      {"component:no-folder", "component file " + c + "/no-folder/2.0 missing"},
      {"component:refuse-sdk/y.dll", "component file " + c + "/refuse-sdk/1.0/y.dll missing"},
  };
  for (const auto& k : cases) {
    auto r = resolve_component_reference(store.storage(), k.reference);
    ASSERT_FALSE(r) << k.reference;
    EXPECT_EQ(error_chain_text(r.error()), k.expected) << k.reference;
  }
  // A refused lookup leaves no entry. That includes no-folder, whose version text is acceptable,
  // and refuse-sdk, whose version folder exists, so finding an active version is not enough to
  // count as a use.
  EXPECT_EQ(uses_of("no-folder"), 0u);
  EXPECT_EQ(uses_of("climb"), 0u);
  EXPECT_EQ(uses_of("refuse-sdk"), 0u);
  // Reading the active release does not ask for the version's folder, and the extra `note` member
  // does no harm; it is the lookup that finds the folder missing.
  EXPECT_EQ(read_active_release(store.storage(), "no-folder")->version, "2.0");
  EXPECT_FALSE(read_active_release(store.storage(), "bad-json"));
}

TEST(ComponentReference, LinksMustStayInsideTheStore) {
  tarvek::test::StoreFixture store;
  // The link targets exist in a folder of their own, so a refusal below cannot be put down to a
  // missing file.
  tarvek::test::TempDir outside;
  tarvek::test::write_file(outside / "secret.txt", "x");
  std::filesystem::create_directories(outside / "lib");
  tarvek::test::write_file(outside / "lib" / "x.dll", "x");
  namespace fs = std::filesystem;

  // A file, a folder and the root outside, each reached through a link inside the store.
  store.activate("link-file", "1.0");
  fs::create_symlink(outside / "secret.txt", store.component("link-file") / "1.0" / "x.dll");
  store.activate("link-folder", "1.0");
  fs::create_symlink(outside / "lib", store.component("link-folder") / "1.0" / "lib");
  // Laid out by hand because `1.0` must itself be the link: create_symlink fails on a path that
  // already exists, as the version folder does after activate().
  fs::create_directories(store.component("link-version"));
  tarvek::test::write_file(store.component("link-version") / "active.json", R"({"version": "1.0"})");
  fs::create_symlink(outside / "lib", store.component("link-version") / "1.0");
  fs::create_directories(store.component("link-root"));
  tarvek::test::write_file(store.component("link-root") / "active.json", R"({"version": "1.0"})");
  fs::create_symlink("/", store.component("link-root") / "1.0");
  // A version folder that links to another version of the same store stays inside.
  store.activate("link-inside", "1.0");
  store.add_file("link-inside", "1.0", "x.dll");
  tarvek::test::write_file(store.component("link-inside") / "active.json", R"({"version": "current"})");
  // A relative link target is read from the folder that holds the link, so `current` leads to the
  // 1.0 beside it.
  fs::create_symlink("1.0", store.component("link-inside") / "current");

  struct Case {
    std::string reference;
    std::string expected;  // empty: resolves
  };
  // A target outside the store gives the same message as a component without an active version,
  // not the one for a missing file.
  const Case cases[] = {
      {"component:link-file/x.dll", "component link-file is not installed"},
      {"component:link-folder/lib/x.dll", "component link-folder is not installed"},
      {"component:link-folder/lib", "component link-folder is not installed"},
      {"component:link-version/x.dll", "component link-version is not installed"},
      {"component:link-root/etc", "component link-root is not installed"},
      {"component:link-root", "component link-root is not installed"},
      {"component:link-inside/x.dll", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reference);
    auto r = resolve_component_reference(store.storage(), k.reference);
    if (k.expected.empty()) {
      ASSERT_TRUE(r) << error_chain_text(r.error());
      // The path keeps the name from active.json, `current`, instead of the folder that the link
      // leads to.
      EXPECT_EQ(*r, store.component("link-inside") / "current" / "x.dll");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(error_chain_text(r.error()), k.expected);
    }
  }
  EXPECT_TRUE(in_use("link-inside", "current"));
  EXPECT_EQ(uses_of("link-file") + uses_of("link-folder") + uses_of("link-root"), 0u);
}

TEST(ComponentReference, WalkReplacesTextsAnywhereButKeys) {
  tarvek::test::StoreFixture store;
  store.activate("walk-sdk", "7");
  store.add_file("walk-sdk", "7", "a.dll");
  const std::string a = (store.component("walk-sdk") / "7" / "a.dll").string();
  auto doc = json::Json::parse(R"({
    "x": "component:walk-sdk/a.dll",
    "list": ["component:walk-sdk/a.dll", 5, null, ["component:walk-sdk/a.dll"]],
    "undeclared": {"deep": "component:walk-sdk/a.dll"},
    "component:walk-sdk/a.dll": "key stays",
    "capital": "Component:walk-sdk/a.dll",
    "short": "component"
  })");
  // Works on `doc` in place, so the checks below read the same value that was passed in.
  auto r = resolve_component_references(doc, store.storage());
  ASSERT_TRUE(r) << error_chain_text(r.error());
  EXPECT_EQ(doc["x"], a);
  EXPECT_EQ(doc["list"][0], a);
  EXPECT_EQ(doc["list"][1], 5);
  EXPECT_EQ(doc["list"][3][0], a);
  EXPECT_EQ(doc["undeclared"]["deep"], a);
  EXPECT_EQ(doc["component:walk-sdk/a.dll"], "key stays");
  // Without the exact prefix a text is ordinary data and stays as it is, whereas a direct lookup
  // of such a text is an error.
  EXPECT_EQ(doc["capital"], "Component:walk-sdk/a.dll");
  EXPECT_EQ(doc["short"], "component");
  // Four texts were replaced, but they share one version and so one entry.
  EXPECT_EQ(uses_of("walk-sdk"), 1u);
}

TEST(ComponentReference, WalkStopsAtTheFirstFailureInKeyOrder) {
  tarvek::test::StoreFixture store;
  store.activate("order-sdk", "1");
  // json::Json keeps object keys sorted, so the walk meets a, b, c and not the written order b, a,
  // c. Both `b` and `c` are faulty, and the error must be the one for `b`.
  auto doc = json::Json::parse(R"({"b": "component:order-missing", "a": "component:order-sdk", "c": "component:.x"})");
  auto r = resolve_component_references(doc, store.storage());
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), "component order-missing is not installed");
  // "a" sorts first and was replaced before the failure.
  EXPECT_EQ(doc["a"], (store.component("order-sdk") / "1").string());
  // The walk ends at the failure, which leaves the document partly replaced. A caller cannot count
  // on its old content after an error.
  EXPECT_EQ(doc["c"], "component:.x");
}

TEST(ComponentsInUse, GrowsWithEachNewVersionAndIsSafeAcrossThreads) {
  tarvek::test::StoreFixture store;
  store.activate("grow-sdk", "1");
  ASSERT_TRUE(resolve_component_reference(store.storage(), "component:grow-sdk"));
  ASSERT_TRUE(resolve_component_reference(store.storage(), "component:grow-sdk"));
  EXPECT_EQ(uses_of("grow-sdk"), 1u);
  // A change of active version adds an entry and keeps the old one: paths handed out earlier still
  // point into version 1.
  store.activate("grow-sdk", "2");
  ASSERT_TRUE(resolve_component_reference(store.storage(), "component:grow-sdk"));
  EXPECT_EQ(uses_of("grow-sdk"), 2u);
  EXPECT_TRUE(in_use("grow-sdk", "1"));
  EXPECT_TRUE(in_use("grow-sdk", "2"));

  // All eight components are set up before the first thread starts, so no lookup meets a store
  // that is still changing.
  for (int k = 0; k < 8; ++k) store.activate("thread-sdk-" + std::to_string(k), "v" + std::to_string(k));
  std::vector<std::thread> threads;
  // Four threads make 20 rounds over 8 components, 640 lookups in all, competing to add the same 8
  // entries.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store] {
      for (int round = 0; round < 20; ++round)
        for (int k = 0; k < 8; ++k)
          (void)resolve_component_reference(store.storage(), "component:thread-sdk-" + std::to_string(k));
    });
  }
  // The threads hold `store` by reference and must end before it goes out of scope. The checks
  // wait for them too: lookup results are discarded inside the threads, so the entries are what
  // shows that the lookups succeeded.
  for (auto& th : threads) th.join();
  for (int k = 0; k < 8; ++k) EXPECT_TRUE(in_use("thread-sdk-" + std::to_string(k), "v" + std::to_string(k)));
}

}  // namespace
