// Installing releases into a component store on disk, with downloads copied from a folder of
// published files and the driver tool played by a recording fake.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/fs.hpp"
#include "tarvek-station/src/components/release_install.hpp"
#include "tarvek-station/src/components/setup_step.hpp"
#include "tarvek-station/src/config/components.hpp"
#include "tests/components/store_fixture.hpp"
#include "tests/support/fake_command_runner.hpp"
#include "tests/archive/tar_fixture.hpp"
#include "tests/support/helpers.hpp"

namespace sc = tarvek::station::components;
namespace tc = tarvek::test::components;
namespace fs = std::filesystem;
using tarvek::error_chain_text;
using tarvek::Result;
using tarvek::test::read_file;
using tarvek::test::write_file;
using Json = tarvek::json::Json;

namespace {

// Installs releases into a store in a temporary folder and checks the returned JSON, the files
// left on disk and the recorded driver tool calls. release() publishes files whose text depends on
// name and version, install() runs the installer with downloads copied from pub, and
// install_with() takes another download function so that a test can count or refuse calls. All of
// them use the fixture's storage, options, cancel flag and progress list, so a test changes these
// before the install they are meant for. The failure tests compare the store before and after,
// since a failed install must leave the active version alone.
struct Store : ::testing::Test {
  tarvek::test::TempDir dir;
  fs::path storage = dir / "data";
  tc::Published pub{dir / "published"};
  tarvek::test::FakeCommandRunner runner;
  sc::InstallOptions options{runner};
  tarvek::StopFlag cancel;
  std::vector<std::pair<std::size_t, std::size_t>> progress;

  // The path is built from storage at each call, so a test that points storage elsewhere must do
  // so before it asks for a component folder.
  fs::path component(const std::string& name) { return storage / "station" / "components" / name; }

  Result<sc::ComponentInstallResult> install(const sc::Release& r) { return install_with(r, pub.download()); }
  // Each progress call is stored as a pair of files done and files in total. The list is not
  // emptied between installs.
  Result<sc::ComponentInstallResult> install_with(const sc::Release& r, const sc::DownloadFile& download) {
    return sc::install_component_release(
        storage, r, download, [this](std::size_t d, std::size_t t) { progress.emplace_back(d, t); }, cancel, options);
  }
  // The streamed error text is evaluated only when the expectation fails, so error() is not read
  // on a success. A failure returns a null value, and the test goes on without reading an empty
  // result.
  Json must(const Result<sc::ComponentInstallResult>& r) {
    EXPECT_TRUE(r) << error_chain_text(r.error());
    return r ? *r : Json();
  }
  // On an unexpected success the text starts with "installed " and shows the result, so the failed
  // comparison tells what happened.
  std::string error_of(const Result<sc::ComponentInstallResult>& r) {
    return r ? "installed " + tarvek::json::to_compact(*r) : error_chain_text(r.error());
  }
  // A release of `n` text files "f0.txt" ... with contents that depend on the version.
  sc::Release release(const std::string& name, const std::string& version, int n = 2,
                      sc::ComponentKind kind = sc::ComponentKind::Library) {
    std::vector<sc::ComponentFile> files;
    for (int i = 0; i < n; ++i)
      files.push_back(pub.add("f" + std::to_string(i) + ".txt", name + " " + version + " file " + std::to_string(i)));
    return tc::release_of(name, version, files, kind);
  }
};

}  // namespace

