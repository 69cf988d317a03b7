// The whole setup procedure in process: the hub fake for enrollment and downloads, a console
// with the operator's answers, a machine of fake services below a temporary system root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "platform/json_file.hpp"
#include "tarvek-station/src/install/downloads.hpp"
#include "tarvek-station/src/install/install.hpp"
#include "tests/install/hub_setup.hpp"
#include "tests/install/scripted_console.hpp"
#include "tests/setup/fake_system.hpp"
#include "tests/setup/keys.hpp"

namespace tarvek::station::test {
namespace {

namespace fs = std::filesystem;
using tarvek::test::read_file;
using tarvek::test::TempDir;
using tarvek::test::write_file;

// Runs `install_station` from the first question to the final summary, with `FakeHub` answering
// enrollment and downloads, `ScriptedConsole` giving the answers and `FakeSystem` standing in for
// the service commands. `Station` publishes the programs and `releases.json` into the folder the
// hub serves. Its `run` builds a new console and context per call, while the files, fake units and
// hub requests stay, so a second call meets an installed station. Tests compare the summary or
// error with the files, the console text, the hub requests and the recorded commands.
constexpr const char* BASE = "/downloads/station/v3/";

std::string err_text(const Error& e) { return error_chain_text(e); }
// Lower case hex, the form setup demands of a published SHA-256.
std::string sha_of(const std::string& bytes) { return hex_lower(platform::sha256_bytes(bytes)); }

const std::string KEY1 = key_line("ssh-ed25519", '1', "op1");
const std::string KEY2 = key_line("ssh-ed25519", '2', "op2");

// The certificate travels as base64 of the PKI's own PFX file, so the installed `identity.pfx` can
// be compared with that file byte for byte. The second key is sent with blanks around it to show
// that they are removed before it is stored.
json::Json enrollment_answer() {
  const auto& pki = tarvek::test::pki::trusted_pki();
  return json::Json{{"clientCertificateBase64", base64(read_file(pki.client_pfx()))},
                    {"clientCertificatePassword", tarvek::test::pki::Pki::CLIENT_PFX_PASSWORD},
                    {"clientCertificateSha256", pki.client().sha256},
                    {"siteId", "site-7"},
                    {"clientCertificateExpiresAtUtc", "2031-05-01T00:00:00Z"},
                    {"maintenanceKeys", {KEY1, " " + KEY2 + " "}}};
}

// Every regular file below a folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Folders and modes are not recorded, just paths and bytes of regular files. The map sorts by
    // path, so two snapshots compare equal whatever order the directory walk takes.
    if (e.is_regular_file()) out[e.path().string()] = read_file(e.path());
  }
  return out;
}

// A station machine together with its hub. `dir` holds the station root, the system folders and
// the agent program; `tree` holds what the hub offers for download. Members are initialised in
// declaration order, and `settings`, `root` and `own` need `dir` first.
struct Station {
  TempDir dir;
  TempDir tree;
  FakeHub hub{tarvek::test::pki::trusted_pki().server_chain_pem(), tarvek::test::pki::trusted_pki().server().key_pem, optional_client_certificate()};
  SetupSettings settings = setup_settings_below(dir / "sys");
  FakeSystem system;
  fs::path root = dir / "root";
  fs::path own = dir / "tarvek-agent";
  std::string capture_sha;
  std::string tunnel_sha;
  // Read through a callback during `run`, so a test can change it after construction.
  bool admin = true;
  ComponentStep components;  // empty: the store's step against the hub
  std::string out;           // the console's bytes of the last run
  int reads = 0;

