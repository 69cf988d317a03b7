// "tarvek-agent-testing setup" end to end: the hub fake, fake systemctl and pnputil first on
// PATH, and every system location below a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "tarvek-link/src/pfx/identity.hpp"
#include "tarvek-station/src/install/downloads.hpp"
#include "tarvek-station/src/install/install.hpp"
#include "tests/install/hub_setup.hpp"
#include "tests/setup/keys.hpp"

namespace tarvek::station::test {
namespace {

namespace fs = std::filesystem;
using tarvek::test::read_file;
using tarvek::test::run_program;
using tarvek::test::RunResult;
using tarvek::test::TempDir;
using tarvek::test::write_file;

constexpr const char* BASE = "/downloads/station/v3/";

std::string sha_of(const std::string& bytes) { return hex_lower(platform::sha256_bytes(bytes)); }

// systemctl as a shell script: units start and stop at once, each state kept in a file.
const char* FAKE_SYSTEMCTL = R"(#!/bin/sh
state="$TARVEK_FAKE_STATE"
echo "$*" >> "$state/systemctl.log"
case "$1" in
  --no-block)
    if [ "$2" = start ]; then echo active > "$state/$3"; else echo inactive > "$state/$3"; fi ;;
  show)
    if [ "$3" = LoadState ]; then echo "LoadState=loaded"; exit 0; fi
    s=inactive
    [ -f "$state/$6" ] && s=$(cat "$state/$6")
    echo "ActiveState=$s"
    echo "SubState=running" ;;
esac
exit 0
)";

// Does nothing but leave a log line for each call, so the mere existence of pnputil.log tells
// whether setup tried to install a driver.
const char* FAKE_PNPUTIL = R"(#!/bin/sh
echo "$*" >> "$TARVEK_FAKE_STATE/pnputil.log"
exit 0
)";

// Maps each regular file to its bytes, so comparing two snapshots finds added, removed and changed
// files. Modes, owners and empty folders are not part of it.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().string()] = read_file(e.path());
  }
  return out;
}