TEST_F(Store, FreshInstall) {
  // One path has nested folders and the other has spaces, so both must come through as real
  // folders below the version.
  auto r = tc::release_of("zwo-sdk", "1.0",
                          {pub.add("lib/x64/ASICamera2.dll", "dll bytes"), pub.add("My Docs/read me.txt", "hello\n")});
  r.notes = "first";
  Json result = must(install(r));
  // A library has no driver step, hence the null in "drivers", and it takes effect at the next
  // station start. Without an earlier version "previous" is null as well.
  EXPECT_EQ(tarvek::json::to_compact(result),
            R"({"drivers":null,"fetched_files":2,"name":"zwo-sdk","previous":null,"pruned":[],)"
            R"("takes_effect":"at the next station start","version":"1.0"})");
  const fs::path v = component("zwo-sdk") / "1.0";
  EXPECT_EQ(read_file(v / "lib" / "x64" / "ASICamera2.dll"), "dll bytes");
  EXPECT_EQ(read_file(v / "My Docs" / "read me.txt"), "hello\n");
  // The record keeps its members in a fixed order and ends without a line break. The sizes are
  // byte counts: "dll bytes" is 9 and "hello" with its line end is 6.
  EXPECT_EQ(read_file(v / "release.json"),
            "{\n"
            "  \"name\": \"zwo-sdk\",\n"
            "  \"version\": \"1.0\",\n"
            "  \"kind\": \"library\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"path\": \"lib/x64/ASICamera2.dll\",\n"
            "      \"bytes\": 9,\n"
            "      \"sha256\": \"" + tc::sha_of("dll bytes") + "\"\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"My Docs/read me.txt\",\n"
            "      \"bytes\": 6,\n"
            "      \"sha256\": \"" + tc::sha_of("hello\n") + "\"\n"
            "    }\n"
            "  ],\n"
            "  \"notes\": \"first\",\n"
            "  \"publishedAt\": null\n"
            "}");
  EXPECT_EQ(read_file(component("zwo-sdk") / "active.json"), "{\n  \"version\": \"1.0\",\n  \"previous\": null\n}");
  EXPECT_EQ(tc::entries(component("zwo-sdk")), (std::set<std::string>{"1.0", "active.json"}));
  // Progress is reported after each finished file, so two files give 1 of 2 and 2 of 2, with no
  // call for zero.
  EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}, {2, 2}}));
  EXPECT_TRUE(runner.commands().empty());
}

TEST_F(Store, SameReleaseAgainDownloadsNothingAndKeepsPrevious) {
  const auto v1 = release("zwo-sdk", "1");
  const auto v2 = release("zwo-sdk", "2");
  must(install(v1));
  must(install(v2));
  // The record is damaged while the files stay intact. Whether a version is in place is judged by
  // its files, so nothing is downloaded, but the record is written anew.
  write_file(component("zwo-sdk") / "2" / "release.json", "{}");
  const int downloads = pub.downloads;
  progress.clear();

  Json again = must(install(v2));
  EXPECT_EQ(again["fetched_files"], 0);
  // Version 2 is already active here. Naming it as its own predecessor would lose the way back to
  // 1 and let 1 be pruned, so the earlier value is kept.
  EXPECT_EQ(again["previous"], "1");
  EXPECT_EQ(again["pruned"], Json::array());
  EXPECT_EQ(pub.downloads, downloads);
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(read_file(component("zwo-sdk") / "2" / "release.json"), tarvek::json::to_pretty(sc::release_record(v2)));
  EXPECT_EQ(read_file(component("zwo-sdk") / "active.json"), "{\n  \"version\": \"2\",\n  \"previous\": \"1\"\n}");
}

TEST_F(Store, OneChangedByteDownloadsEverythingAndSwaps) {
  const auto v1 = release("zwo-sdk", "1", 3);
  must(install(v1));
  const fs::path v = component("zwo-sdk") / "1";
  std::string changed = read_file(v / "f1.txt");
  // Flipping the lowest bit turns the first letter from z into { and leaves the length as it was,
  // so only the SHA-256 can show the change.
  changed[0] ^= 0x01;
  write_file(v / "f1.txt", changed);
  write_file(v / "stray.txt", "not in the release");
  const int downloads = pub.downloads;

  Json again = must(install(v1));
  EXPECT_EQ(again["fetched_files"], 3);
  // All three files are fetched again although two were intact, because the new folder is built
  // complete before it takes the old one's place.
  EXPECT_EQ(pub.downloads, downloads + 3);
  EXPECT_EQ(read_file(v / "f1.txt"), "zwo-sdk 1 file 1");
  EXPECT_FALSE(fs::exists(v / "stray.txt"));  // the whole folder was replaced
  EXPECT_EQ(tc::entries(component("zwo-sdk")), (std::set<std::string>{"1", "active.json"}));
  // The replaced folder of the same version is gone from the store but is not reported as a pruned
  // version.
  EXPECT_EQ(again["pruned"], Json::array());
}