  // Leaves a machine ready for a first setup: programs published, ssh active, and an `sshd_config`
  // without a live ListenAddress.
  Station() {
    hub.serve_downloads(BASE, tree.path());
    hub.route("POST", "/api/v1/agents/enroll", {HubAnswer{200, json::to_compact(enrollment_answer())}});
    write_file(own, "agent program, version 1\n");
    capture_sha = publish("tarvek-capture", "capture program 1\n");
    releases({{"capture", {{{"sha256", capture_sha}, {"version", "1"}}}}});
    tunnel_sha = publish("tarvek-tunnel", "tunnel program\n");
    // The tunnel program's hash comes from the settings and the capture program's from
    // `releases.json`, so a new release document does not change which tunnel program is wanted.
    settings.tunnel_sha256 = tunnel_sha;
    fs::create_directories(settings.ssh_dir);
    write_file(settings.sshd_config(), "#ListenAddress 0.0.0.0\nPort 22\n");
    system.units["ssh.service"].active = "active";
  }

  // Stores the bytes under their own SHA-256, so publishing new contents adds a file and leaves
  // earlier ones in place. The returned hash still has to be put into `releases.json` or the
  // settings before setup asks for it.
  std::string publish(const std::string& program, const std::string& bytes) {
    const std::string sha = sha_of(bytes);
    fs::create_directories(tree / program);
    write_file(tree / program / (sha + ".exe"), bytes);
    return sha;
  }
  // Replaces the whole document; entries from an earlier call are gone.
  void releases(const json::Json& doc) { write_file(tree / "releases.json", doc.dump()); }

  Result<SetupSummary> run(std::deque<std::string> answers) {
    ScriptedConsole console(std::move(answers));
    SetupContext ctx(console, system, settings);
    // Stands for the executable that is running. Rewriting the file `own` between runs therefore
    // acts as starting another agent version.
    ctx.own_program = [this]() -> Result<fs::path> { return own; };
    ctx.is_administrator = [this] { return admin; };
    ctx.sleep = [](std::chrono::milliseconds) {};
    // No variable is ever found, so the environment of the test machine cannot change the result.
    ctx.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    ctx.components = components;
    auto r = install_station(root, hub.origin(), ctx);
    // Copied before the console goes out of scope, and for failed runs too.
    out = console.out;
    reads = console.reads;
    return r;
  }

  std::vector<std::string> targets(const std::string& method) {
    std::vector<std::string> t;
    for (const auto& r : hub.requests()) {
      if (r.method == method) t.push_back(r.target);
    }
    return t;
  }
  // Counts downloads of the two programs and leaves out `releases.json` and the component files,
  // which a run may fetch even when both programs are in place.
  std::size_t program_gets() {
    std::size_t n = 0;
    for (const auto& t : targets("GET")) {
      if (t.find("tarvek-capture/") != std::string::npos || t.find("tarvek-tunnel/") != std::string::npos) ++n;
    }
    return n;
  }
  // Keeps starts alone. The stop belonging to an ssh restart is not in the list.
  std::vector<std::string> started() const {
    std::vector<std::string> s;
    for (const auto& l : system.lines_of("systemctl")) {
      if (l.starts_with("--no-block start")) s.push_back(l);
    }
    return s;
  }
  // Worked out from the present bytes of `own`, so the path changes once that file is rewritten. A
  // test that needs the old path has to save it first.
  fs::path agent_copy() const { return root / "bin" / ("tarvek-agent-" + sha_of(read_file(own)).substr(0, 8)); }
};

// Gives four octal digits such as "0700", or "missing", so a file that is not there shows up in
// the comparison and the loop over the other paths goes on.
std::string mode_text(const fs::path& p) {
  struct stat s {};
  if (::stat(p.c_str(), &s) != 0) return "missing";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", s.st_mode & 07777);
  return buf;
}

