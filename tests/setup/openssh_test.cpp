// OpenSSH for maintenance logins: listening on the local machine only (also through Include
// files), installing a missing server, the operators' keys, and the line readers under them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/service_manager.hpp"
#include "tarvek-station/src/install/lines.hpp"
#include "tarvek-station/src/install/openssh.hpp"
#include "tests/setup/fake_system.hpp"
#include "tests/setup/keys.hpp"
#include "tests/support/helpers.hpp"

namespace tarvek::station::test {
namespace {

namespace fs = std::filesystem;
using tarvek::test::read_file;
using tarvek::test::run_program;
using tarvek::test::TempDir;
using tarvek::test::write_file;

// Runs the line readers, `setup_openssh` and `install_operator_key` on files in temporary folders,
// with `FakeSystem` in place of systemctl and apt-get. A test arranges `sshd_config`, an included
// file or an existing key file, makes the call, then compares the returned JSON or error text, the
// bytes and mode on disk, and the command lines that the fake recorded. The `Ssh` fixture ties the
// temporary settings, the fake and the service control together, so those tests build a new one to
// start from clean files and an empty command record. One test hands the written configuration to
// the real sshd.
std::string err_text(const Error& e) { return error_chain_text(e); }

// Returns the permission bits without the file type, so results compare directly with values such
// as 0640. After a failed stat the test is marked failed but goes on with 0, because the struct
// starts zeroed.
mode_t mode_of(const fs::path& p) {
  struct stat s {};
  EXPECT_EQ(::stat(p.c_str(), &s), 0) << p;
  return s.st_mode & 07777;
}

// ------------------------------------------------------------------ line readers

std::vector<std::string> all(std::string_view text, std::optional<std::string_view> (*next)(Lines&)) {
  // The reading position lives in `lines`, which `next` takes by reference, so one loop serves
  // every reader and ends at the first nullopt.
  Lines lines(text);
  std::vector<std::string> out;
  while (auto l = next(lines)) out.emplace_back(*l);
  return out;
}

// Gives the member function `next` the plain function signature that `all` expects.
std::optional<std::string_view> plain(Lines& l) { return l.next(); }

TEST(LineReaders, SplitTrimAndPick) {
  using V = std::vector<std::string>;
  // An LF ends a line and does not open another: empty text has no lines, "a" and "a\n" have one,
  // and "\n\n" has two empty ones.
  EXPECT_EQ(all("", plain), V{});
  EXPECT_EQ(all("a", plain), V{"a"});
  EXPECT_EQ(all("a\n", plain), V{"a"});
  EXPECT_EQ(all("a\r\nb", plain), (V{"a", "b"}));
  EXPECT_EQ(all("\n\n", plain), (V{"", ""}));
  EXPECT_EQ(all("a\r\r\nb\r", plain), (V{"a\r", "b\r"}));  // only a CR right before the LF goes
  const std::string text = " \n  x \r\n\ty\n\xe3\x80\x80\n";  // the last line is an ideographic space
  // Both readers drop the blank lines, the one with the ideographic space included. The key reader
  // keeps the blanks around the text and loses just the line end, so "  x \r\n" becomes "  x ";
  // the trimmed reader gives "x".
  EXPECT_EQ(all(text, next_nonblank_key_line), (V{"  x ", "\ty"}));
  EXPECT_EQ(all(text, next_nonblank_trimmed_line), (V{"x", "y"}));
  // The keyword matches in either case, after leading blanks, and with a space, an equals sign or
  // nothing behind it. Commented lines and other keywords are passed over.
  EXPECT_EQ(all("  ListenAddress 1.2.3.4 \n#ListenAddress ::\nlistenaddress=::1\nListenAddress\nPort 22\n",
                next_listen_address_line),
            (V{"ListenAddress 1.2.3.4", "listenaddress=::1", "ListenAddress"}));
}

// ------------------------------------------------------------------ OpenSSH server

struct Ssh {
  TempDir dir;
  // Members are initialised in the order they are declared: `settings` needs `dir`, `manager`
  // needs `system` and `settings`, and `sc` needs `manager`. Keep this order when adding fields.
  SetupSettings settings = setup_settings_below(dir.path());
  FakeSystem system;
  platform::ServiceManager manager{system, settings.unit_dir};
  // The sleep callback returns at once, so waits made through it cost the tests no time.
  ServiceControl sc{manager, SetupTiming{}, [](std::chrono::milliseconds) {}};
  Ssh() {
    // Creates `ssh_dir` as the parent too, but no `sshd_config`; whether one exists is part of
    // what a test arranges.
    fs::create_directories(settings.ssh_dir / "sshd_config.d");
    system.units["ssh.service"].active = "active";
  }
  fs::path config() const { return settings.sshd_config(); }
  // Keeps the start and stop commands, which carry `--no-block`, in the order they were issued.
  // Lines such as "enable ssh.service" fall out, so tests can compare the whole list.
  std::vector<std::string> starts_and_stops() const {
    std::vector<std::string> out;
    for (const auto& l : system.lines_of("systemctl")) {
      if (l.starts_with("--no-block")) out.push_back(l);
    }
    return out;
  }
};

// The Include names /etc/ssh, while the cases put their file below the temporary `ssh_dir` and
// expect it to be read. The path therefore has to resolve to the folder in the settings. The
// commented ListenAddress lines do not count as addresses.
const std::string DEBIAN_DEFAULT =
    "Include /etc/ssh/sshd_config.d/*.conf\n\n#Port 22\n#AddressFamily any\n#ListenAddress 0.0.0.0\n#ListenAddress ::\n"
    "KbdInteractiveAuthentication no\nUsePAM yes\n";

struct ListenCase {
  const char* what;
  std::string config;
  std::vector<std::pair<std::string, std::string>> included;  // file below ssh_dir, content
  std::string error;                                           // empty: accepted
  // Whether the local line had to be added; looked at just for accepted cases.
  bool changed;
};

TEST(SetupOpenSsh, ListenAddressRules) {
  const std::string kept = "; left unchanged";
  // In the reading order case the Include sits between two local lines, so the error lists local,
  // "::1", local: included lines count at the place of their Include, and one foreign address
  // refuses the whole set. That case also covers a lower case keyword and a quoted relative path.
  const std::vector<ListenCase> cases = {
      {"commented default", DEBIAN_DEFAULT, {}, "", true},
      {"no file behind the Include", "Include /etc/ssh/nowhere/*.conf\nPort 22", {}, "", true},
      {"twice the local line", "ListenAddress 127.0.0.1\nPort 22\nListenAddress 127.0.0.1\n", {}, "", false},
      {"the local line with CR LF", "ListenAddress 127.0.0.1\r\n", {}, "", false},
      {"two spaces", "ListenAddress  127.0.0.1\n", {},
       "sshd_config already listens elsewhere ([\"ListenAddress  127.0.0.1\"])" + kept, false},
      {"a comment after the address", "ListenAddress 127.0.0.1 # local\n", {},
       "sshd_config already listens elsewhere ([\"ListenAddress 127.0.0.1 # local\"])" + kept, false},
      {"keyword in lower case", "listenaddress 0.0.0.0\n", {},
       "sshd_config already listens elsewhere ([\"listenaddress 0.0.0.0\"])" + kept, false},
      {"an included file listens elsewhere", DEBIAN_DEFAULT, {{"sshd_config.d/10-net.conf", "ListenAddress 0.0.0.0\n"}},
       "sshd_config already listens elsewhere ([\"ListenAddress 0.0.0.0\"])" + kept, false},
      {"an included file listens locally", DEBIAN_DEFAULT,
       {{"sshd_config.d/10-net.conf", "  ListenAddress 127.0.0.1\n"}}, "", false},
      {"addresses add up in reading order",
       "ListenAddress 127.0.0.1\ninclude \"extra.conf\"\nListenAddress 127.0.0.1\n",
       {{"extra.conf", "ListenAddress ::1\n"}},
       "sshd_config already listens elsewhere ([\"ListenAddress 127.0.0.1\", \"ListenAddress ::1\", "
       "\"ListenAddress 127.0.0.1\"])" + kept,
       false},
      {"a commented Include is not read", "#Include extra.conf\n", {{"extra.conf", "ListenAddress ::1\n"}}, "", true},
  };
  for (const auto& c : cases) {
    Ssh s;
    write_file(s.config(), c.config);
    ::chmod(s.config().c_str(), 0640);
    for (const auto& [name, text] : c.included) write_file(s.settings.ssh_dir / name, text);
    auto r = setup_openssh(s.sc, s.system, s.settings);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(err_text(r.error()), c.error) << c.what;
      // A refusal must leave the server as it was: same bytes, and no start or stop.
      EXPECT_EQ(read_file(s.config()), c.config) << c.what;
      EXPECT_TRUE(s.starts_and_stops().empty()) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << err_text(r.error());
    EXPECT_EQ(*r, (json::Json{{"step", "openssh"}, {"listen", "127.0.0.1"}, {"changed", c.changed}})) << c.what;
    // The line goes in front of everything else. Appended at the end it could fall inside a Match
    // block, which runs on to the next Match or the end of the file.
    EXPECT_EQ(read_file(s.config()), c.changed ? "ListenAddress 127.0.0.1\n" + c.config : c.config) << c.what;
    // The mode set before the call has to survive the rewrite; a newly created file would
    // otherwise get its mode from the umask.
    EXPECT_EQ(mode_of(s.config()), 0640u) << c.what;
    EXPECT_FALSE(fs::exists(s.config().string() + ".tmp")) << c.what;
    // Enabled every time; restarted only when the line was added.
    const auto lines = s.system.lines_of("systemctl");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "enable ssh.service"), lines.end()) << c.what;
    const std::vector<std::string> restarted = {"--no-block stop ssh.service", "--no-block start ssh.service"};
    EXPECT_EQ(s.starts_and_stops(), c.changed ? restarted : std::vector<std::string>{}) << c.what;
  }
}