// A kept archive is judged by its marker alone: the trimmed text must equal the published
// SHA-256 exactly.
TEST_F(Store, ArchiveMarkerDecidesWhetherTheVersionStays) {
  struct Case {
    const char* what;
    std::string marker;  // empty: no marker file
    bool kept;
  };
  // This digest belongs to no real archive. That is enough, because a kept archive is never read
  // again: only the marker text is compared with it.
  const std::string sha(64, 'c');
  std::string upper = sha;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<Case> cases{
      {"exact", sha, true},
      {"final line end", sha + "\n", true},
      {"spaces and CR LF", "  " + sha + " \r\n", true},
      {"upper case", upper, false},
      {"shorter", sha.substr(1), false},
      {"not UTF-8", sha + "\xff", false},
      {"missing", "", false},
  };
  int k = 0;
  for (const auto& c : cases) {
    const std::string name = "astap-" + std::to_string(k++);
    const auto plain = pub.add("readme.txt", "read me");
    // The plain file matches its digest in every case, so the marker alone makes the difference
    // between keeping and downloading.
    const auto r = tc::release_of(name, "1", {sc::ComponentFile{"db/d80.tar.gz", 1000, sha}, plain},
                                  sc::ComponentKind::Data);
    const fs::path v = component(name) / "1";
    // The version folder is laid out by hand, without an install, so that each case can have its
    // own marker.
    write_file(v / "readme.txt", "read me");
    write_file(v / "db" / "d80_0101.1476", "star data");
    if (!c.marker.empty()) write_file(v / "db" / "d80.tar.gz.unpacked", c.marker);
    int downloads = 0;
    // Any download is counted and refused, so a version that is not kept shows up as the error
    // "offline".
    auto result = install_with(r, [&](const std::string&, std::uint64_t, const fs::path&) -> Result<void> {
      ++downloads;
      return tarvek::fail("offline");
    });
    if (c.kept) {
      ASSERT_TRUE(result) << c.what << ": " << error_chain_text(result.error());
      EXPECT_EQ((*result)["fetched_files"], 0) << c.what;
      EXPECT_EQ(downloads, 0) << c.what;
    } else {
      EXPECT_EQ(error_of(result), "offline") << c.what;
      // The release has two files but one call is counted: the first failed download ends the
      // attempt.
      EXPECT_EQ(downloads, 1) << c.what;
      // The old folder is moved only after everything has been downloaded, so its unpacked data is
      // still there, and the hidden staging folder has been removed.
      EXPECT_EQ(read_file(v / "db" / "d80_0101.1476"), "star data") << c.what;
      EXPECT_TRUE(tc::hidden_entries(component(name)).empty()) << c.what;
    }
  }
}

// Upper-case hexadecimal passes validation but never equals the computed digest; a wrong size
// fails the same way. Nothing of the attempt stays.
TEST_F(Store, DownloadThatDoesNotVerify) {
  const std::string content = "driver inf";
  const auto good = pub.add("a.inf", content);
  std::string upper = good.sha256;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The same content is published under the upper-case name too, so the download succeeds and the
  // refusal comes from the comparison afterwards.
  write_file(pub.dir / upper, content);
  // The content is 10 bytes long, so the two wrong sizes are 11 and 9, one on either side.
  const std::vector<std::pair<std::string, sc::ComponentFile>> cases{
      {"upper-case sha256", sc::ComponentFile{"drv/a.inf", good.bytes, upper}},
      {"size one more", sc::ComponentFile{"drv/a.inf", good.bytes + 1, good.sha256}},
      {"size one less", sc::ComponentFile{"drv/a.inf", good.bytes - 1, good.sha256}},
  };
  for (const auto& [what, file] : cases) {
    auto r = install(tc::release_of("wch-ch340", "1", {file}));
    EXPECT_EQ(error_of(r), "drv/a.inf: size or SHA-256 differs") << what;
    EXPECT_TRUE(tc::entries(component("wch-ch340")).empty()) << what;
  }
}

TEST_F(Store, InvalidReleaseTouchesNothing) {
  // One release has a path that climbs out of its folder, the next a version that does. Both are
  // refused before the first download and before the storage folder is created.
  auto r = tc::release_of("zwo-sdk", "1", {sc::ComponentFile{"../escape.txt", 1, std::string(64, 'a')}});
  EXPECT_EQ(error_of(install(r)), "invalid component file list");
  r = tc::release_of("zwo-sdk", "..", {sc::ComponentFile{"a.txt", 1, std::string(64, 'a')}});
  EXPECT_EQ(error_of(install(r)), "invalid component release");
  EXPECT_EQ(pub.downloads, 0);
  EXPECT_FALSE(fs::exists(storage));
}