TEST(Setup, AFreshStationThenASecondRunThatChangesNothing) {
  Station st;
  // The first answer is the authorization code, the second declines the deep-sky question.
  auto r = st.run({"ABCD-EFGH", "n"});
  ASSERT_TRUE(r) << err_text(r.error());
  const std::string root = st.root.string();
  const fs::path capture = st.root / "bin" / ("tarvek-capture-" + st.capture_sha.substr(0, 8));
  const fs::path tunnel = st.settings.tunnel_dir;

  // The summary.
  EXPECT_EQ((*r)["site"], "site-7");
  EXPECT_EQ((*r)["program"], st.agent_copy().string());
  EXPECT_EQ((*r)["capture"], capture.string());
  EXPECT_EQ((*r)["config"], root + "/station.json");
  EXPECT_EQ((*r)["endpoint_id"].get<std::string>().size(), 64u);
  EXPECT_EQ((*r)["ssh"], (json::Json{{"step", "openssh"}, {"listen", "127.0.0.1"}, {"changed", true}}));
  EXPECT_EQ((*r)["components"].size(), 6u);
  const json::Json& install = (*r)["install"];
  EXPECT_EQ(install["ok"], true);
  std::vector<std::string> kinds;
  // A step without an action yields an empty second half, hence "directories/". Each operator key
  // is a step of its own, which is why the last entry appears twice.
  for (const auto& s : install["steps"]) kinds.push_back(s["step"].get<std::string>() + "/" + s.value("action", ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"directories/", "service/created", "service/created",
                                             "tunnel_directory/", "authorized_key/appended",
                                             "authorized_key/appended"}));

  // The console.
  const std::string deep = std::string(DEEP_SKY_QUESTION) + ": ";
  // The scripted answers are not echoed, so the next message follows the question on the same
  // line. The beginning, the sixth component and the end are checked, not the lines between.
  EXPECT_TRUE(st.out.starts_with("请输入授权码（8 位，如 ABCD-EFGH）: 正在注册……\n已注册：\"site-7\"\n正在下载拍摄程序……\n" + deep +
                                 "正在安装组件 zwo-sdk（1/6）……\n"))
      << st.out;
  EXPECT_NE(st.out.find("正在安装组件 guide-k100（6/6）……\n"), std::string::npos);
  EXPECT_TRUE(st.out.ends_with("正在下载维护通道程序……\n正在设置 OpenSSH（首次可能需要几分钟）……\n")) << st.out;

  // The files and their modes.
  EXPECT_EQ(read_file(st.agent_copy()), read_file(st.own));
  EXPECT_EQ(read_file(capture), "capture program 1\n");
  EXPECT_EQ(read_file(tunnel / "tarvek-tunnel"), "tunnel program\n");
  EXPECT_EQ(read_file(tunnel / "identity.pfx"), read_file(tarvek::test::pki::trusted_pki().client_pfx()));
  auto tunnel_config = read_json_file<json::Json>(tunnel / "config.json");
  ASSERT_TRUE(tunnel_config);
  EXPECT_EQ((*tunnel_config)["site_id"], "site-7");
  auto choice = read_json_file<json::Json>(st.root / "data" / "station" / "agent-worker.json");
  ASSERT_TRUE(choice);
  EXPECT_EQ(*choice, (json::Json{{"program", capture.string()}}));
  EXPECT_EQ(read_file(st.settings.authorized_keys), KEY1 + "\n" + KEY2 + "\n");
  // Folders and files with keys are closed to other users, while the programs stay readable and
  // executable for all.
  const std::vector<std::pair<fs::path, std::string>> modes = {
      {st.root, "0700"}, {st.root / "identity", "0700"}, {tunnel, "0700"}, {st.agent_copy(), "0755"},
      {capture, "0755"}, {tunnel / "tarvek-tunnel", "0755"}, {tunnel / "identity.pfx", "0600"},
      {st.settings.authorized_keys, "0600"}, {st.settings.authorized_keys.parent_path(), "0700"}};
  for (const auto& [p, m] : modes) EXPECT_EQ(mode_text(p), m) << p;
  // OpenSSH is dealt with before the station's own two services are started.
  EXPECT_EQ(st.started(), (std::vector<std::string>{"--no-block start ssh.service",
                                                    "--no-block start TarvekStation.service",
                                                    "--no-block start TarvekMaintenanceTunnel.service"}));

  // The second run.
  const auto root_before = snapshot(st.root);
  const auto sys_before = snapshot(st.dir / "sys");
  const auto requests_before = st.hub.requests().size();
  const auto gets_before = st.program_gets();
  const auto started_before = st.started().size();
  // A single answer is enough because an enrolled station is not asked for its code again.
  auto again = st.run({"n"});
  ASSERT_TRUE(again) << err_text(again.error());
  EXPECT_EQ(st.reads, 1);  // only the deep-sky question
  EXPECT_TRUE(st.out.starts_with(deep + "正在安装组件 zwo-sdk（1/6）……\n")) << st.out;
  EXPECT_TRUE(st.out.ends_with("（稍后可重新运行本程序）\n正在设置 OpenSSH（首次可能需要几分钟）……\n")) << st.out;
  EXPECT_EQ(st.out.find("正在下载"), std::string::npos);
  // Still the one POST of the first run: the stored identity is used again, and no second
  // enrollment is sent.
  EXPECT_EQ(st.targets("POST").size(), 1u);
  EXPECT_EQ(st.program_gets(), gets_before);
  EXPECT_GT(st.hub.requests().size(), requests_before);  // releases.json and the component index
  EXPECT_EQ(st.started().size(), started_before);
  EXPECT_EQ(snapshot(st.root), root_before);
  EXPECT_EQ(snapshot(st.dir / "sys"), sys_before);
  EXPECT_EQ((*again)["ssh"]["changed"], false);
  kinds.clear();
  for (const auto& s : (*again)["install"]["steps"]) kinds.push_back(s["step"].get<std::string>() + "/" + s.value("action", ""));
  // `tunnel_directory/` is absent because that folder was complete, and the services and keys are
  // verified instead of created or appended.
  EXPECT_EQ(kinds, (std::vector<std::string>{"directories/", "service/verified", "service/verified",
                                             "authorized_key/verified", "authorized_key/verified"}));
}