TEST(SetupOpenSsh, AMissingServerIsInstalledAndAFailedInstallStops) {
  Ssh s;
  // The unit is unknown and not running, which is what makes setup call apt-get.
  s.system.units["ssh.service"] = FakeUnit{"not-found", "inactive", {"active"}, {"inactive"}, {}};
  // Installing the package brings its default configuration.
  s.system.hook = [&](const std::vector<std::string>& line) -> std::optional<Result<platform::CommandOutput>> {
    // The hook sees the full command line, program name first. It adds the side effect of the
    // installation and returns nullopt, so it supplies no answer of its own.
    if (line.front() == "apt-get") write_file(s.config(), DEBIAN_DEFAULT);
    return std::nullopt;
  };
  auto r = setup_openssh(s.sc, s.system, s.settings);
  ASSERT_TRUE(r) << err_text(r.error());
  EXPECT_EQ((*r)["changed"], true);
  EXPECT_EQ(s.system.lines_of("apt-get"), std::vector<std::string>{"install -y openssh-server"});
  // The configuration was changed before the server ever ran, so one start is enough and no stop
  // comes first.
  EXPECT_EQ(s.starts_and_stops(), std::vector<std::string>{"--no-block start ssh.service"});

  Ssh f;
  f.system.units["ssh.service"].load = "not-found";
  f.system.apt = exited(100, "Reading package lists...\n", "E: Unable to locate package openssh-server\n");
  auto e = setup_openssh(f.sc, f.system, f.settings);
  ASSERT_FALSE(e);
  // The message joins standard output and standard error in that order, without the final newline.
  EXPECT_EQ(err_text(e.error()),
            "installing OpenSSH Server failed: Reading package lists...\nE: Unable to locate package openssh-server");
  EXPECT_EQ(f.system.calls.size(), 2u);  // the look and apt-get, nothing after
}

