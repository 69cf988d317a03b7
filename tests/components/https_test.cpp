// The component index and component files fetched from the HTTP/1.1 test server (no client
// certificate), and setup's component step with its console text.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "tarvek-station/src/components/index.hpp"
#include "tarvek-station/src/components/release_install.hpp"
#include "tarvek-station/src/components/setup_step.hpp"
#include "tests/components/store_fixture.hpp"
#include "tests/support/fake_command_runner.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/https/https_server.hpp"
#include "tests/support/pki/trusted.hpp"

namespace sc = tarvek::station::components;
namespace tc = tarvek::test::components;
namespace th = tarvek::test::https;
namespace fs = std::filesystem;
using tarvek::error_chain_text;
using tarvek::Result;
using tarvek::test::read_file;
using tarvek::test::write_file;
using Json = tarvek::json::Json;

namespace {

// Publishes component files and an index below a local HTTPS server's document root, then runs the
// index fetch, the release installer and the setup step against that server. A test that installs
// first creates its files with release() and, where the step is used, names them in an index with
// publish_index(); only then does it call the code under test with base or origin. Outcomes are
// judged by the returned results, the server's request count, the text gathered in console and the
// folders below storage. The request count and console grow over a whole test, so a test notes or
// clears them before the call it measures.
constexpr const char* DOWNLOADS = "downloads/station/v3/";

// Members are initialised in the order declared: docroot and storage build on dir, pub on docroot,
// and step on runner. Destruction runs the other way, so the server is gone before the temporary
// folder that holds its documents is removed. Keep dir first and runner above step.
struct Hub : ::testing::Test {
  tarvek::test::TempDir dir;
  fs::path docroot = dir / "docs";
  std::unique_ptr<th::HttpsServer> server;
  std::string origin;     // https://localhost:PORT/files, as setup's origin
  std::string base;       // the downloads base under it
  tc::Published pub{docroot / DOWNLOADS / "components"};
  fs::path storage = dir / "data";
  tarvek::test::FakeCommandRunner runner;
  std::string console;
  // The printing callback appends to console, so text from several step calls piles up unless the
  // test clears it in between.
  sc::StepOptions step{sc::InstallOptions{runner}, [this](std::string_view t) { console += t; }};

  void SetUp() override {
    auto& p = tarvek::test::pki::trusted_pki();
    fs::create_directories(docroot);
    server = std::make_unique<th::HttpsServer>(
        th::ServerOptions{p.server_chain_pem(), p.server().key_pem, p.root().cert_pem, true, false, docroot});
    // The port is known only once the server object exists, so both addresses are formed after it.
    origin = "https://localhost:" + std::to_string(server->port()) + "/files";
    // DOWNLOADS ends in a slash, so base does too, and the tests can append "components/" or a
    // file name directly.
    base = origin + "/" + DOWNLOADS;
  }
  void publish_index(const std::string& text) { write_file(docroot / DOWNLOADS / "components.json", text); }
  // A success gives the word "fetched", which equals none of the expected error texts, so an
  // unexpected success shows up as a plain text mismatch.
  std::string fetch_error(const std::string& downloads_base) {
    auto r = sc::fetch_components_index(downloads_base, "zwo-sdk", std::nullopt);
    return r ? "fetched" : error_chain_text(r.error());
  }
  // The content carries name, version and index, as in "zwo-sdk 1 #3", so no two files of a
  // release share a SHA-256 and each is published and requested on its own.
  sc::Release release(const std::string& name, const std::string& version, int n) {
    std::vector<sc::ComponentFile> files;
    for (int i = 0; i < n; ++i)
      files.push_back(pub.add("bin/f" + std::to_string(i) + ".dll", name + " " + version + " #" + std::to_string(i)));
    return tc::release_of(name, version, files);
  }
  // Takes the release directly, without reading an index, so the request count afterwards holds
  // file downloads only. No progress callback is passed and the stop flag is a new one that nobody
  // requests.
  Result<sc::ComponentInstallResult> install_from_hub(const sc::Release& r, const std::string& files_base) {
    return sc::install_component_release(
        storage, r,
        [&](const std::string& sha, std::uint64_t bytes, const fs::path& target) {
          return sc::download_component_file(files_base, sha, bytes, target);
        },
        {}, tarvek::StopFlag(), step.install);
  }
  fs::path component(const std::string& name) { return storage / "station" / "components" / name; }
};

// The counter starts at 1, so the first of three components reads 1/3.
std::string header(const std::string& name, int i, int n) {
  return "正在安装组件 " + name + "（" + std::to_string(i) + "/" + std::to_string(n) + "）……\n";
}
std::string failure(const std::string& name, const std::string& error) {
  return "  组件 " + name + " 未装好：" + error + "（稍后可重新运行本程序）\n";
}

}  // namespace