TEST(Setup, TheDeepSkyAnswer) {
  // Yes is a single "y" or "Y" once blanks are trimmed. Everything else, "yes", an empty answer
  // and the full-width letter included, counts as no.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Y", true}, {"y", true}, {"  y\t", true}, {"yes", false}, {"", false}, {"n", false}, {"Ｙ", false}};
  Station st;
  ASSERT_TRUE(st.run({"ABCD-EFGH", "n"}));
  for (const auto& [answer, deep] : cases) {
    // Starts empty so that a step that was not called differs from one called with false; both
    // would otherwise pass for the "no" answers.
    std::optional<bool> seen;
    // The lambda refers to this pass's `seen`, so it has to be set again in each pass.
    st.components = [&](const fs::path& storage, const std::string&, bool d, const fs::path& station_json) {
      EXPECT_EQ(storage, st.root / "data");
      EXPECT_EQ(station_json, st.root / "station.json");
      seen = d;
      return json::Json{{"zwo-sdk", {{"error", "not reached"}}}};
    };
    auto r = st.run({answer});
    ASSERT_TRUE(r) << answer << ": " << err_text(r.error());
    EXPECT_EQ(seen, deep) << answer;
    // The step's report reaches the summary unchanged, and a component that failed does not make
    // the setup fail.
    EXPECT_EQ((*r)["components"], (json::Json{{"zwo-sdk", {{"error", "not reached"}}}}));
  }
}

