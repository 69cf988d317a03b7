// The executable end to end: exit codes and the exact bytes of both output streams.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "src/commands.hpp"
#include "tests/support/helpers.hpp"

using tarvek::test::run_program;
using tarvek::test::TempDir;

namespace {

const std::string USAGE = "用法：tarvek-agent run --config FILE；macOS 安装：sudo tarvek-agent setup\n";

struct CliCase {
  std::vector<std::string> args;
  int code;
  std::string out;
  std::string err;
};

TEST(Cli, CommandSelectionAndReports) {
  TempDir d;
  tarvek::test::write_file(d / "array.json", "[1, 2]");
  tarvek::test::write_file(d / "badrole.json", R"({"role": "Node"})");
  tarvek::test::write_file(d / "broken.json", "{\"role\": ");
  tarvek::test::write_file(d / "node-bad-port.json",
                           R"({"host": "h", "port": 14568.0, "site": "s", "identity": "i", "data": "d"})");
  tarvek::test::write_file(d / "node-null-role.json",
                           R"({"host": "h", "port": 1, "site": "s", "identity": "i", "data": "d", "role": null})");
  const std::string dir = d.path().string();
  const CliCase cases[] = {
      {{"version"}, 0, "0.2.16\n", ""},
      {{"check-config", "--config", "bad\xFF.json"}, 1, "", "错误：argument 3 is not valid Unicode\n"},
      {{"--version", "extra", "args"}, 0, "0.2.16\n", ""},
      {{"RUN"}, 1, USAGE, "错误：unknown command\n"},
      {{""}, 1, USAGE, "错误：unknown command\n"},
      {{"--config", "x", "run"}, 1, USAGE, "错误：unknown command\n"},
      {{"run", "--config"}, 1, "", "错误：missing --config\n"},
      {{"run", "--config=a.json"}, 1, "", "错误：missing --config\n"},
      {{"service"}, 1, "", "错误：missing --config\n"},
      {{"check-config"}, 1, "", "错误：missing --config\n"},
      {{"run", "--config", dir + "/none.json"}, 1, "",
       "错误：read " + dir + "/none.json: No such file or directory (os error 2)\n"},
      {{"run", "--config", dir + "/broken.json"}, 1, "",
       "错误：parse " + dir + "/broken.json: EOF while parsing a value at line 1 column 9\n"},
      {{"run", "--config", dir + "/badrole.json"}, 1, "", "错误：unknown role Node\n"},
      // An array has no members, so it is a node configuration, which it cannot be.
      {{"run", "extra", "--config", dir + "/array.json"}, 1, "",
       "错误：read " + dir + "/array.json: parse " + dir +
           "/array.json: invalid type: integer `1`, expected a string at line 1 column 2\n"},
      {{"run", "--config", dir + "/node-bad-port.json", "--config", "other"}, 1, "",
       "错误：read " + dir + "/node-bad-port.json: parse " + dir +
           "/node-bad-port.json: invalid type: floating point `14568.0`, expected u16 at line 1 column 29\n"},
      {{"run", "--config", dir + "/node-null-role.json"}, 1, "",
       "错误：read " + dir + "/node-null-role.json: parse " + dir +
           "/node-null-role.json: invalid type: null, expected a string at line 1 column 80\n"},
  };
  for (const auto& c : cases) {
    auto r = run_program(TARVEK_AGENT_EXE, c.args);
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(r.exit_code, c.code) << joined;
    EXPECT_EQ(r.out, c.out) << joined;
    EXPECT_EQ(r.err, c.err) << joined;
  }
}

TEST(Cli, StationRoleLoadsItsConfigurationFirst) {
  TempDir d;
  auto example = tarvek::json::parse_generic(tarvek::test::read_file(std::string(TARVEK_SOURCE_DIR) + "/examples/station.json"));
  ASSERT_TRUE(example.has_value());
  tarvek::json::Json no_link = *example;
  no_link.erase("link");
  no_link["role"] = "station";  // chosen by "role" although there is no link object
  tarvek::test::write_file(d / "no-link.json", no_link.dump());
  // A role that is not a text leaves the choice to the link object, and the station loader
  // then refuses the member it does not know.
  tarvek::json::Json odd_role = *example;
  odd_role["role"] = 5;
  tarvek::test::write_file(d / "odd-role.json", odd_role.dump());
  const std::string dir = d.path().string();
  auto a = run_program(TARVEK_AGENT_EXE, {"run", "--config", dir + "/no-link.json"});
  EXPECT_EQ(a.exit_code, 1);
  EXPECT_EQ(a.err, "错误：unknown field `role`, expected one of `devices`, `site`, `link`, `transfer`\n");
  no_link.erase("role");
  tarvek::test::write_file(d / "no-link.json", no_link.dump());
  auto b = run_program(TARVEK_AGENT_EXE, {"service", "--config", dir + "/no-link.json"});
  EXPECT_EQ(b.exit_code, 1);
  EXPECT_EQ(b.err, "错误：station.json has no link\n");
  auto c = run_program(TARVEK_AGENT_EXE, {"run", "--config", dir + "/odd-role.json"});
  EXPECT_EQ(c.exit_code, 1);
  EXPECT_EQ(c.err, "错误：unknown field `role`, expected one of `devices`, `site`, `link`, `transfer`\n");
}

// Output that cannot be delivered fails the command: a full disk behind standard output.
TEST(Cli, UndeliveredOutputIsAFailure) {
  auto r = run_program("/bin/sh", {"-c", std::string("exec '") + TARVEK_AGENT_EXE + "' version >/dev/full"}, "", {}, {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "错误：write standard output: No space left on device (os error 28)\n");
}

TEST(Cli, OptionLookup) {
  using tarvek::agent::find_option;
  const std::vector<std::string> a = {"prog", "run", "--config", "--config", "b"};
  EXPECT_EQ(find_option(a, "--config"), "--config");  // the first occurrence counts
  EXPECT_EQ(find_option({"prog", "setup", "--root"}, "--root"), std::nullopt);
  EXPECT_EQ(find_option({"prog", "run", "x", "--config", "f"}, "--config"), "f");
}

TEST(Cli, SetupPrintsBannerAndClosingText) {
  // Only the testing executable runs setup here, with its system locations below a plain file:
  // the first step fails at once and nothing outside this test's folder is touched.
  TempDir d;
  tarvek::test::write_file(d / "file", "");
  const std::string sys = (d / "file").string();
  const std::vector<std::string> env = {"TARVEK_TEST_SYSTEM_ROOT=" + sys, "TARVEK_TEST_HUB_ORIGIN=https://127.0.0.1:9",
                                        "TARVEK_TEST_TUNNEL_SHA256=" + std::string(64, 'a')};
  const std::string banner = "天文台站安装程序 0.2.16\n\n";
  const std::string error = "create " + sys + "/opt/TarvekStation: Not a directory (os error 20)";
  const std::string closing = "\n安装没有完成：" + error + "\n处理后重新运行本程序即可，已完成的步骤会跳过。\n";
  // "setup" does not wait; a bare start waits for Enter, and the end of input counts as one.
  auto setup = run_program(TARVEK_AGENT_TESTING_EXE, {"setup", "--root"}, "", env, d.path());
  EXPECT_EQ(setup.exit_code, 1);
  EXPECT_EQ(setup.out, banner + closing);
  EXPECT_EQ(setup.err, "错误：" + error + "\n");
  auto bare = run_program(TARVEK_AGENT_TESTING_EXE, {}, "", env, d.path());
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_EQ(bare.out, banner + closing + "\n按回车键关闭……");
}

}  // namespace