// Version 2 over 1 keeps both; version 3 prunes 1 unless something uses it.
TEST_F(Store, OlderVersionsArePrunedUnlessInUse) {
  struct Case {
    std::string name;
    bool global_use;  // the loaded configuration's set
    bool extra_use;   // the caller's own set
  };
  // This set belongs to the whole process and the entry is not taken out again, so the name must
  // be one that no other test uses.
  tarvek::station::ComponentsInUse::instance().add("prune-global", "1");
  for (const Case& c : {Case{"prune-none", false, false}, Case{"prune-global", true, false},
                        Case{"prune-extra", false, true}}) {
    // The options live through all rounds of the loop, so the set from the round before has to be
    // emptied.
    options.also_in_use.clear();
    if (c.extra_use) options.also_in_use.emplace(c.name, "1");
    must(install(release(c.name, "1")));
    // After the second install 2 is active and 1 is the previous version. Both are kept whatever
    // the in-use sets say, so nothing is pruned yet.
    Json second = must(install(release(c.name, "2")));
    EXPECT_EQ(second["previous"], "1");
    EXPECT_EQ(second["pruned"], Json::array());
    EXPECT_EQ(tc::entries(component(c.name)), (std::set<std::string>{"1", "2", "active.json"}));

    // Now 3 is active and 2 is the previous version, so 1 stays only if one of the two sets names
    // it.
    Json third = must(install(release(c.name, "3")));
    EXPECT_EQ(third["previous"], "2");
    const bool kept = c.global_use || c.extra_use;
    EXPECT_EQ(third["pruned"], kept ? Json::array() : Json::array({"1"})) << c.name;
    EXPECT_EQ(fs::exists(component(c.name) / "1"), kept) << c.name;
    EXPECT_TRUE(fs::exists(component(c.name) / "2"));
  }
}

TEST_F(Store, LeftoverStagingIsPrunedButLinksAndFilesStay) {
  const fs::path comp = component("qhy-sdk");
  // A staging folder is a hidden folder beside the versions: a dot, the version, a dash and a
  // unique id. This one plays the remains of an install that was broken off.
  const std::string staging = ".1-6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";
  write_file(comp / staging / "f0.txt", "half");
  write_file(comp / "notes.txt", "operator's notes");
  // Links to folders, one of them named like an old version: pruning must neither follow nor
  // remove them.
  write_file(dir / "outside" / "keep.txt", "outside the store");
  fs::create_directory_symlink(dir / "outside", comp / "0");
  fs::create_directory_symlink(dir / "nowhere", comp / "dangling");
  // A real folder whose number is higher than the installed 1. It is pruned all the same: what
  // counts is being active, previous or in use, not the order of version numbers.
  write_file(comp / "9" / "old.txt", "old version");

  Json result = must(install(release("qhy-sdk", "1")));
  EXPECT_EQ(tc::strings(result["pruned"]), (std::vector<std::string>{staging, "9"}));
  // Pruning removes real folders only, so the two links and the operator's file are still listed
  // beside the new version.
  EXPECT_EQ(tc::entries(comp), (std::set<std::string>{"0", "1", "active.json", "dangling", "notes.txt"}));
  EXPECT_TRUE(fs::is_symlink(comp / "0"));
  EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "outside the store");
  // The link points to nothing, so its own status is asked for; a check that follows the link
  // would report that nothing is there.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(comp / "dangling")));
}

TEST_F(Store, CancelLeavesTheStoreAsItWas) {
  must(install(release("zwo-sdk", "1")));
  const std::string active = read_file(component("zwo-sdk") / "active.json");
  progress.clear();
  auto v2 = release("zwo-sdk", "2", 3);
  // The installer is called directly because this test needs a progress callback of its own in
  // place of the recording one.
  auto r = sc::install_component_release(
      storage, v2, pub.download(),
      [&](std::size_t done, std::size_t) {
        // The request comes from inside the install, after the first of three files, so the
        // installer has to look at the flag between files.
        if (done == 1) cancel.request();
      },
      cancel, options);
  EXPECT_EQ(error_of(r), "cancelled");
  EXPECT_EQ(tc::entries(component("zwo-sdk")), (std::set<std::string>{"1", "active.json"}));
  EXPECT_EQ(read_file(component("zwo-sdk") / "active.json"), active);
  // Two downloads belong to version 1 and one to version 2, so no further file was begun after the
  // request.
  EXPECT_EQ(pub.downloads, 2 + 1);
}

// The disk fills up in the middle of the second file.
TEST_F(Store, HalfWrittenDownloadLeavesTheStoreAsItWas) {
  must(install(release("zwo-sdk", "1")));
  const std::string active = read_file(component("zwo-sdk") / "active.json");
  auto v2 = release("zwo-sdk", "2", 3);
  int calls = 0;
  auto r = install_with(v2, [&](const std::string& sha, std::uint64_t bytes, const fs::path& target) -> Result<void> {
    // The first file is copied normally, so a finished file is also in staging when the second one
    // fails.
    if (++calls < 2) return pub.download()(sha, bytes, target);
    // The second file's text has 16 bytes, so 8 are written before the error is returned: a
    // partial file is really on disk.
    write_file(target, read_file(pub.dir / sha).substr(0, bytes / 2));
    return tarvek::fail(tarvek::platform::os_error(ENOSPC));
  });
  // The system error reaches the caller unchanged, with no text put before it.
  EXPECT_EQ(error_of(r), tarvek::platform::os_error_text(ENOSPC));
  EXPECT_EQ(tc::entries(component("zwo-sdk")), (std::set<std::string>{"1", "active.json"}));
  EXPECT_EQ(read_file(component("zwo-sdk") / "active.json"), active);
  EXPECT_EQ(read_file(component("zwo-sdk") / "1" / "f0.txt"), "zwo-sdk 1 file 0");
}