TEST(Setup, ANewCaptureProgramLandsBesideTheOldAndTheChoiceStays) {
  Station st;
  ASSERT_TRUE(st.run({"ABCD-EFGH", "n"}));
  const std::string first = (st.root / "bin" / ("tarvek-capture-" + st.capture_sha.substr(0, 8))).string();
  const std::string sha2 = st.publish("tarvek-capture", "capture program 2\n");
  // This entry has no version: the hash alone is enough to install a program.
  st.releases({{"capture", {{{"sha256", sha2}}}}});
  auto r = st.run({"n"});
  ASSERT_TRUE(r) << err_text(r.error());
  const fs::path second = st.root / "bin" / ("tarvek-capture-" + sha2.substr(0, 8));
  EXPECT_EQ((*r)["capture"], second.string());
  EXPECT_EQ(read_file(second), "capture program 2\n");
  EXPECT_TRUE(fs::exists(first));
  // The summary names the new program, but an existing `agent-worker.json` is not overwritten, so
  // the station stays with the first one. Both files must therefore remain in `bin`.
  EXPECT_EQ(*read_json_file<json::Json>(st.root / "data" / "station" / "agent-worker.json"),
            (json::Json{{"program", first}}));
}

TEST(Setup, ATunnelStepCutShortIsRepeated) {
  Station st;
  ASSERT_TRUE(st.run({"ABCD-EFGH", "n"}));
  // The program and identity are still in the folder. Without `config.json` the step nevertheless
  // counts as unfinished and is done again.
  fs::remove(st.settings.tunnel_dir / "config.json");
  const auto gets = st.program_gets();
  auto r = st.run({"n"});
  ASSERT_TRUE(r) << err_text(r.error());
  // One more download, the tunnel program; the capture program is already in place and is not
  // fetched.
  EXPECT_EQ(st.program_gets(), gets + 1);
  EXPECT_TRUE(fs::exists(st.settings.tunnel_dir / "config.json"));
  EXPECT_NE(st.out.find("正在下载维护通道程序……\n"), std::string::npos);
}

TEST(Setup, StopsBeforeTheirStep) {
  struct Case {
    const char* what;
    // Called after the constructor and before `run`, so it can undo part of the normal
    // arrangement.
    std::function<void(Station&)> arrange;
    // Empty where any error will do, as for broken JSON, whose message comes from the parser.
    std::string error;
    // The administrator check comes before enrollment. The release checks come after it, so those
    // failures leave an identity on disk that a later run can use.
    bool enrolled;
  };
  const std::vector<Case> cases = {
      {"not an administrator", [](Station& s) { s.admin = false; },
       "需要管理员权限：请右键单击本程序，选择“以管理员身份运行”", false},
      {"no capture program published", [](Station& s) { s.releases({{"capture", json::Json::array()}}); },
       "no capture program published", true},
      {"capture without sha256", [](Station& s) { s.releases({{"capture", {{{"version", "1"}}}}}); },
       "no capture program published", true},
      {"a SHA-256 that names no file", [](Station& s) { s.releases({{"capture", {{{"sha256", "ABCDEF0123"}}}}}); },
       "the published capture program SHA-256 \"ABCDEF0123\" is not 64 lowercase hex digits", true},
      {"releases.json that is no JSON", [](Station& s) { write_file(s.tree / "releases.json", "{"); }, "", true},
  };
  for (const auto& c : cases) {
    Station st;
    c.arrange(st);
    auto r = st.run({"ABCD-EFGH", "n"});
    ASSERT_FALSE(r) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(err_text(r.error()), c.error) << c.what;
    }
    EXPECT_EQ(st.program_gets(), 0u) << c.what;
    EXPECT_FALSE(fs::exists(st.root / "bin")) << c.what;
    EXPECT_EQ(fs::exists(st.root / "identity" / "identity.json"), c.enrolled) << c.what;
    // Not even a query about the ssh unit was made, so these failures leave the machine's services
    // alone.
    EXPECT_TRUE(st.system.calls.empty()) << c.what;
  }
}