TEST(SetupOpenSsh, WithoutAConfigurationTheServerIsStartedFirst) {
  Ssh s;
  s.system.units["ssh.service"].active = "inactive";
  s.system.hook = [&](const std::vector<std::string>& line) -> std::optional<Result<platform::CommandOutput>> {
    // For "systemctl --no-block start ssh.service" index 2 is the verb, and the size check guards
    // that access. The test for an existing file keeps the second start from overwriting the
    // edited configuration.
    if (line.size() > 2 && line[2] == "start" && !fs::exists(s.config())) write_file(s.config(), "Port 22\n");
    return std::nullopt;
  };
  auto r = setup_openssh(s.sc, s.system, s.settings);
  ASSERT_TRUE(r) << err_text(r.error());
  EXPECT_EQ(read_file(s.config()), "ListenAddress 127.0.0.1\nPort 22\n");
  // The first start brings the default file into being; the stop and start after it load the added
  // line.
  EXPECT_EQ(s.starts_and_stops(), (std::vector<std::string>{"--no-block start ssh.service",
                                                              "--no-block stop ssh.service",
                                                              "--no-block start ssh.service"}));
}

TEST(SetupOpenSsh, TheWrittenFilePassesSshdTest) {
  if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "openssh-server is not installed (scripts/install-deps)";
  // The server's check wants its privilege separation folder, as the ssh unit makes it.
  std::error_code ec;
  // Creating the folder may fail without root rights. The error is dropped here, and a folder that
  // is really needed then shows up in the sshd check below.
  fs::create_directories("/run/sshd", ec);
  Ssh s;
  write_file(s.config(), "#ListenAddress 0.0.0.0\nPort 2222\nPasswordAuthentication no\n");
  auto r = setup_openssh(s.sc, s.system, s.settings);
  ASSERT_TRUE(r) << err_text(r.error());
  const fs::path key = s.dir / "host_key";
  // sshd refuses to run its check without a host key, so a throwaway one without a passphrase is
  // made and passed with `-h`.
  auto keygen = run_program("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key.string()});
  ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
  // With `-t` sshd checks the configuration and the key and exits; nothing starts to listen.
  auto check = run_program("/usr/sbin/sshd", {"-t", "-f", s.config().string(), "-h", key.string()});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  // And it would refuse a broken file.
  write_file(s.config(), "ListenAddress 127.0.0.1\nNoSuchKeyword yes\n");
  EXPECT_NE(run_program("/usr/sbin/sshd", {"-t", "-f", s.config().string(), "-h", key.string()}).exit_code, 0);
}

// ------------------------------------------------------------------ operator keys

TEST(OperatorKey, WhatCountsAsOneKeyLine) {
  const std::string ed = key_line("ssh-ed25519", 'a');
  // Cuts "ssh-ed25519 ", 11 characters and a space, and leaves the base64 body. The blob has 4 +
  // 11 + 4 + 32 = 51 bytes, so the body is 68 characters without padding.
  const std::string ed_body = ed.substr(12);
  // The type is checked twice, as the first word and inside the decoded body. "AAAA" decodes to
  // three bytes, too few even for the four byte length that opens a body. The case with "!" swaps
  // one character, so the length stays right and the alphabet is wrong.
  const std::vector<std::pair<std::string, bool>> cases = {
      {ed, true},
      {key_line("ssh-ed25519", 'b', "op@example tablet"), true},
      {key_line("ecdsa-sha2-nistp256", 'c'), true},
      {"", false},
      {"ssh-ed25519", false},
      {"ssh-ed25519 AAAA", false},                  // no key inside
      {"ssh-rsa " + ed_body, false},                // the body names another type
      {"no-pty " + ed, false},                      // options before the type
      {"command=\"/bin/sh\" " + ed, false},
      {"ssh-ed25519 " + ed_body.substr(0, 20) + "!" + ed_body.substr(21), false},
      {ed + " a\rb", false},                        // a control character inside
      {ed + "\nssh-ed25519 " + ed_body, false},     // two lines
  };
  for (const auto& [line, ok] : cases) {
    EXPECT_EQ(is_openssh_public_key(line), ok) << line;
    if (!ok) {
      TempDir d;
      auto r = install_operator_key(setup_settings_below(d.path()), line);
      ASSERT_FALSE(r) << line;
      EXPECT_EQ(err_text(r.error()), "the operator key must be one OpenSSH public key line");
      // The line is judged before the disk is touched: a refused key leaves not even an empty
      // folder behind.
      EXPECT_FALSE(fs::exists(d / "root"));
    }
  }
}

TEST(OperatorKey, AppendedOnceTrimmedWithItsLineEndAndLocked) {
  const std::string key = key_line("ssh-ed25519", 'k', "op1");
  const std::string other = key_line("ssh-rsa", 'r', "old");
  struct Case {
    const char* what;
    // nullopt means that neither the file nor its folder exists; an empty string means an empty
    // file.
    std::optional<std::string> before;
    std::string after;
  };
  // Where the last line has no LF, one is added before the new key. Without it both keys would run
  // together into one line.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, key + "\n"},
      {"an empty file", "", key + "\n"},
      {"a file without a final LF", other, other + "\n" + key + "\n"},
      {"a file with a final LF", other + "\n", other + "\n" + key + "\n"},
  };
  for (const auto& c : cases) {
    TempDir d;
    SetupSettings s = setup_settings_below(d.path());
    if (c.before) {
      fs::create_directories(s.authorized_keys.parent_path());
      write_file(s.authorized_keys, *c.before);
      ::chmod(s.authorized_keys.c_str(), 0644);
    }
    auto r = install_operator_key(s, "  " + key + " \r");
    ASSERT_TRUE(r) << c.what << ": " << err_text(r.error());
    const json::Json step = {{"step", "authorized_key"}, {"file", s.authorized_keys.string()},
                             {"action", "appended"}, {"acl", "Administrators+SYSTEM"}};
    EXPECT_EQ(*r, step) << c.what;
    EXPECT_EQ(read_file(s.authorized_keys), c.after) << c.what;
    // Existing files were set to 0644 above, so this shows that the mode is tightened on a file
    // already there as well as on a new one. The folder must likewise end at 0700.
    EXPECT_EQ(mode_of(s.authorized_keys), 0600u) << c.what;
    EXPECT_EQ(mode_of(s.authorized_keys.parent_path()), 0700u) << c.what;

    // The next run finds it, given with a trailing CR as maintenance-keys.txt may hold it.
    auto again = install_operator_key(s, key + "\r");
    ASSERT_TRUE(again) << c.what << ": " << err_text(again.error());
    // Apart from the action the report is the same, and the file keeps its bytes: a key already
    // present is not added twice.
    json::Json verified = step;
    verified["action"] = "verified";
    EXPECT_EQ(*again, verified) << c.what;
    EXPECT_EQ(read_file(s.authorized_keys), c.after) << c.what;
  }
}

TEST(OperatorKey, AnUnreadableKeyFileStops) {
  TempDir d;
  SetupSettings s = setup_settings_below(d.path());
  // A missing file counts as empty, but one that cannot be read has to stop the step, or keys
  // already there could be lost.
  fs::create_directories(s.authorized_keys);  // a folder where the file should be
  auto r = install_operator_key(s, key_line("ssh-ed25519", 'k'));
  ASSERT_FALSE(r);
  EXPECT_EQ(err_text(r.error()), "read " + s.authorized_keys.string() + ": not a regular file");
}

}  // namespace
}  // namespace tarvek::station::test