// The version folder that was there survives a swap that fails at either rename.
TEST_F(Store, FailedSwapRestoresTheOldVersion) {
  for (const bool fail_aside : {true, false}) {
    const std::string name = fail_aside ? "swap-aside" : "swap-in";
    // The hook of the round before holds references to that round's variables, so it must be
    // dropped before the next install. An empty hook stands for the ordinary rename.
    options.rename_folder = {};
    const auto v1 = release(name, "1");
    must(install(v1));
    const fs::path v = component(name) / "1";
    // An intact version would be kept without any rename, so the file is damaged to force a swap.
    write_file(v / "f0.txt", "damaged");
    const std::string active = read_file(component(name) / "active.json");

    int renames = 0;
    options.rename_folder = [&](const fs::path& from, const fs::path& to) -> Result<void> {
      ++renames;
      const bool moving_old_aside = from == v;
      const bool moving_staging_in = to == v && from.filename().string().starts_with(".");
      // Putting the old folder back also ends at v and may also start from a hidden name. The
      // count tells the two apart: the second rename brings staging in, the third restores, and
      // the third must go through.
      if ((fail_aside && moving_old_aside) || (!fail_aside && moving_staging_in && renames == 2)) {
        return tarvek::fail("rename refused");
      }
      std::error_code ec;
      fs::rename(from, to, ec);
      if (ec) return tarvek::fail(ec.message());
      return {};
    };
    EXPECT_EQ(error_of(install(v1)), "rename refused") << name;
    // The damaged text proves that the very folder from before is back, not a newly downloaded
    // one.
    EXPECT_EQ(read_file(v / "f0.txt"), "damaged") << name;
    EXPECT_EQ(tc::entries(component(name)), (std::set<std::string>{"1", "active.json"})) << name;
    EXPECT_EQ(read_file(component(name) / "active.json"), active) << name;
    // Refusing the first rename leaves nothing to undo, so there is just one call. Refusing the
    // second takes a third to restore.
    EXPECT_EQ(renames, fail_aside ? 1 : 3) << name;  // aside, in (refused), back
  }
}

TEST_F(Store, DriverTool) {
  struct Case {
    int exit;
    std::string out;
    std::string outcome;  // the "drivers" value, or the error
  };
  // Exit codes 0, 3010 and 259 count as success, and 1 and 2 as failure. A success lists the
  // output line by line, trimmed and without empty lines; a failure trims only the ends of the
  // whole text, so the inner line break and indent stay. A byte that is not UTF-8 becomes U+FFFD.
  const std::vector<Case> cases{
      {0, "Microsoft PnP Utility\r\n\r\n  Driver package added successfully.  \r\n",
       R"({"exit":0,"output":["Microsoft PnP Utility","Driver package added successfully."]})"},
      {3010, "System reboot is needed.\n", R"({"exit":3010,"output":["System reboot is needed."]})"},
      {259, "", R"({"exit":259,"output":[]})"},
      {1, "\r\n  Adding driver package failed:\r\n  Access is denied.\r\n\r\n",
       "pnputil failed (1): Adding driver package failed:\r\n  Access is denied."},
      {2, "bad \xff byte", "pnputil failed (2): bad \xEF\xBF\xBD byte"},
  };
  // A storage folder whose path holds spaces and quotes reaches the tool as one argument.
  storage = dir / "Station \"North\" data";
  int k = 0;
  for (const auto& c : cases) {
    // Each case gets a component of its own, so an active.json left by an earlier success cannot
    // hide a failure.
    const std::string name = "drv-" + std::to_string(k++);
    // The third argument is error output; it appears in none of the expected outcomes.
    runner.script_exit(c.exit, c.out, "stderr is not read");
    const auto before = runner.commands().size();
    auto r = install(release(name, "1", 1, sc::ComponentKind::Driver));
    const fs::path v = component(name) / "1";

    ASSERT_EQ(runner.commands().size(), before + 1);
    const auto cmd = runner.commands().back();
    EXPECT_EQ(cmd.program, "pnputil");
    // The pattern goes to the tool as it is written, with the star, and finding the files in
    // subfolders is left to the tool.
    EXPECT_EQ(cmd.args, (std::vector<std::string>{"/add-driver", (v / "*.inf").string(), "/subdirs", "/install"}));
    EXPECT_EQ(cmd.input, "");
    if (r) {
      EXPECT_EQ(tarvek::json::to_compact((*r)["drivers"]), c.outcome);
      EXPECT_EQ((*r)["takes_effect"], "now");
      EXPECT_TRUE(fs::exists(component(name) / "active.json"));
    } else {
      EXPECT_EQ(error_chain_text(r.error()), c.outcome);
      // The files stay; the version is not made active.
      EXPECT_TRUE(fs::exists(v / "release.json"));
      // The files are moved into place first, then the tool runs, and active.json is written last.
      // A failed tool therefore leaves a complete but inactive version.
      EXPECT_FALSE(fs::exists(component(name) / "active.json"));
    }
  }

  // A tool named by its path is run as given: where it is missing the component fails with
  // the start error.
  options.driver_tool = "/opt/none/pnputil";
  // The scripted answer is an error in place of an exit code, as when the program cannot be
  // started at all.
  runner.script(tarvek::fail("start /opt/none/pnputil: No such file or directory"));
  auto r = install(release("drv-missing", "1", 1, sc::ComponentKind::Driver));
  EXPECT_EQ(error_of(r), "start /opt/none/pnputil: No such file or directory");
  EXPECT_EQ(runner.commands().back().program, "/opt/none/pnputil");
  EXPECT_FALSE(fs::exists(component("drv-missing") / "active.json"));
}

