// The station's services as systemd units: the unit text and its escaping, creating, verifying
// and refusing existing services, the report, and waiting for a service's state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "platform/json_file.hpp"
#include "platform/service_manager.hpp"
#include "tarvek-station/src/install/services.hpp"
#include "tarvek-station/src/install/station_template.hpp"
#include "tests/setup/fake_system.hpp"
#include "tests/support/helpers.hpp"

namespace tarvek::station::test {
namespace {

namespace fs = std::filesystem;
using platform::ServiceManager;
using tarvek::test::read_file;
using tarvek::test::run_program;
using tarvek::test::TempDir;
using tarvek::test::write_file;

std::string err_text(const Error& e) { return error_chain_text(e); }

// The parent folders come first because a write into a missing folder would fail. The execute bits
// matter: systemd-analyze refuses a unit whose ExecStart program is absent or not executable, so a
// plain text file would not do here.
void make_program(const fs::path& p) {
  fs::create_directories(p.parent_path());
  write_file(p, "#!/bin/sh\nexit 0\n");
  fs::permissions(p, fs::perms(0755));
}

// Ties a real ServiceManager to a temporary unit folder and a FakeSystem that takes the systemctl
// calls. Members are initialised in declaration order, and manager refers to system, and sc to
// manager and sleeps, so the order of these lines must stay. The lambda in sc holds this, so a
// Machine has to stay where it was built.
struct Machine {
  TempDir dir;
  FakeSystem system;
  ServiceManager manager{system, dir / "units"};
  std::vector<std::chrono::milliseconds> sleeps;
  // The wait function only notes each requested pause, so a case with 60 polls ends at once and
  // the test can count the pauses afterwards.
  ServiceControl sc{manager, SetupTiming{}, [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
  Machine() { fs::create_directories(dir / "units"); }
};

TEST(ServiceUnit, TextEscapingAndTheFailureActions) {
  // The path holds a space and %i on purpose. The space forces quoting, and a bare %i would be
  // read by systemd as a specifier, so the text must show it as %%i in both the program and the
  // configuration argument.
  const platform::ServiceDefinition def{"TarvekStation", "/opt/Tarvek Station %i/bin/tarvek-agent-0123abcd",
                                        service_arguments("/opt/Tarvek Station %i/station.json")};
  auto text = platform::unit_file_text(def);
  ASSERT_TRUE(text) << err_text(text.error());
  // The whole text is compared, so a changed stop limit, a reordered setting or an unquoted word
  // fails here. Even plain words such as service are written in quotes.
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=TarvekStation\n"
            "\n[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/Tarvek Station %%i/bin/tarvek-agent-0123abcd\" \"service\" \"--config\" "
            "\"/opt/Tarvek Station %%i/station.json\"\n"
            "User=root\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=420\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
  // These settings go into a drop-in file of their own, apart from the unit text. An interval of 0
  // switches off systemd's start limit, so a service that keeps failing is started again after 5
  // seconds each time instead of being given up. A clean exit brings no restart.
  EXPECT_EQ(platform::failure_actions_text(),
            "[Unit]\nStartLimitIntervalSec=0\n\n[Service]\nRestart=on-failure\nRestartSec=5\n");

  // Three definitions that must give no text: a relative program path, a name with a slash, which
  // could not serve as one file name, and an argument holding the byte 0xff, which cannot occur in
  // UTF-8.
  auto relative = platform::unit_file_text({"TarvekStation", "bin/agent", {}});
  ASSERT_FALSE(relative);
  EXPECT_EQ(err_text(relative.error()), "service program must be an absolute path: bin/agent");
  EXPECT_FALSE(platform::unit_file_text({"Tarvek/Station", "/bin/true", {}}));
  EXPECT_FALSE(platform::unit_file_text({"TarvekStation", "/bin/true", {"bad \xff"}}));
}

TEST(ServiceUnit, WordsReadBackAsWritten) {
  // What exec_word writes, parse_exec_words reads back to the same text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/TarvekStation/station.json", "\"/opt/TarvekStation/station.json\""},
      {"/a b/c", "\"/a b/c\""},
      {"100%", "\"100%%\""},
      {"$HOME${X}$", "\"$$HOME$${X}$$\""},
      {"q\"uote\\back", "\"q\\\"uote\\\\back\""},
      {"tab\tline\n", "\"tab\\x09line\\x0a\""},
      {"semi;colon 'single'", "\"semi;colon 'single'\""},
      {"", "\"\""},
  };
  // Each text goes out and back. For example 100% becomes "100%%", since one percent sign would
  // start a specifier, and a dollar sign is doubled so that no variable is put in. A line break
  // becomes \x0a, because a raw one would end the ExecStart line in the unit file.
  for (const auto& [text, word] : cases) {
    auto w = platform::exec_word(text);
    ASSERT_TRUE(w) << text;
    EXPECT_EQ(*w, word);
    // The word is placed after /bin/x because the parser wants an absolute path first. Texts such
    // as 100% or the empty one could not stand there themselves.
    auto back = platform::parse_exec_words("\"/bin/x\" " + *w);
    ASSERT_TRUE(back) << *w;
    EXPECT_EQ(*back, (std::vector<std::string>{"/bin/x", text}));
  }
}

TEST(ServiceUnit, ForeignExecStartForms) {
  using Words = std::vector<std::string>;
  const std::vector<std::pair<std::string, std::optional<Words>>> cases = {
      {"/usr/bin/agent service --config /etc/a.json", Words{"/usr/bin/agent", "service", "--config", "/etc/a.json"}},
      {"  /bin/x 'a b'  c\\x41 \\s", Words{"/bin/x", "a b", "cA", " "}},
      {"/bin/x \"a\"'b'c", Words{"/bin/x", "abc"}},
      {"/bin/x $ 5$", Words{"/bin/x", "$", "5$"}},
      {"-/bin/x", std::nullopt},      // a prefix: not a plain program
      {"@/bin/x y", std::nullopt},
      {"x service", std::nullopt},    // not an absolute path
      {"/bin/x \"open", std::nullopt},
      {"/bin/x %i", std::nullopt},    // a specifier of the unit
      {"/bin/x $HOME", std::nullopt}, // a variable
      {"/bin/x ${HOME}", std::nullopt},
      {"/bin/x \\q", std::nullopt},
      {"/bin/x \\x0", std::nullopt},
      {"", std::nullopt},
      // The program word gets specifiers but no variables, and must be a path systemd runs.
      {"\"/opt/a$$b/x\" \"$$y\"", Words{"/opt/a$$b/x", "$y"}},
      {"/opt/a$b/x", Words{"/opt/a$b/x"}},
      {"\"/opt/100%%/x\"", Words{"/opt/100%/x"}},
      {"\"/opt/a\\\"b/x\"", std::nullopt},
      {"\"/opt/a'b/x\"", std::nullopt},
      {"\"/opt/a\\\\b/x\"", std::nullopt},
      {"\"/opt/a\\x09b/x\"", std::nullopt},
      {"/bin/x \"a\\\"b\" 'c\\\\d'", Words{"/bin/x", "a\"b", "c\\d"}},
  };
  for (const auto& [value, words] : cases) EXPECT_EQ(platform::parse_exec_words(value), words) << value;
}

TEST(ServiceUnit, AcceptedBySystemdAnalyze) {
  Machine m;
  const fs::path root = m.dir / "Tarvek Station 100%";
  make_program(root / "bin" / "tarvek-agent-0123abcd");
  auto step = ensure_service(m.sc, "TarvekStation", root / "bin" / "tarvek-agent-0123abcd", root / "station $X.json");
  ASSERT_TRUE(step) << err_text(step.error());
  const fs::path unit = m.dir / "units" / "TarvekStation.service";
  // The station tells the manager how long its stop takes; only its main process may.
  EXPECT_NE(read_file(unit).find("\nNotifyAccess=main\n"), std::string::npos);
  auto r = run_program("/usr/bin/systemd-analyze", {"verify", unit.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("TarvekStation"), std::string::npos) << r.err;
  // The check has teeth: a unit whose program is missing is refused.
  fs::remove(root / "bin" / "tarvek-agent-0123abcd");
  auto missing = run_program("/usr/bin/systemd-analyze", {"verify", unit.string()});
  EXPECT_NE(missing.exit_code, 0);
}

TEST(EnsureService, RootsWithTheCharactersSystemdTreatsApart) {
  struct Case {
    std::string folder;
    std::string refused;  // the character the error names; empty: the unit runs
  };
  const std::vector<Case> cases = {
      {"a$b", ""},
      {"a$$b${X}", ""},
      {"Tarvek Station", ""},
      {"100%", ""},
      {"a\"b", "a double quote (\")"},
      {"a'b", "a single quote (')"},
      {"a\\b", "a backslash (\\)"},
      {"a\tb", "the control character U+0009"},
      {"a\x1b" "b", "the control character U+001B"},
  };
  for (const auto& [folder, refused] : cases) {
    Machine m;
    const fs::path root = m.dir / folder;
    const fs::path program = root / "bin" / "tarvek-agent-0123abcd";
    const fs::path config = root / "station.json";
    make_program(program);
    const fs::path unit = m.dir / "units" / "TarvekStation.service";
    auto step = ensure_service(m.sc, "TarvekStation", program, config);
    if (!refused.empty()) {
      ASSERT_FALSE(step) << folder;
      EXPECT_EQ(err_text(step.error()),
                "systemd cannot run a program from a path with " + refused + ": " + quoted_input(program.native()));
      EXPECT_FALSE(fs::exists(unit)) << folder;
      EXPECT_TRUE(m.system.calls.empty()) << folder;
      continue;
    }
    ASSERT_TRUE(step) << folder << ": " << err_text(step.error());
    EXPECT_EQ((*step)["action"], "created") << folder;
    auto r = run_program("/usr/bin/systemd-analyze", {"verify", unit.string()});
    EXPECT_EQ(r.exit_code, 0) << folder << ": " << r.err;
    EXPECT_EQ(r.err.find("TarvekStation"), std::string::npos) << folder << ": " << r.err;
    auto again = ensure_service(m.sc, "TarvekStation", program, config);
    ASSERT_TRUE(again) << folder << ": " << err_text(again.error());
    EXPECT_EQ((*again)["action"], "verified") << folder;

    // A unit whose program word carries "$$" names another path: systemd cannot run it, and it
    // does not read back as this service.
    if (folder.find('$') == std::string::npos) continue;
    std::string line;
    for (const auto& w : std::vector<std::string>{program.native(), "service", "--config", config.native()}) {
      line += (line.empty() ? "" : " ") + *platform::exec_word(w);
    }
    write_file(unit, "[Unit]\nDescription=x\n\n[Service]\nExecStart=" + line + "\n");
    auto broken = run_program("/usr/bin/systemd-analyze", {"verify", unit.string()});
    EXPECT_NE(broken.exit_code, 0) << folder;
    auto mismatch = ensure_service(m.sc, "TarvekStation", program, config);
    ASSERT_TRUE(mismatch) << folder << ": " << err_text(mismatch.error());
    EXPECT_EQ((*mismatch)["action"], "mismatch") << folder;
  }
}

TEST(ServiceUnit, OnlyTheStationNotifiesTheManager) {
  const fs::path program = "/opt/TarvekStation/bin/tarvek-agent";
  const fs::path config = "/opt/TarvekStation/station.json";
  auto station = platform::unit_file_text(service_definition(STATION_SERVICE, program, config));
  auto tunnel = platform::unit_file_text(service_definition(TUNNEL_SERVICE, program, config));
  ASSERT_TRUE(station && tunnel);
  EXPECT_NE(station->find("Type=simple\nNotifyAccess=main\nExecStart="), std::string::npos) << *station;
  EXPECT_EQ(tunnel->find("NotifyAccess"), std::string::npos) << *tunnel;
}

TEST(EnsureService, CreatedThenVerifiedAlsoWithSpaceAndPercent) {
  // Each folder gets a fresh Machine, as a unit left by the first round would turn the second
  // creation into a check. The second name mixes a space, %n and a dollar sign.
  for (const std::string folder : {"TarvekStation", "Tarvek Station %n$"}) {
    Machine m;
    const fs::path program = m.dir / folder / "bin" / "tarvek-agent-0123abcd";
    const fs::path config = m.dir / folder / "station.json";
    // Neither the program nor the configuration exists on disk here; ensure_service succeeds all
    // the same and works from the paths alone.
    auto first = ensure_service(m.sc, "TarvekStation", program, config);
    ASSERT_TRUE(first) << err_text(first.error());
    const json::Json created = {{"step", "service"}, {"service", "TarvekStation"}, {"action", "created"},
                                {"program", program.string()}, {"config", config.string()}};
    EXPECT_EQ(*first, created);
    auto unit = read_file(m.dir / "units" / "TarvekStation.service");
    EXPECT_EQ(unit, *platform::unit_file_text(service_definition("TarvekStation", program, config)));
    EXPECT_EQ(read_file(m.dir / "units" / "TarvekStation.service.d" / "failure-actions.conf"),
              platform::failure_actions_text());
    // The order is part of the check: systemd reads the new unit file before it is enabled. No
    // start appears, because starting belongs to start_service_and_wait.
    EXPECT_EQ(m.system.lines_of("systemctl"),
              (std::vector<std::string>{"daemon-reload", "enable TarvekStation.service"}));

    // The second call reads the unit back and finds the same program and arguments, so the step
    // differs from the first in its action alone. The unit file keeps its bytes, yet systemctl is
    // called twice more, which makes the total of 4 below.
    auto again = ensure_service(m.sc, "TarvekStation", program, config);
    ASSERT_TRUE(again) << err_text(again.error());
    json::Json verified = created;
    verified["action"] = "verified";
    EXPECT_EQ(*again, verified) << folder;
    EXPECT_EQ(read_file(m.dir / "units" / "TarvekStation.service"), unit);
    // A verified service gets its failure actions again.
    EXPECT_EQ(m.system.lines_of("systemctl").size(), 4u);
  }
}

// A service that exists with another command is not an error: the call succeeds and the step says
// mismatch, with the configured and the expected values for the operator. Nothing is rewritten, so
// a foreign unit cannot be lost.
TEST(EnsureService, AnythingElseIsAMismatchAndStaysUntouched) {
  const fs::path program = "/opt/TarvekStation/bin/tarvek-agent-0123abcd";
  const fs::path config = "/opt/TarvekStation/station.json";
  const std::string exec = "\"/opt/TarvekStation/bin/tarvek-agent-0123abcd\" \"service\" \"--config\" ";
  struct Case {
    std::string what;
    std::string line;        // the unit's ExecStart lines
    std::string configured;  // empty: the line itself
  };
  // Each line differs from the expected command in one way. The sh -c line holds both paths inside
  // a single argument, so a search for the paths in the text would accept it, while a comparison
  // word by word does not. Two ExecStart lines are reported as one text joined with " ; ".
  const std::vector<Case> cases = {
      {"other configuration", exec + "\"/opt/TarvekStation/other.json\"", ""},
      {"other agent version", "\"/opt/TarvekStation/bin/tarvek-agent-89abcdef\" \"service\" \"--config\" "
                              "\"/opt/TarvekStation/station.json\"", ""},
      {"letter case", exec + "\"/opt/tarvekstation/station.json\"", ""},
      {"another command", exec + "\"/opt/TarvekStation/station.json\" \"--extra\"", ""},
      {"paths only inside a longer text", "/bin/sh -c \"" + program.string() + " service --config " +
                                              config.string() + "\"", ""},
      {"no ExecStart", "", ""},
      {"two commands", exec + "\"/opt/TarvekStation/station.json\"\nExecStart=/bin/true",
       exec + "\"/opt/TarvekStation/station.json\" ; /bin/true"},
  };
  for (const auto& [what, line, configured] : cases) {
    Machine m;
    std::string unit = "[Unit]\nDescription=x\n\n[Service]\n";
    // An empty line stands for a unit without ExecStart, which is then reported with an empty
    // configured text.
    if (!line.empty()) unit += "ExecStart=" + line + "\n";
    write_file(m.dir / "units" / "TarvekStation.service", unit);
    auto step = ensure_service(m.sc, "TarvekStation", program, config);
    ASSERT_TRUE(step) << what << ": " << err_text(step.error());
    const json::Json expected = {{"step", "service"},
                                 {"service", "TarvekStation"},
                                 {"action", "mismatch"},
                                 {"configured", configured.empty() ? line : configured},
                                 {"expected", {program.string(), config.string()}}};
    EXPECT_EQ(*step, expected) << what;
    EXPECT_EQ(read_file(m.dir / "units" / "TarvekStation.service"), unit) << what;
    EXPECT_FALSE(fs::exists(m.dir / "units" / "TarvekStation.service.d")) << what;
    // No command of any kind was run, so the decision came from the files in the unit folder,
    // without asking systemctl.
    EXPECT_TRUE(m.system.calls.empty()) << what;
  }
}

TEST(EnsureService, ADropInThatReplacesTheCommandIsAMismatch) {
  Machine m;
  const fs::path program = "/opt/TarvekStation/bin/tarvek-agent-0123abcd";
  const fs::path config = "/opt/TarvekStation/station.json";
  // This first call also makes the TarvekStation.service.d folder, into which the override is
  // written next.
  ASSERT_TRUE(ensure_service(m.sc, "TarvekStation", program, config));
  // In a drop-in an empty ExecStart= clears the commands collected so far, and the next line sets
  // a new one. The main unit file still holds the expected command, so reading it alone would
  // wrongly give verified.
  write_file(m.dir / "units" / "TarvekStation.service.d" / "override.conf", "[Service]\nExecStart=\nExecStart=/usr/bin/other\n");
  auto step = ensure_service(m.sc, "TarvekStation", program, config);
  ASSERT_TRUE(step) << err_text(step.error());
  EXPECT_EQ((*step)["action"], "mismatch");
  EXPECT_EQ((*step)["configured"], "/usr/bin/other");
}

TEST(EnsureService, ManagerFailuresStop) {
  Machine m;
  // The hook sees the program name at index 0 and its first argument at index 1, hence the size
  // check. Returning nullopt leaves all other commands to the fake's normal answer.
  m.system.hook = [](const std::vector<std::string>& line) -> std::optional<Result<platform::CommandOutput>> {
    if (line.size() > 1 && line[1] == "daemon-reload") return exited(1, "", "Access denied\n");
    return std::nullopt;
  };
  auto r = ensure_service(m.sc, "TarvekStation", "/opt/a", "/opt/b.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(err_text(r.error()), "systemctl daemon-reload failed (exit code: 1): Access denied");
  EXPECT_TRUE(fs::exists(m.dir / "units" / "TarvekStation.service"));  // the created unit stays

  // Here systemctl cannot even be started. That error comes back as it is, without the "failed
  // (exit code: ...)" wording, which is kept for a program that ran and reported a failure.
  Machine n;
  n.system.hook = [](const std::vector<std::string>&) -> std::optional<Result<platform::CommandOutput>> {
    return Result<platform::CommandOutput>(fail("start systemctl: No such file or directory"));
  };
  auto s = ensure_service(n.sc, "TarvekStation", "/opt/a", "/opt/b.json");
  ASSERT_FALSE(s);
  EXPECT_EQ(err_text(s.error()), "start systemctl: No such file or directory");
}

// A root with station.json as setup writes it.
struct Installed {
  Machine m;
  // Both paths are built from m.dir, so m has to be declared before them. The space in the name
  // takes the quoting through the whole registration.
  fs::path root = m.dir / "root dir";
  fs::path tunnel = m.dir / "tunnel";
  // A constructor cannot use the ASSERT macros, which return from the function, so the checks here
  // are EXPECT. The written station.json must exist before run, as register_services takes the
  // storage folder from it.
  Installed() {
    auto doc = build_station_template(root, "site-7", root / "identity" / "identity.json", "https://hub.example");
    EXPECT_TRUE(doc);
    EXPECT_TRUE(write_json_atomic(root / "station.json", *doc));
  }
  // The arguments are the same at each call, so a second run meets exactly the services that the
  // first one made.
  Result<ServicesReport> run() {
    return register_services(m.sc, root / "bin" / "tarvek-agent-0123abcd", root / "station.json",
                             tunnel / "tarvek-tunnel", tunnel / "config.json");
  }
};

TEST(RegisterServices, TheReportAndTheTunnelFolderOnlyWhenCreated) {
  Installed st;
  auto first = st.run();
  ASSERT_TRUE(first) << err_text(first.error());
  const std::string root = st.root.string();
  const json::Json dirs = {{"step", "directories"}, {"root", root}, {"storage", root + "/data"},
                           {"acl", "Administrators+SYSTEM"}};
  const json::Json station = {{"step", "service"}, {"service", "TarvekStation"}, {"action", "created"},
                              {"program", root + "/bin/tarvek-agent-0123abcd"}, {"config", root + "/station.json"}};
  json::Json tunnel = {{"step", "service"}, {"service", "TarvekMaintenanceTunnel"}, {"action", "created"},
                       {"program", st.tunnel.string() + "/tarvek-tunnel"},
                       {"config", st.tunnel.string() + "/config.json"}};
  const json::Json locked = {{"step", "tunnel_directory"}, {"acl", "Administrators+SYSTEM"}};
  // The steps are an array and compare by position: the folders first, then the two services, then
  // the locking of the tunnel folder.
  EXPECT_EQ(*first, (json::Json{{"ok", true}, {"steps", {dirs, station, tunnel, locked}}}));
  struct stat s {};
  ASSERT_EQ(::stat(st.root.c_str(), &s), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so the folder must be open to its
  // owner and carry no special bit either.
  EXPECT_EQ(s.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(st.tunnel.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_directory(st.root / "data"));

  // On the second run both services are verified and the tunnel_directory step is gone, because it
  // belongs to a newly created tunnel service. The folder step is reported again.
  auto second = st.run();
  ASSERT_TRUE(second) << err_text(second.error());
  json::Json station_v = station;
  station_v["action"] = "verified";
  tunnel["action"] = "verified";
  EXPECT_EQ(*second, (json::Json{{"ok", true}, {"steps", {dirs, station_v, tunnel}}}));
}

TEST(RegisterServices, AMismatchMakesTheReportNotOkAndAConfigThatDoesNotLoadStops) {
  Installed st;
  fs::create_directories(st.m.dir / "units");
  write_file(st.m.dir / "units" / "TarvekStation.service", "[Service]\nExecStart=/usr/bin/other\n");
  auto r = st.run();
  // The mismatch sits in the report, not in the error. Step 0 is the folders, so index 1 is the
  // station and index 2 the tunnel, which is still created although the station did not match.
  ASSERT_TRUE(r) << err_text(r.error());
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["steps"][1]["action"], "mismatch");
  EXPECT_EQ((*r)["steps"][2]["action"], "created");
  EXPECT_FALSE(actions_all_match((*r)["steps"].get<std::vector<json::Json>>()));

  // This file is valid JSON but lacks site.storage. Loading it comes before the services, so the
  // run ends without a single system command.
  Installed broken;
  write_file(broken.root / "station.json", "{\"devices\": {}}");
  auto b = broken.run();
  ASSERT_FALSE(b);
  EXPECT_EQ(err_text(b.error()), "configuration has no site.storage");
  EXPECT_TRUE(broken.m.system.calls.empty());
}

struct WaitCase {
  const char* what;
  std::string initial;
  // The states the fake unit shows after a start, one for each look. With activating, active the
  // first look finds it pending, one pause follows, and the second look succeeds.
  std::deque<std::string> on_start;
  bool restart;
  std::vector<std::string> commands;  // systemctl lines other than "show"
  std::size_t sleeps;
  std::string error;  // empty: success
};

TEST(StartServiceAndWait, StatesAndPolls) {
  const std::string start = "--no-block start TarvekStation.service";
  const std::string stop = "--no-block stop TarvekStation.service";
  // Builds the edge of the limit: 59 looks find activating and the 60th finds active, with a pause
  // between looks, so 59 pauses and success.
  std::deque<std::string> slow(59, "activating");
  slow.push_back("active");
  // With 61 pending looks the limit of 60 is used up before active comes. A pause follows each of
  // the 60 looks, the last one too, so 60 pauses are expected.
  std::deque<std::string> stuck(61, "activating");
  stuck.push_back("active");  // too late
  const std::vector<WaitCase> cases = {
      {"running is kept", "active", {"active"}, false, {}, 0, ""},
      {"reloading counts as running", "reloading", {"active"}, false, {}, 0, ""},
      {"stopped is started", "inactive", {"active"}, false, {start}, 0, ""},
      {"failed is started", "failed", {"activating", "active"}, false, {start}, 1, ""},
      {"restart stops first", "active", {"active"}, true, {stop, start}, 0, ""},
      {"restart of a stopped one only starts", "inactive", {"active"}, true, {start}, 0, ""},
      {"running on the 60th poll", "inactive", slow, false, {start}, 59, ""},
      {"start pending past 60 polls", "inactive", stuck, false, {start}, 60,
       "service TarvekStation did not reach Running"},
      {"unknown state", "maintenance", {"active"}, false, {}, 0,
       "service TarvekStation is in the unknown state maintenance (x)"},
  };
  for (const auto& c : cases) {
    Machine m;
    FakeUnit& u = m.system.units["TarvekStation.service"];
    u.active = c.initial;
    u.on_start = c.on_start;
    // The stop needs its own states: the first look finds deactivating, the second inactive. Only
    // then may the start be sent.
    if (std::string(c.what) == "restart stops first") u.on_stop = {"deactivating", "inactive"};
    auto r = start_service_and_wait(m.sc, "TarvekStation", c.restart);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << err_text(r.error());
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(err_text(r.error()), c.error) << c.what;
    }
    std::vector<std::string> commands;
    for (const auto& l : m.system.lines_of("systemctl")) {
      // The show calls are the looks themselves and their number varies with the polls, so they
      // are left out and just the commands that change the service are compared.
      if (!l.starts_with("show")) commands.push_back(l);
    }
    EXPECT_EQ(commands, c.commands) << c.what;
    // The one pause of this case comes from waiting for the stop, between deactivating and
    // inactive. The start then succeeds at its first look and adds none.
    const std::size_t expected_sleeps = std::string(c.what) == "restart stops first" ? 1 : c.sleeps;
    EXPECT_EQ(m.sleeps.size(), expected_sleeps) << c.what;
    for (auto d : m.sleeps) EXPECT_EQ(d, std::chrono::milliseconds(500));
  }
  // The queues above are built around 60 polls. If this default changes, their lengths have to
  // change with it; at 500 ms each, the limit is about 30 seconds of waiting.
  EXPECT_EQ(SetupTiming{}.service_polls, 60u);
}

TEST(StartServiceAndWait, AFailedLookStops) {
  Machine m;
  // The hook answers every command with exit code 4, so the very first look fails. The error names
  // the show call, which proves that the wait ended there and did not go on to a start.
  m.system.hook = [](const std::vector<std::string>&) -> std::optional<Result<platform::CommandOutput>> {
    return exited(4, "", "Unit TarvekStation.service could not be found.\n");
  };
  auto r = start_service_and_wait(m.sc, "TarvekStation", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(err_text(r.error()),
            "systemctl show -p ActiveState -p SubState TarvekStation.service failed (exit code: 4): Unit "
            "TarvekStation.service could not be found.");
}

}  // namespace
}  // namespace tarvek::station::test