// A log that does not exist gives an empty list, since the fake scripts create it at their first
// call. They write with echo, which ends each line with a line break, and the loop counts on that.
std::vector<std::string> log_lines(const fs::path& file) {
  std::vector<std::string> out;
  if (!fs::exists(file)) return out;
  std::string text = read_file(file);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// One complete computer for setup: dir holds the installed system, the station root and the fake
// programs, while tree holds what the hub offers for download. The paths are built from dir, so
// dir must be declared first.
struct Machine {
  TempDir dir;
  TempDir tree;
  FakeHub hub{tarvek::test::pki::trusted_pki().server_chain_pem(), tarvek::test::pki::trusted_pki().server().key_pem, optional_client_certificate()};
  fs::path sys = dir / "sys";
  fs::path root = dir / "station root";
  fs::path state = dir / "state";
  // Setup learns the capture program's digest from releases.json and the tunnel's from its
  // environment. Both are filled in by the constructor, before a run can read them.
  std::string capture_sha;
  std::string tunnel_sha;
  std::string key = key_line("ssh-ed25519", 'o', "operator");

  Machine() {
    hub.serve_downloads(BASE, tree.path());
    const auto& pki = tarvek::test::pki::trusted_pki();
    const json::Json answer = {{"clientCertificateBase64", base64(read_file(pki.client_pfx()))},
                               {"clientCertificatePassword", tarvek::test::pki::Pki::CLIENT_PFX_PASSWORD},
                               {"clientCertificateSha256", pki.client().sha256},
                               {"siteId", "site-7"},
                               {"clientCertificateExpiresAtUtc", "2031-05-01T00:00:00Z"},
                               {"maintenanceKeys", {key}}};
    hub.route("POST", "/api/v1/agents/enroll", {HubAnswer{200, json::to_compact(answer)}});
    // The padding is a comment of 256 KiB, so the program stays a valid script but is too large
    // for the 128 KiB limit used by the failing write below.
    capture_sha = publish("tarvek-capture", "#!/bin/sh\n# capture program\n" + std::string(256 * 1024, '#') + "\n");
    tunnel_sha = publish("tarvek-tunnel", "#!/bin/sh\n# tunnel program\n");
    write_file(tree / "releases.json", json::Json{{"capture", {{{"sha256", capture_sha}}}}}.dump());
    fs::create_directories(sys / "etc" / "ssh" / "sshd_config.d");
    // The Include line and the commented address are there to show where setup puts its own
    // ListenAddress line and that it leaves the rest alone.
    write_file(sys / "etc" / "ssh" / "sshd_config", "Include /etc/ssh/sshd_config.d/*.conf\n#ListenAddress ::\n");
    fs::create_directories(dir / "bin");
    fs::create_directories(state);
    write_file(dir / "bin" / "systemctl", FAKE_SYSTEMCTL);
    write_file(dir / "bin" / "pnputil", FAKE_PNPUTIL);
    fs::permissions(dir / "bin" / "systemctl", fs::perms(0755));
    fs::permissions(dir / "bin" / "pnputil", fs::perms(0755));
  }

  // A program is offered under its own digest, as program/digest.exe, and the digest is returned
  // so the caller can announce it.
  std::string publish(const std::string& program, const std::string& bytes) {
    const std::string sha = sha_of(bytes);
    fs::create_directories(tree / program);
    write_file(tree / program / (sha + ".exe"), bytes);
    return sha;
  }

  std::vector<std::string> env() const {
    const char* path = std::getenv("PATH");
    // The folder with the fakes comes first, so systemctl and pnputil are found there. The
    // inherited path stays behind it because the fake scripts need tools such as cat.
    return {"PATH=" + (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
            "TARVEK_FAKE_STATE=" + state.string(),
            "TARVEK_TEST_ANCHORS=" + tarvek::test::pki::trusted_pki().root().cert_pem.string(),
            "TARVEK_TEST_HUB_ORIGIN=" + hub.origin(),
            "TARVEK_TEST_SYSTEM_ROOT=" + sys.string(),
            "TARVEK_TEST_TUNNEL_SHA256=" + tunnel_sha,
            "COMPUTERNAME=OBS-7"};
  }
  RunResult setup(const std::string& input) {
    return run_program(TARVEK_AGENT_TESTING_EXE, {"setup", "--root", root.string()}, input, env(), dir.path());
  }
  // The same under a limit on the size of any file it writes (the shell sets it in the child;
  // SIGXFSZ ignored, so a write past it fails instead of ending the program).
  RunResult setup_with_file_limit(std::size_t kib) {
    // ulimit -f counts blocks of 512 bytes, hence twice the KiB: 128 becomes 256 blocks. The
    // program and the root are passed as $0 and $1, so the space in "station root" needs no
    // escaping in the script. With exec, setup takes the place of the shell and keeps both the
    // limit and the ignored signal.
    return run_program("/bin/sh",
                       {"-c", "trap '' XFSZ; ulimit -f " + std::to_string(kib * 2) + "; exec \"$0\" setup --root \"$1\"",
                        TARVEK_AGENT_TESTING_EXE, root.string()},
                       "n\n", env(), dir.path());
  }
  // The installed name ends in the first 8 hex digits of the program's SHA-256, so it is worked
  // out from the tested program itself and follows each new build.
  std::string agent_copy() const {
    auto digest = platform::sha256_file(TARVEK_AGENT_TESTING_EXE);
    return (root / "bin" / ("tarvek-agent-" + hex_lower(*digest).substr(0, 8))).string();
  }
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    for (const auto& l : log_lines(state / "systemctl.log")) {
      if (l.starts_with("--no-block start")) out.push_back(l);
    }
    return out;
  }
  // Counts requests for the two programs over the whole life of the hub, whatever was answered.
  // Other requests, such as those for releases.json or the components, are left out, because a
  // second run may repeat them.
  std::size_t program_gets() {
    std::size_t n = 0;
    for (const auto& r : hub.requests()) {
      if (r.target.find("tarvek-capture/") != std::string::npos || r.target.find("tarvek-tunnel/") != std::string::npos) ++n;
    }
    return n;
  }
};

// None of the six components is in the download tree, so each one gives a progress line and a line
// with HTTP 404. Setup goes on after each failure, so all six pairs appear in both runs.
std::string components_text() {
  std::string out;
  const char* names[] = {"zwo-sdk", "zwo-camera-driver", "qhy-sdk", "prolific-pl2303", "wch-ch340", "guide-k100"};
  for (int k = 0; k < 6; ++k) {
    out += std::string("正在安装组件 ") + names[k] + "（" + std::to_string(k + 1) + "/6）……\n";
    out += std::string("  组件 ") + names[k] + " 未装好：download answered HTTP 404（稍后可重新运行本程序）\n";
  }
  return out;
}

const std::string BANNER = "天文台站安装程序 0.2.16\n\n";
// The question ends without a line break and the piped answer is not echoed, so the next output
// follows on the same line.
const std::string DEEP = std::string(DEEP_SKY_QUESTION) + ": ";
const std::string DONE = "\n安装完成。站点 ID：site-7\n运维可以直接连上这台电脑，不需要再发送任何信息。\n";
const std::string SSH_LINE = "正在设置 OpenSSH（首次可能需要几分钟）……\n";

// Gives text such as "0700 0:0": four octal digits with the special bits, then user and group. A
// missing file gives "missing", so a failed comparison says what was wrong.
std::string mode_and_owner(const fs::path& p) {
  struct stat s {};
  if (::stat(p.c_str(), &s) != 0) return "missing";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04o %u:%u", s.st_mode & 07777, s.st_uid, s.st_gid);
  return buf;
}

TEST(SetupCli, AFreshStationThenASecondRun) {
  Machine m;
  // The first line answers the question for the code, the second declines the deep sky question.
  auto first = m.setup("ABCD-EFGH\nn\n");
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, BANNER + "请输入授权码（8 位，如 ABCD-EFGH）: 正在注册……\n已注册：\"site-7\"\n正在下载拍摄程序……\n" + DEEP +
                           components_text() + "正在下载维护通道程序……\n" + SSH_LINE + DONE);

  // station.json passes the product's own check, and the identity loads.
  auto check = run_program(TARVEK_AGENT_EXE, {"check-config", "--config", (m.root / "station.json").string()});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out, "ok\n");
  auto identity = link::load_site_identity(m.root / "identity" / "identity.json");
  EXPECT_TRUE(identity) << error_chain_text(identity.error());

  // The units, as systemd reads them.
  const fs::path units = m.sys / "etc" / "systemd" / "system";
  for (const char* unit : {"TarvekStation.service", "TarvekMaintenanceTunnel.service"}) {
    auto verify = run_program("/usr/bin/systemd-analyze", {"verify", (units / unit).string()});
    EXPECT_EQ(verify.exit_code, 0) << unit << ": " << verify.err;
    EXPECT_TRUE(fs::exists(units / (std::string(unit) + ".d") / "failure-actions.conf")) << unit;
  }
  // The search text ends with the line break, so further arguments after the configuration path
  // would not be accepted.
  EXPECT_NE(read_file(units / "TarvekStation.service")
                .find("ExecStart=\"" + m.agent_copy() + "\" \"service\" \"--config\" \"" + (m.root / "station.json").string() + "\"\n"),
            std::string::npos);
  const fs::path tunnel = m.sys / "var" / "lib" / "tarvek" / "MaintenanceTunnel";
  // Owner 0:0 is root, so the test has to run as root. The private key file is 0600, while the
  // programs are 0755 inside a folder that only root can enter.
  const std::vector<std::pair<fs::path, std::string>> modes = {
      {m.root, "0700 0:0"}, {m.root / "identity", "0700 0:0"}, {tunnel, "0700 0:0"},
      {fs::path(m.agent_copy()), "0755 0:0"}, {tunnel / "tarvek-tunnel", "0755 0:0"},
      {tunnel / "identity.pfx", "0600 0:0"}, {m.sys / "root" / ".ssh", "0700 0:0"},
      {m.sys / "root" / ".ssh" / "authorized_keys", "0600 0:0"}};
  for (const auto& [p, mode] : modes) EXPECT_EQ(mode_and_owner(p), mode) << p;
  EXPECT_EQ(read_file(m.sys / "root" / ".ssh" / "authorized_keys"), m.key + "\n");
  // The new address stands above the Include line, and the two lines that were there follow
  // unchanged.
  EXPECT_EQ(read_file(m.sys / "etc" / "ssh" / "sshd_config"),
            "ListenAddress 127.0.0.1\nInclude /etc/ssh/sshd_config.d/*.conf\n#ListenAddress ::\n");
  // The exact list checks the order, with ssh before the two services, and also that nothing was
  // started twice.
  EXPECT_EQ(m.starts(), (std::vector<std::string>{"--no-block start ssh.service", "--no-block start TarvekStation.service",
                                                  "--no-block start TarvekMaintenanceTunnel.service"}));
  EXPECT_FALSE(fs::exists(m.state / "pnputil.log"));  // no driver was installed

  // The second run asks one question, fetches no program, starts nothing and changes no byte.
  const auto root_before = snapshot(m.root);
  const auto sys_before = snapshot(m.sys);
  const auto gets = m.program_gets();
  // The only input is the answer to the deep sky question. The station is already enrolled, so no
  // code is asked for; otherwise this n would be taken as the code.
  auto second = m.setup("n\n");
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(second.out, BANNER + DEEP + components_text() + SSH_LINE + DONE);
  std::size_t posts = 0;
  for (const auto& r : m.hub.requests()) posts += r.method == "POST";
  // The hub keeps the requests of both runs, so one POST in all means that the second run did not
  // enroll again.
  EXPECT_EQ(posts, 1u);
  EXPECT_EQ(m.program_gets(), gets);
  EXPECT_EQ(m.starts().size(), 3u);
  EXPECT_EQ(snapshot(m.root), root_before);
  EXPECT_EQ(snapshot(m.sys), sys_before);
}