TEST(DriverToolLookup, OnlyNamesAreLookedUpOnTheSearchPath) {
  tarvek::platform::SystemCommandRunner system;
  // Only a bare name is looked up. A program with a slash gives false even when it exists, as
  // /bin/sh does, and so does an empty name.
  const std::vector<std::pair<std::string, bool>> cases{
      {"sh", true}, {"tarvek-no-such-driver-tool", false}, {"/bin/sh", false}, {"", false}, {"bin/sh", false}};
  for (const auto& [program, found] : cases) EXPECT_EQ(system.on_search_path(program), found) << program;
}

TEST_F(Store, VersionsInUseFromStationConfig) {
  must(install(release("zwo-sdk", "3.1")));
  must(install(release("qhy-sdk", "2")));
  const fs::path config = dir / "station.json";
  // A missing file gives an empty set, meaning nothing is in use; the unreadable file at the end
  // gives no set at all.
  EXPECT_EQ(sc::versions_in_use(storage, config), std::set<sc::VersionPair>{});

  // References are found at any depth below "devices", in objects and in lists. Those that yield
  // nothing are guide-k100, which is not installed, a name that climbs out of the folder, text
  // without the prefix, and the entry outside "devices".
  write_file(config, R"({"devices": {"camera": {"sdk": "component:zwo-sdk/lib/x64/ASICamera2.dll"},
                          "list": ["component:qhy-sdk", "component:guide-k100/db", "component:../x", "zwo-sdk"]},
                          "other": "component:"})");
  // A reference names no version, so the pair is completed with the component's active one: 3.1
  // for zwo-sdk and 2 for qhy-sdk.
  EXPECT_EQ(sc::versions_in_use(storage, config),
            (std::set<sc::VersionPair>{{"qhy-sdk", "2"}, {"zwo-sdk", "3.1"}}));

  write_file(config, R"({"devices": )");
  // An empty set here would let every older version be pruned, so the caller must be able to tell
  // "unknown" from "none".
  EXPECT_EQ(sc::versions_in_use(storage, config), std::nullopt);
}

TEST(ComponentStep, DownloadProgressInTenths) {
  // 20 files print nothing and 21 print all ten lines, so the limit lies between them. Above it a
  // file is less than a tenth of the whole, so no line is jumped over.
  for (std::size_t total : {1u, 20u, 21u, 25u, 40u, 1000u}) {
    std::string printed;
    // The state remembers between calls what has been printed, so each run of downloads needs a
    // new one.
    sc::DownloadProgress state;
    for (std::size_t done = 1; done <= total; ++done)
      sc::print_download_progress(done, total, state, [&](std::string_view t) { printed += t; });
    EXPECT_EQ(printed, total <= 20 ? "" : "  10%\n  20%\n  30%\n  40%\n  50%\n  60%\n  70%\n  80%\n  90%\n  100%\n")
        << total;
  }
}