TEST_F(Hub, IndexFetchFailures) {
  const std::string root = "https://localhost:" + std::to_string(server->port());
  // The index name is appended to whatever base is given, so the server's status and bytes paths
  // stand in for a downloads folder here.
  EXPECT_EQ(fetch_error(root + "/status/404/"), "download answered HTTP 404");
  // 16777217 is one byte more than the limit of 16777216, the smallest answer that must be
  // refused.
  EXPECT_EQ(fetch_error(root + "/bytes/16777217/"), "answer larger than 16777216 bytes");

  const std::string not_json = "{\"components\": [}";
  publish_index(not_json);
  // The expected text comes from the parser itself, so the test asks that its message is passed on
  // unchanged, not that it has a certain wording.
  EXPECT_EQ(fetch_error(base), error_chain_text(tarvek::json::parse_generic(not_json).error()));

  publish_index(R"({"files_base": "http://cdn.example/", "components": []})");
  // The component list is empty too, yet the error names files_base: the address is checked before
  // the release is looked up, and plain http is refused.
  EXPECT_EQ(fetch_error(base), "invalid files_base http://cdn.example/");

  // The index is read from its text: a repeated member is not lost to the generic value.
  publish_index(R"({"components": [{"name": "zwo-sdk", "version": "1", "kind": "library", "kind": "driver",
                    "files": []}]})");
  // Column 77 is the closing quote of the second "kind" on the first line, counted from 1.
  EXPECT_EQ(fetch_error(base), "invalid components.json: duplicate field `kind` at line 1 column 77");
}

TEST_F(Hub, IndexFetchFindsReleaseAndFilesBase) {
  const auto older = release("zwo-sdk", "1.1", 1);
  const auto newer = release("zwo-sdk", "1.2", 1);
  publish_index(tc::index_text({newer, older}));
  // Without a wanted version the fetch returns 1.2; further down "1.1" picks the older entry from
  // an index with the same two releases.
  auto r = sc::fetch_components_index(base, "zwo-sdk", std::nullopt);
  ASSERT_TRUE(r) << error_chain_text(r.error());
  EXPECT_EQ(r->release, newer);
  // With no files_base in the index the files are expected in "components/" below the downloads
  // base, which is where pub writes them.
  EXPECT_EQ(r->files_base, base + "components/");

  // A files_base member at the top level of the index replaces that default address.
  tarvek::json::OrderedJson extra = {{"files_base", "https://cdn.example/c/"}};
  publish_index(tc::index_text({newer, older}, extra));
  r = sc::fetch_components_index(base, "zwo-sdk", "1.1");
  ASSERT_TRUE(r) << error_chain_text(r.error());
  EXPECT_EQ(r->release, older);
  EXPECT_EQ(r->files_base, "https://cdn.example/c/");
}