TEST(SetupCli, AWriteThatFailsStopsSetupAndARerunFinishes) {
  Machine m;
  // An enrolled station whose agent copy is in place, so the capture download is the first
  // large write.
  ASSERT_EQ(m.setup("ABCD-EFGH\nn\n").exit_code, 0);
  // Removes the downloaded programs and the tunnel folder but keeps the identity and station.json,
  // so the next run has to download again without enrolling.
  fs::remove_all(m.root / "bin");
  fs::remove_all(m.sys / "var");
  fs::create_directories(m.root / "bin");
  fs::copy_file(TARVEK_AGENT_TESTING_EXE, m.agent_copy());
  fs::permissions(m.agent_copy(), fs::perms(0755));
  const std::string capture = (m.root / "bin" / ("tarvek-capture-" + m.capture_sha.substr(0, 8))).string();

  // The 128 KiB limit lies below the capture program's 256 KiB, so its write breaks off partway.
  auto cut = m.setup_with_file_limit(128);
  EXPECT_EQ(cut.exit_code, 1) << cut.out << cut.err;
  const std::string error = "write " + capture + ": " + platform::os_error_text(EFBIG);
  // The deep sky question is missing from the output because setup stops before it; the piped
  // answer stays unread. The same error goes to both outputs, in the closing text here and as a
  // single line on the error output.
  EXPECT_EQ(cut.out, BANNER + "正在下载拍摄程序……\n\n安装没有完成：" + error + "\n处理后重新运行本程序即可，已完成的步骤会跳过。\n");
  EXPECT_EQ(cut.err, "错误：" + error + "\n");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(m.root / "bin")) left.push_back(e.path().string());
  EXPECT_EQ(left, std::vector<std::string>{m.agent_copy()});  // no capture file, whole or in part

  auto rerun = m.setup("n\n");
  ASSERT_EQ(rerun.exit_code, 0) << rerun.out << rerun.err;
  // The rerun downloads both programs and shows no enrollment lines, so it picked up where the
  // failed run stopped.
  EXPECT_EQ(rerun.out, BANNER + "正在下载拍摄程序……\n" + DEEP + components_text() + "正在下载维护通道程序……\n" + SSH_LINE + DONE);
  EXPECT_EQ(sha_of(read_file(capture)), m.capture_sha);
}

// The product as built without the tunnel program's hash: setup says so before it asks or
// writes anything.
TEST(SetupCli, ABuildWithoutTheTunnelProgramSaysSoFirst) {
  if (TUNNEL_PROGRAM_SHA256 != UNSET_TUNNEL_PROGRAM_SHA256) GTEST_SKIP() << "this build names a tunnel program";
  Machine m;
  std::vector<std::string> env;
  for (const auto& e : m.env()) {
    if (!e.starts_with("TARVEK_TEST_TUNNEL_SHA256=")) env.push_back(e);
  }
  auto r = run_program(TARVEK_AGENT_TESTING_EXE, {"setup", "--root", m.root.string()}, "ABCD-EFGH\nn\n", env, m.dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string error(NO_TUNNEL_PROGRAM);
  EXPECT_EQ(r.out, BANNER + "\n安装没有完成：" + error + "\n处理后重新运行本程序即可，已完成的步骤会跳过。\n");
  EXPECT_EQ(r.err, "错误：" + error + "\n");
  EXPECT_TRUE(m.hub.requests().empty());
  EXPECT_FALSE(fs::exists(m.root));
  EXPECT_FALSE(fs::exists(m.state / "systemctl.log"));
}

}  // namespace
}  // namespace tarvek::station::test