TEST(ComponentStep, ResultJson) {
  Json ok = {{"name", "zwo-sdk"}, {"fetched_files", 0}};
  // A success is passed through as it is; only a failure is wrapped in an object with "error".
  EXPECT_EQ(sc::component_result_json(ok), ok);
  // Context added later stands first in the text, so the step that failed is read before its
  // cause.
  Result<Json> failed = tarvek::fail(tarvek::Error("connection refused").context("connect hub:443"));
  EXPECT_EQ(tarvek::json::to_compact(sc::component_result_json(failed)), R"({"error":"connect hub:443: connection refused"})");
}

// ---- Archives: unpacked where they lie, remembered by a marker, never let out of the store.

namespace {

// Each entry already holds its header and padded content, so joining them and adding the closing
// blocks gives a whole tar, which is then compressed.
std::string tar_gz(const std::vector<std::string>& entries) {
  std::string tar;
  for (const auto& e : entries) tar += e;
  return tarvek::test::tar::gzip(tar + tarvek::test::tar::end_blocks());
}

}  // namespace

TEST_F(Store, ArchiveIsUnpackedInItsFolderAndMarked) {
  namespace tt = tarvek::test::tar;
  // Type 5 entries are folders. Names with and without a leading "./" are mixed, and both must end
  // up below the archive's own folder.
  const std::string archive = tar_gz({tt::entry("./", "", '5'), tt::entry("./d80_0101.1476", "stars"),
                                      tt::entry("sub/", "", '5'), tt::entry("sub/x.txt", "x")});
  const auto db = pub.add("db/d80.tar.gz", archive);
  const auto r = tc::release_of("astap-d80", "2024.1", {db, pub.add("readme.txt", "read me")}, sc::ComponentKind::Data);
  must(install(r));
  const fs::path v = component("astap-d80") / "2024.1";
  EXPECT_EQ(read_file(v / "db" / "d80_0101.1476"), "stars");
  EXPECT_EQ(read_file(v / "db" / "sub" / "x.txt"), "x");
  // The archive itself does not stay beside its contents; the marker with its SHA-256 takes its
  // place.
  EXPECT_FALSE(fs::exists(v / "db" / "d80.tar.gz"));
  EXPECT_EQ(read_file(v / "db" / "d80.tar.gz.unpacked"), db.sha256);

  const int downloads = pub.downloads;
  Json again = must(install(r));
  // The archive is no longer on disk to be hashed, so this second install can only rely on the
  // marker.
  EXPECT_EQ(again["fetched_files"], 0);
  EXPECT_EQ(pub.downloads, downloads);
}