// Refused at the start: no question, no request to the hub, nothing on the disk, no tool run.
TEST(Setup, RefusedBeforeAnyStep) {
  struct Case {
    const char* what;
    std::function<void(Station&)> arrange;
    std::function<std::string(const Station&)> error;
  };
  auto path_error = [](const std::string& character) {
    return [character](const Station& s) {
      return "systemd cannot run a program from a path with " + character + ": " + quoted_input(s.root.native());
    };
  };
  const std::vector<Case> cases = {
      {"a double quote", [](Station& s) { s.root = s.dir / "a\"b"; }, path_error("a double quote (\")")},
      {"a single quote", [](Station& s) { s.root = s.dir / "a'b"; }, path_error("a single quote (')")},
      {"a backslash", [](Station& s) { s.root = s.dir / "a\\b"; }, path_error("a backslash (\\)")},
      {"a control character", [](Station& s) { s.root = s.dir / "a\nb"; }, path_error("the control character U+000A")},
      {"a tunnel folder with a quote", [](Station& s) { s.settings.tunnel_dir = s.dir / "sys" / "tun'nel"; },
       [](const Station& s) {
         return "systemd cannot run a program from a path with a single quote ('): " +
                quoted_input(s.settings.tunnel_dir.native());
       }},
      {"no tunnel program hash", [](Station& s) { s.settings.tunnel_sha256 = std::string(UNSET_TUNNEL_PROGRAM_SHA256); },
       [](const Station&) { return std::string(NO_TUNNEL_PROGRAM); }},
  };
  for (const auto& c : cases) {
    Station st;
    c.arrange(st);
    auto r = st.run({"ABCD-EFGH", "n"});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(err_text(r.error()), c.error(st)) << c.what;
    EXPECT_EQ(st.out, "") << c.what;
    EXPECT_TRUE(st.hub.requests().empty()) << c.what;
    EXPECT_FALSE(fs::exists(st.root)) << c.what;
    EXPECT_FALSE(fs::exists(st.settings.tunnel_dir)) << c.what;
    EXPECT_TRUE(st.system.calls.empty()) << c.what;
  }
}

// Roots with the characters systemd treats apart in a unit: the units run, and a second setup
// finds them as it wrote them.
TEST(Setup, RootsWithDollarSpaceAndPercentGiveUnitsSystemdRuns) {
  for (const std::string folder : {"a$b", "Tarvek Station", "100%", "$$x${HOME}%n"}) {
    Station st;
    st.root = st.dir / folder;
    auto r = st.run({"ABCD-EFGH", "n"});
    ASSERT_TRUE(r) << folder << ": " << err_text(r.error());
    for (const char* unit : {"TarvekStation.service", "TarvekMaintenanceTunnel.service"}) {
      auto verify = tarvek::test::run_program("/usr/bin/systemd-analyze", {"verify", (st.settings.unit_dir / unit).string()});
      EXPECT_EQ(verify.exit_code, 0) << folder << " " << unit << ": " << verify.err;
    }
    auto again = st.run({"n"});
    ASSERT_TRUE(again) << folder << ": " << err_text(again.error());
    EXPECT_EQ((*again)["install"]["steps"][1]["action"], "verified") << folder;
    EXPECT_EQ((*again)["install"]["steps"][2]["action"], "verified") << folder;
  }
}

// A build without the tunnel program's hash still repeats setup on a station whose tunnel is
// in place.
TEST(Setup, WithoutTheTunnelHashAnInstalledTunnelIsEnough) {
  Station st;
  ASSERT_TRUE(st.run({"ABCD-EFGH", "n"}));
  st.settings.tunnel_sha256 = std::string(UNSET_TUNNEL_PROGRAM_SHA256);
  auto r = st.run({"n"});
  ASSERT_TRUE(r) << err_text(r.error());
  EXPECT_EQ(st.out.find("正在下载维护通道程序"), std::string::npos);
}