TEST_F(Hub, InstallDownloadsOnlyWhatIsNotInPlace) {
  const auto v1 = release("zwo-sdk", "1", 4);
  const std::string files_base = base + "components/";
  const int before = server->requests();
  ASSERT_TRUE(install_from_hub(v1, files_base));
  // One request per file: four files, four requests.
  EXPECT_EQ(server->requests(), before + 4);
  EXPECT_EQ(read_file(component("zwo-sdk") / "1" / "bin" / "f3.dll"), "zwo-sdk 1 #3");

  auto again = install_from_hub(v1, files_base);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["fetched_files"], 0);
  EXPECT_EQ(server->requests(), before + 4);  // no request reached the server

  // The new text has the same length as "zwo-sdk 1 #2", so the size cannot give the change away
  // and only the SHA-256 can.
  write_file(component("zwo-sdk") / "1" / "bin" / "f2.dll", "zwo-sdk 1 #X");
  auto repaired = install_from_hub(v1, files_base);
  ASSERT_TRUE(repaired);
  // One damaged file brings all four down again, because a version is replaced as a whole: 4
  // requests before, 8 now.
  EXPECT_EQ((*repaired)["fetched_files"], 4);
  EXPECT_EQ(server->requests(), before + 8);
  EXPECT_EQ(read_file(component("zwo-sdk") / "1" / "bin" / "f2.dll"), "zwo-sdk 1 #2");

  // A file the hub does not have: the store stays as it was.
  auto v2 = release("zwo-sdk", "2", 2);
  // No file is published under this digest, so its request ends in 404. It comes after two files
  // that do exist, so there is finished work to discard.
  v2.files.push_back(sc::ComponentFile{"bin/gone.dll", 3, std::string(64, '0')});
  auto missing = install_from_hub(v2, files_base);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_chain_text(missing.error()), "download answered HTTP 404");
  EXPECT_EQ(tc::entries(component("zwo-sdk")), (std::set<std::string>{"1", "active.json"}));
}

TEST_F(Hub, StepWhenTheHubDoesNotAnswer) {
  const int port = tarvek::test::free_port();
  const std::string unreachable = "https://localhost:" + std::to_string(port);
  for (const bool deep : {false, true}) {
    console.clear();
    // The origin ends in two slashes, and the step must still report the same error as the direct
    // fetch from the address with a single slash below.
    auto outcomes = sc::install_station_components(storage, unreachable + "//", deep, dir / "station.json", step);
    // The flag changes the last name only: astap-d80 when deep is set, guide-k100 otherwise.
    // Results and console text follow this order.
    const std::vector<std::string> names{"zwo-sdk",         "zwo-camera-driver", "qhy-sdk",
                                         "prolific-pl2303", "wch-ch340",         deep ? "astap-d80" : "guide-k100"};
    std::string expected;
    ASSERT_EQ(outcomes.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The error is taken from a direct fetch, so the system's own wording for a refused
      // connection need not be written down here.
      auto direct = sc::fetch_components_index(unreachable + "/downloads/station/v3/", names[i], std::nullopt);
      ASSERT_FALSE(direct);
      const std::string error = error_chain_text(direct.error());
      expected += header(names[i], static_cast<int>(i) + 1, 6) + failure(names[i], error);
      EXPECT_EQ(outcomes[i].first, names[i]);
      ASSERT_FALSE(outcomes[i].second);
      EXPECT_EQ(sc::component_result_json(outcomes[i].second), (Json{{"error", error}}));
    }
    EXPECT_EQ(console, expected);
  }
  // A release must be found before anything is written, so with every fetch failed not even the
  // storage folder appears.
  EXPECT_FALSE(fs::exists(storage));
}

TEST_F(Hub, StepPrintsTenthsForALargeComponentAndNothingForAKeptOne) {
  const auto small = release("zwo-sdk", "1", 1);
  // 40 files make a tenth every 4 files, which gives the ten lines expected below. The release
  // with one file is too small for progress lines.
  const auto large = release("qhy-sdk", "4", 40);
  publish_index(tc::index_text({small, large}));
  const std::vector<std::string> names{"zwo-sdk", "unlisted", "qhy-sdk"};

  auto outcomes = sc::install_components_step(base, storage, names, step);
  // The unlisted component fails in second place and the step still goes on to the third: one
  // failure does not end the run.
  EXPECT_EQ(console, header("zwo-sdk", 1, 3) + header("unlisted", 2, 3) +
                         failure("unlisted", "component unlisted (any version) is not published") +
                         header("qhy-sdk", 3, 3) +
                         "  10%\n  20%\n  30%\n  40%\n  50%\n  60%\n  70%\n  80%\n  90%\n  100%\n");
  ASSERT_EQ(outcomes.size(), 3u);
  ASSERT_TRUE(outcomes[0].second);
  ASSERT_TRUE(outcomes[2].second);
  EXPECT_EQ((*outcomes[2].second)["fetched_files"], 40);

  console.clear();
  const int requests = server->requests();
  outcomes = sc::install_components_step(base, storage, {"zwo-sdk", "qhy-sdk"}, step);
  EXPECT_EQ(console, header("zwo-sdk", 1, 2) + header("qhy-sdk", 2, 2));
  for (const auto& [name, outcome] : outcomes) {
    ASSERT_TRUE(outcome) << name;
    EXPECT_EQ((*outcome)["fetched_files"], 0) << name;
  }
  // The index is fetched once per component, and files that are in place cause no request.
  EXPECT_EQ(server->requests(), requests + 2);  // the two index fetches only
}