// The archive is read from outside the folder it unpacks into: an entry of its own name is one
// of its files like any other. A tool it ships stays executable.
TEST_F(Store, AnEntryNamedLikeTheArchiveIsKeptAndToolsStayExecutable) {
  namespace tt = tarvek::test::tar;
  const std::string tool = "#!/bin/sh\necho ok\n";
  // The first entry has the archive's own name and would overwrite the archive if it lay in the
  // same folder. The last entry shows that reading went on correctly past that point.
  const std::string archive =
      tar_gz({tt::entry("d80.tar.gz", "an entry, not the archive"),
              tt::block({.name = "bin/tool", .size = tt::octal_size(tool.size()), .mode = "0000755"}) + tool +
                  tt::padding(tool.size()),
              tt::entry("after.txt", "read after the entry")});
  const auto db = pub.add("db/d80.tar.gz", archive);
  const auto r = tc::release_of("astap-d80", "1", {db}, sc::ComponentKind::Data);
  must(install(r));
  const fs::path v = component("astap-d80") / "1";
  EXPECT_EQ(read_file(v / "db" / "d80.tar.gz"), "an entry, not the archive");
  EXPECT_EQ(read_file(v / "db" / "after.txt"), "read after the entry");
  EXPECT_EQ(read_file(v / "db" / "d80.tar.gz.unpacked"), db.sha256);
  // The tool was stored with mode 0755, and its owner execute bit must survive unpacking. The mask
  // leaves that one bit, so other permissions do not matter; the plain text file below must not
  // gain it.
  EXPECT_NE(fs::status(v / "db" / "bin" / "tool").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(v / "db" / "after.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  // The place where the archive was kept while it was read has been cleared away too.
  EXPECT_EQ(tc::entries(component("astap-d80")), (std::set<std::string>{"1", "active.json"}));
}

TEST_F(Store, ArchiveThatCannotBeUnpackedLeavesTheStoreAsItWas) {
  namespace tt = tarvek::test::tar;
  must(install(release("astap-d80", "1")));
  const std::string active = read_file(component("astap-d80") / "active.json");
  // From the archive's folder, five levels up is the test's own folder.
  const std::vector<std::pair<std::string, std::string>> cases{
      {tar_gz({tt::entry("ok.txt", "fine"), tt::entry("../../../../../escape.txt", "out")}),
       "unpack db/d80.tar.gz: unsafe path in archive: ../../../../../escape.txt"},
      {tar_gz({tt::entry("ok.txt", "fine"), tt::entry("link", "", '2')}),
       "unpack db/d80.tar.gz: unsupported tar entry type 2 for link"},
      {"not gzip at all", "unpack db/d80.tar.gz: tar archive incomplete"},
  };
  for (const auto& [archive, error] : cases) {
    // Each archive comes after a plain file, and the first two archives begin with a valid entry,
    // so unpacking fails when part of version 2 already exists in staging.
    const auto r = tc::release_of("astap-d80", "2", {pub.add("a.txt", "a"), pub.add("db/d80.tar.gz", archive)});
    auto result = install(r);
    ASSERT_FALSE(result);
    // Only the beginning is compared, so the unpacker may add detail after it.
    EXPECT_TRUE(error_chain_text(result.error()).starts_with(error)) << error_chain_text(result.error());
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    // Neither a staging folder nor a version 2 is left, and version 1 is still the active one.
    EXPECT_EQ(tc::entries(component("astap-d80")), (std::set<std::string>{"1", "active.json"}));
    EXPECT_EQ(read_file(component("astap-d80") / "active.json"), active);
  }
}

// The driver tool as a real child process: a script in pnputil's place records its arguments
// one per line.
TEST_F(Store, DriverToolAsAChildProcess) {
  const fs::path bin = dir / "tool bin";
  const fs::path tool = bin / "pnputil";
  // The script writes its arguments to args.txt, prints answer.txt, and then exits with the number
  // in code.txt or, for "kill", ends itself with signal 9. All three files lie beside the script,
  // so the test steers it without changing the command line.
  write_file(tool,
             "#!/bin/sh\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args.txt\"\n"
             "cat \"$(dirname \"$0\")/answer.txt\"\n"
             "case $(cat \"$(dirname \"$0\")/code.txt\") in kill) kill -9 $$;; *) exit $(cat \"$(dirname \"$0\")/code.txt\");; esac\n");
  // Without the execute permission the script could not be started as a program.
  fs::permissions(tool, fs::perms::owner_all);
  tarvek::platform::SystemCommandRunner system;
  // These options are separate from the fixture's, which would send the call to the recording
  // fake.
  sc::InstallOptions real(system);
  real.driver_tool = tool.string();
  // With spaces and quotes in the path, any splitting or quoting on the way to the child would
  // show in args.txt.
  storage = dir / "Station \"North\" data";

  struct Case {
    std::string code;
    std::string outcome;
  };
  const std::vector<Case> cases{
      {"0", R"({"exit":0,"output":["Driver package added."]})"},
      {"1", "pnputil failed (1): Driver package added."},
      {"kill", "pnputil failed (terminated by signal 9 (SIGKILL)): Driver package added."},
  };
  int k = 0;
  for (const auto& c : cases) {
    // Both files are read while the script runs, so they must be written before each install.
    write_file(bin / "code.txt", c.code);
    write_file(bin / "answer.txt", "\r\n Driver package added. \r\n");
    const std::string name = "ch340-" + std::to_string(k++);
    auto r = sc::install_component_release(storage, release(name, "1", 1, sc::ComponentKind::Driver), pub.download(),
                                           {}, cancel, real);
    EXPECT_EQ(r ? tarvek::json::to_compact((*r)["drivers"]) : error_chain_text(r.error()), c.outcome) << c.code;
    const fs::path inf = component(name) / "1" / "*.inf";
    // Four lines mean four arguments, and the star is still there: no shell expanded or split
    // them.
    EXPECT_EQ(read_file(bin / "args.txt"), "/add-driver\n" + inf.string() + "\n/subdirs\n/install\n") << c.code;
  }

  // Given as a path, a missing tool counts as a failed start and not as a driver step to skip. The
  // reason after the path is the system's own text, so only the beginning is compared.
  real.driver_tool = (bin / "missing").string();
  auto r = sc::install_component_release(storage, release("ch340-missing", "1", 1, sc::ComponentKind::Driver),
                                         pub.download(), {}, cancel, real);
  ASSERT_FALSE(r);
  EXPECT_TRUE(error_chain_text(r.error()).starts_with("start " + (bin / "missing").string())) << error_chain_text(r.error());
}