// Every file setup leaves below the root and in the tunnel folder belongs to root alone: the
// programs 0755 (they must run; their folders are locked), everything else 0600.
TEST(Setup, EveryFileBelowTheRootAndTheTunnelFolderIsRootsAlone) {
  Station st;
  ASSERT_TRUE(st.run({"ABCD-EFGH", "n"}));
  const std::set<fs::path> programs = {st.agent_copy(),
                                       st.root / "bin" / ("tarvek-capture-" + st.capture_sha.substr(0, 8)),
                                       st.settings.tunnel_dir / "tarvek-tunnel"};
  std::size_t files = 0;
  for (const fs::path& dir : {st.root, st.settings.tunnel_dir}) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_directory()) continue;
      ++files;
      struct stat s {};
      ASSERT_EQ(::lstat(e.path().c_str(), &s), 0) << e.path();
      EXPECT_TRUE(S_ISREG(s.st_mode)) << e.path();
      EXPECT_EQ(s.st_uid, 0u) << e.path();
      EXPECT_EQ(s.st_gid, 0u) << e.path();
      EXPECT_EQ(mode_text(e.path()), programs.contains(e.path()) ? "0755" : "0600") << e.path();
    }
  }
  // identity.json, site.pfx, maintenance-keys.txt, endpoint.key, agent-worker.json,
  // station.json, the three programs, the tunnel's identity.pfx and config.json.
  EXPECT_EQ(files, 11u);
}

TEST(Setup, AServiceRunningAnotherProgramStopsSetupAfterTheKeys) {
  Station st;
  fs::create_directories(st.settings.unit_dir);
  // The unit exists before the first setup and names a foreign program, which setup has to report
  // and not replace.
  write_file(st.settings.unit_dir / "TarvekStation.service", "[Service]\nExecStart=/usr/bin/other --config /x\n");
  auto r = st.run({"ABCD-EFGH", "n"});
  ASSERT_FALSE(r);
  const std::string text = err_text(r.error());
  const std::string lead = "an existing service runs another program; it was left unchanged: ";
  ASSERT_TRUE(text.starts_with(lead)) << text;
  // What follows the fixed lead is the whole step report as JSON, so the test can look at single
  // steps.
  auto parsed = json::from_text<json::Json>(text.substr(lead.size()));
  ASSERT_TRUE(parsed);
  const json::Json& report = *parsed;
  EXPECT_EQ(report["ok"], false);
  // Index 0 is the directories step and index 1 the station service.
  EXPECT_EQ(report["steps"][1]["action"], "mismatch");
  EXPECT_EQ(report["steps"][1]["configured"], "/usr/bin/other --config /x");
  // The mismatch does not end the work at once: both keys are still stored, and the error is
  // returned after that.
  EXPECT_EQ(report["steps"].back()["step"], "authorized_key");
  EXPECT_EQ(read_file(st.settings.authorized_keys), KEY1 + "\n" + KEY2 + "\n");
  // An ssh start is allowed here; neither of the station's own services may be started, not even
  // the tunnel, whose unit had no conflict.
  for (const auto& s : st.started()) EXPECT_EQ(s.find("Tarvek"), std::string::npos) << s;
}

TEST(Setup, AnotherAgentVersionOnAnInstalledStationIsAMismatch) {
  Station st;
  ASSERT_TRUE(st.run({"ABCD-EFGH", "n"}));
  const fs::path old_copy = st.agent_copy();
  const auto started = st.started().size();
  // New bytes give a new hash and so a new file name, while the installed unit still names the old
  // copy.
  write_file(st.own, "agent program, version 2\n");
  auto r = st.run({"n"});
  ASSERT_FALSE(r);
  // The unit file holds the path in double quotes, and the report is JSON, so those quotes appear
  // escaped: "configured":"\"/path\"".
  EXPECT_NE(err_text(r.error()).find("\"configured\":\"\\\"" + old_copy.string() + "\\\""), std::string::npos)
      << err_text(r.error());
  EXPECT_TRUE(fs::exists(old_copy));
  // The new copy is written beside the old one although the run fails, and the old one, which the
  // unit still names, must stay.
  EXPECT_EQ(read_file(st.agent_copy()), "agent program, version 2\n");
  EXPECT_NE(st.agent_copy(), old_copy);
  EXPECT_EQ(st.started().size(), started);
}

}  // namespace
}  // namespace tarvek::station::test