// Where the driver tool is not installed a driver component installs its files, counts as
// installed and says so once; a failing tool that is there still fails the component.
TEST_F(Hub, StepDriverComponentWithAndWithoutTheDriverTool) {
  // Only the files of this library release are used; the release that gets published is built
  // again from them with the driver kind.
  const auto files = release("wch-ch340", "1", 1).files;
  const auto driver = tc::release_of("wch-ch340", "1", files, sc::ComponentKind::Driver);
  publish_index(tc::index_text({driver}));

  runner.mark_absent("pnputil");
  auto outcomes = sc::install_components_step(base, storage, {"wch-ch340"}, step);
  EXPECT_EQ(console, header("wch-ch340", 1, 1) + "  组件 wch-ch340 的驱动无需安装：本系统没有驱动工具 pnputil\n");
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].second) << error_chain_text(outcomes[0].second.error());
  EXPECT_EQ((*outcomes[0].second)["drivers"], (Json{{"skipped", "no driver tool pnputil on this system"}}));
  // A skipped driver tool still counts as a finished driver install, so the result says "now" and
  // the version becomes active.
  EXPECT_EQ((*outcomes[0].second)["takes_effect"], "now");
  EXPECT_TRUE(fs::exists(component("wch-ch340") / "active.json"));
  EXPECT_TRUE(runner.commands().empty());

  console.clear();
  // Only pnputil was marked absent, so this name counts as present and the tool is run. The files
  // are in place from the first call, yet the tool runs again: driver installation does not depend
  // on a download.
  step.install.driver_tool = "drvtool";
  runner.script_exit(1, "Access is denied.\n");
  outcomes = sc::install_components_step(base, storage, {"wch-ch340"}, step);
  ASSERT_EQ(runner.commands().size(), 1u);
  EXPECT_EQ(runner.commands()[0].program, "drvtool");
  ASSERT_FALSE(outcomes[0].second);
  EXPECT_EQ(console, header("wch-ch340", 1, 1) + failure("wch-ch340", "pnputil failed (1): Access is denied."));
}

// A station.json that does not read leaves every version folder in place for that run.
TEST_F(Hub, StepPrunesNothingWhenStationConfigDoesNotRead) {
  const auto v1 = release("zwo-sdk", "1", 1);
  const auto v2 = release("zwo-sdk", "2", 1);
  const auto v3 = release("zwo-sdk", "3", 1);
  const std::string files_base = base + "components/";
  ASSERT_TRUE(install_from_hub(v1, files_base));
  ASSERT_TRUE(install_from_hub(v2, files_base));
  // Versions 1 and 2 are in the store and 3 is about to come in. 3 becomes active and 2 the
  // previous one, which leaves 1 as the only version that could be pruned.
  publish_index(tc::index_text({v3}));
  const fs::path config = dir / "station.json";

  write_file(config, "{\"devices\": ");
  auto outcomes = sc::install_station_components(storage, origin, false, config, step);
  // Only the first outcome, zwo-sdk, is looked at; the other components of the step are not in
  // this index.
  ASSERT_TRUE(outcomes[0].second) << error_chain_text(outcomes[0].second.error());
  EXPECT_EQ((*outcomes[0].second)["previous"], "2");
  EXPECT_EQ((*outcomes[0].second)["pruned"], Json::array());
  EXPECT_TRUE(fs::exists(component("zwo-sdk") / "1"));

  // An absent configuration means that nothing is in use, unlike one that cannot be read. Version
  // 3 is already in place now, so this also shows that pruning happens without a download.
  fs::remove(config);
  outcomes = sc::install_station_components(storage, origin, false, config, step);
  ASSERT_TRUE(outcomes[0].second);
  EXPECT_EQ((*outcomes[0].second)["pruned"], Json::array({"1"}));
}
