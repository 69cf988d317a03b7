// The program choice files and the rollback of a switch that was not confirmed in time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "platform/json_file.hpp"
#include "src/station/program_choice.hpp"
#include "tests/station/station_fixture.hpp"

namespace tarvek::station::test {
namespace {

using ProgramChoices = StationTest;

// Any string in `program` is taken as it stands, even an empty one, and nothing checks that the
// path exists. A missing file, broken JSON, a value that is not an object, or a `program` that is
// absent or not a string gives the fallback.
TEST_F(ProgramChoices, TheWorkerChoiceFallsBackToTheDefaultProgram) {
  const std::filesystem::path fallback = "/opt/tarvek/tarvek-capture";
  const struct {
    std::optional<const char*> file;
    std::filesystem::path expected;
  } cases[] = {
      {std::nullopt, fallback},
      {R"({"program":"/opt/capture-2"})", "/opt/capture-2"},
      {R"({"program":""})", ""},
      {R"({"program":7})", fallback},
      {R"({"program":null})", fallback},
      {R"({"other":"/opt/capture-2"})", fallback},
      {R"(["/opt/capture-2"])", fallback},
      {R"({"program":"/opt/capture-2")", fallback},
      {"", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    // Without this the "(no file)" case would depend on its place in the table, because each other
    // case leaves its file behind.
    std::filesystem::remove(station / "agent-worker.json");
    if (c.file) write_file(station / "agent-worker.json", *c.file);
    EXPECT_EQ(read_worker_choice(station, fallback), c.expected);
  }
}

// The quotes in the path show that the writer escapes it and the reader undoes that, so the same
// path comes back.
TEST_F(ProgramChoices, AWrittenWorkerChoiceIsIndentedJsonReadBackAsWritten) {
  ASSERT_TRUE(write_worker_choice(station, "/opt/capture \"2\""));
  EXPECT_EQ(read_file(station / "agent-worker.json"), "{\n  \"program\": \"/opt/capture \\\"2\\\"\"\n}");
  EXPECT_EQ(read_worker_choice(station, "/default"), std::filesystem::path("/opt/capture \"2\""));
  // The temporary name must be gone once the write has succeeded.
  EXPECT_FALSE(std::filesystem::exists(station / "agent-worker.tmp"));

  // The choice file written above is passed as the station folder. Nothing can be created beneath
  // a regular file, so the write must come back as a failed result.
  auto missing_parent = write_worker_choice(station / "agent-worker.json", "/x");  // a file as the folder
  EXPECT_FALSE(missing_parent);
}

// Unlike the worker choice, there is no fallback here, and the named path must exist. Links are
// followed to decide whether the target is a folder, but the path returned is the link's own, not
// its target's.
TEST_F(ProgramChoices, TheFilesChoiceMustNameAnExistingEntryThatIsNotAFolder) {
  write_file(dir / "files-prog", "#!/bin/sh\n");
  std::filesystem::create_directories(dir / "a-folder");
  std::filesystem::create_symlink(dir / "files-prog", dir / "link-to-prog");
  std::filesystem::create_symlink(dir / "a-folder", dir / "link-to-folder");
  const struct {
    std::string file;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {R"({"program":")" + (dir / "files-prog").string() + "\"}", dir / "files-prog"},
      {R"({"program":")" + (dir / "link-to-prog").string() + "\"}", dir / "link-to-prog"},
      {R"({"program":")" + (dir / "a-folder").string() + "\"}", std::nullopt},
      {R"({"program":")" + (dir / "link-to-folder").string() + "\"}", std::nullopt},
      {R"({"program":")" + (dir / "missing").string() + "\"}", std::nullopt},
      {R"({"program":7})", std::nullopt},
      {"not json", std::nullopt},
  };
  // This has to come before the loop, which writes the file for each case and never removes it.
  EXPECT_FALSE(read_files_choice(station));  // no file at all
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(station / "agent-files.json", c.file);
    EXPECT_EQ(read_files_choice(station), c.expected);
  }
}

// An upgrade.json as the capture program writes it; `extra` adds members at the end.
std::string upgrade_text(const std::filesystem::path& dir, const char* phase, double deadline,
                         const std::string& extra = "") {
  // `extra` lands straight after the phase's closing quote, so it must begin with a comma, as in
  // `,"what":"agent"`. The paths and the phase are pasted in without escaping and must not contain
  // quotes or backslashes. The deadline goes through the JSON writer so that its half second is
  // kept.
  return R"({"id":"sw-9","previous":")" + (dir / "capture-1").string() + R"(","next":")" +
         (dir / "capture-2").string() + R"(","sha256":"ab12","config":")" + (dir / "station.json").string() +
         R"(","deadline_unix":)" + json::to_compact(json::Json(deadline)) + R"(,"phase":")" + phase + "\"" + extra +
         "}";
}

// Each test starts as if a switch had just been made: the worker choice already names capture-2,
// and upgrade.json, once written, names capture-1 as the program to go back to. Neither program
// exists on disk, which the worker choice does not mind.
struct SwitchDeadline : StationTest {
  // The half is exact in a double, so NOW - 1 is exactly 1699999999.5 and can be compared for
  // equality and as text.
  static constexpr double NOW = 1700000000.5;
  std::filesystem::path upgrade = station / "upgrade.json";
  std::filesystem::path config = dir / "station.json";
  void SetUp() override {
    write_file(config, R"({"site":"current"})");
    ASSERT_TRUE(write_worker_choice(station, dir / "capture-2"));
  }
};

TEST_F(SwitchDeadline, OnlyAnOverduePendingSwitchThatIsNotTheAgentsIsRolledBack) {
  const struct {
    const char* name;
    std::optional<std::string> file;
    bool rolls_back;
  } cases[] = {
      {"overdue", upgrade_text(dir.path(), "pending", NOW - 1), true},
      {"overdue, another what", upgrade_text(dir.path(), "pending", NOW - 1, R"(,"what":"capture")"), true},
      {"overdue, null restore and what", upgrade_text(dir.path(), "pending", NOW - 1, R"(,"restore":null,"what":null)"), true},
      {"the agent's own switch", upgrade_text(dir.path(), "pending", NOW - 1, R"(,"what":"agent")"), false},
      {"deadline exactly now", upgrade_text(dir.path(), "pending", NOW), false},
      {"deadline ahead", upgrade_text(dir.path(), "pending", NOW + 60), false},
      {"confirmed", upgrade_text(dir.path(), "confirmed", NOW - 1), false},
      {"already rolled back", upgrade_text(dir.path(), "rolled_back", NOW - 1), false},
      {"reported", upgrade_text(dir.path(), "reported", NOW - 1), false},
      {"unknown phase", upgrade_text(dir.path(), "waiting", NOW - 1), false},
      {"unknown member", upgrade_text(dir.path(), "pending", NOW - 1, R"(,"note":"x")"), false},
      {"repeated member", upgrade_text(dir.path(), "pending", NOW - 1, R"(,"id":"sw-10")"), false},
      {"member missing", R"({"id":"sw-9","phase":"pending","deadline_unix":1})", false},
      {"not JSON", "pending", false},
      {"no file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(upgrade);
    ASSERT_TRUE(write_worker_choice(station, dir / "capture-2"));
    if (c.file) write_file(upgrade, *c.file);
    const std::string before = c.file ? read_file(upgrade) : "";

    auto check = check_switch_deadline(station, NOW);
    auto& event = check.event;
    ASSERT_EQ(event.has_value(), c.rolls_back);
    EXPECT_EQ(check.previous_chosen, c.rolls_back);
    if (!c.rolls_back) {
      EXPECT_EQ(read_worker_choice(station, "/default"), dir / "capture-2");
      if (c.file) {
        EXPECT_EQ(read_file(upgrade), before);
      }
      continue;
    }
    EXPECT_EQ(event->kind, "switch_rolled_back_by_agent");
    json::Json expected = {{"config_restored", nullptr},
                           {"errors", {nullptr, nullptr}},
                           {"failed", (dir / "capture-2").string()},
                           {"id", "sw-9"},
                           {"program", (dir / "capture-1").string()}};
    EXPECT_EQ(event->detail, expected);
    EXPECT_EQ(read_worker_choice(station, "/default"), dir / "capture-1");
    auto after = read_json_file<State>(upgrade);
    ASSERT_TRUE(after) << error_chain_text(after.error());
    EXPECT_EQ(after->phase, SwitchPhase::RolledBack);
    EXPECT_EQ(after->id, "sw-9");
    EXPECT_EQ(after->sha256, "ab12");
    EXPECT_EQ(after->deadline_unix, NOW - 1);
    EXPECT_EQ(after->config, config);
    EXPECT_EQ(read_file(config), R"({"site":"current"})");  // no restore asked for
    // Rolled back once: the record is not acted on again.
    auto again = check_switch_deadline(station, NOW + 100);
    EXPECT_FALSE(again.event);
    EXPECT_FALSE(again.previous_chosen);
  }
}

TEST_F(SwitchDeadline, TheRecordIsWrittenBackInItsOwnOrder) {
  write_file(upgrade, upgrade_text(dir.path(), "pending", NOW - 1, R"(,"what":"capture","restore":")" +
                                                                (dir / "saved.json").string() + "\""));
  write_file(dir / "saved.json", "{}");
  ASSERT_TRUE(check_switch_deadline(station, NOW).event);
  const std::string d = dir.path().string();
  EXPECT_EQ(read_file(upgrade), "{\n  \"id\": \"sw-9\",\n  \"previous\": \"" + d + "/capture-1\",\n  \"next\": \"" + d +
                                    "/capture-2\",\n  \"sha256\": \"ab12\",\n  \"config\": \"" + d +
                                    "/station.json\",\n  \"deadline_unix\": 1699999999.5,\n  \"phase\": "
                                    "\"rolled_back\",\n  \"restore\": \"" + d + "/saved.json\",\n  \"what\": \"capture\"\n}");
}

TEST_F(SwitchDeadline, TheSavedConfigurationIsPutBackWhenItCanBe) {
  write_file(config, R"({"site":"current"})");
  write_file(dir / "saved.json", R"({"site":"before the switch"})");
  write_file(upgrade, upgrade_text(dir.path(), "pending", NOW - 1, R"(,"restore":")" + (dir / "saved.json").string() + "\""));

  auto event = check_switch_deadline(station, NOW).event;
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, "switch_rolled_back_by_agent");
  EXPECT_EQ(event->detail["config_restored"], true);
  EXPECT_EQ(event->detail["errors"], J("[null,null]"));
  EXPECT_EQ(read_file(config), R"({"site":"before the switch"})");
  EXPECT_EQ(read_worker_choice(station, "/default"), dir / "capture-1");
  EXPECT_EQ(read_json_file<State>(upgrade)->phase, SwitchPhase::RolledBack);
  EXPECT_FALSE(std::filesystem::exists(dir / "station.json.restoring"));
}

// A rollback step that fails leaves the switch pending: it is said once, tried again at every
// check, and marked rolled back once every step has been done.
TEST_F(SwitchDeadline, ARollbackWithAFailedStepIsTriedAgainUntilItIsDone) {
  const std::filesystem::path saved = dir / "saved.json";
  const std::filesystem::path choice = station / "agent-worker.json";
  const struct {
    const char* name;
    bool with_restore;
    std::function<void()> break_step;
    std::function<void()> mend_step;
    bool chosen_at_first;  // "previous" is the choice after the failed try
    bool marking_failed;
  } cases[] = {
      {"the saved configuration is missing", true, [&] { std::filesystem::remove(saved); },
       [&] { write_file(saved, R"({"site":"before the switch"})"); }, true, false},
      {"the choice cannot be written", false,
       [&] {
         std::filesystem::remove(choice);
         std::filesystem::create_directories(choice / "in-the-way");
       },
       [&] { std::filesystem::remove_all(choice); }, false, false},
      {"upgrade.json cannot be written", false,
       [&] { std::filesystem::create_directories(station / "upgrade.tmp" / "in-the-way"); },
       [&] { std::filesystem::remove_all(station / "upgrade.tmp"); }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config, R"({"site":"current"})");
    ASSERT_TRUE(write_worker_choice(station, dir / "capture-2"));
    // A switch of its own for each case, so that none is taken for one already reported.
    std::string text = upgrade_text(dir.path(), "pending", NOW - 1,
                                    c.with_restore ? R"(,"restore":")" + saved.string() + "\"" : std::string());
    text.replace(text.find("sw-9"), 4, c.name);
    write_file(upgrade, text);
    c.break_step();

    auto first = check_switch_deadline(station, NOW);
    ASSERT_TRUE(first.event);
    EXPECT_EQ(first.event->kind, "switch_rollback_failed");
    EXPECT_EQ(first.event->detail["id"], c.name);
    EXPECT_EQ(first.event->detail["config_restored"], c.with_restore ? json::Json(false) : json::Json(nullptr));
    const json::Json& errors = first.event->detail["errors"];
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].is_string(), !c.chosen_at_first) << errors;
    EXPECT_EQ(errors[1].is_string(), c.marking_failed) << errors;
    EXPECT_EQ(first.previous_chosen, c.chosen_at_first);
    EXPECT_EQ(read_json_file<State>(upgrade)->phase, SwitchPhase::Pending);
    EXPECT_EQ(read_worker_choice(station, "/default") == dir / "capture-1", c.chosen_at_first);

    // Still failing: tried again, not said again, and the run is not ended twice.
    auto second = check_switch_deadline(station, NOW + 5);
    EXPECT_FALSE(second.event);
    EXPECT_FALSE(second.previous_chosen);
    EXPECT_EQ(read_json_file<State>(upgrade)->phase, SwitchPhase::Pending);

    c.mend_step();
    auto done = check_switch_deadline(station, NOW + 10);
    ASSERT_TRUE(done.event);
    EXPECT_EQ(done.event->kind, "switch_rolled_back_by_agent");
    EXPECT_EQ(done.event->detail["config_restored"], c.with_restore ? json::Json(true) : json::Json(nullptr));
    EXPECT_EQ(done.event->detail["errors"], J("[null,null]"));
    EXPECT_EQ(done.previous_chosen, !c.chosen_at_first);
    EXPECT_EQ(read_worker_choice(station, "/default"), dir / "capture-1");
    EXPECT_EQ(read_json_file<State>(upgrade)->phase, SwitchPhase::RolledBack);
    if (c.with_restore) {
      EXPECT_EQ(read_file(config), R"({"site":"before the switch"})");
    }
    EXPECT_FALSE(check_switch_deadline(station, NOW + 15).event);
  }
}

TEST_F(SwitchDeadline, ARestoreCopyFailingPartWayLeavesTheConfigurationAsItWas) {
  const std::string original = R"({"site":"current","note":")" + std::string(200, 'c') + "\"}";
  write_file(config, original);
  write_file(dir / "saved.json", std::string(256 * 1024, 's'));
  write_file(upgrade, upgrade_text(dir.path(), "pending", NOW - 1, R"(,"restore":")" + (dir / "saved.json").string() + "\""));

  int code = in_child(dir / "err", [&] {
    // Room for the small records, not for the whole copy.
    if (!set_file_size_limit(64 * 1024)) return 1;
    auto event = check_switch_deadline(station, NOW).event;
    if (!lift_file_size_limit()) return 2;
    if (!event) return 3;
    write_file(dir / "detail.json", json::to_compact(event->detail));
    return 0;
  });
  ASSERT_EQ(code, 0) << read_file(dir / "err");
  json::Json detail = J(read_file(dir / "detail.json"));
  EXPECT_EQ(detail["config_restored"], false);
  EXPECT_EQ(detail["errors"], J("[null,null]"));
  EXPECT_EQ(read_file(config), original);
  EXPECT_FALSE(std::filesystem::exists(dir / "station.json.restoring"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"detail.json", "err", "saved.json", "station", "station.json"}));
  EXPECT_EQ(read_worker_choice(station, "/default"), dir / "capture-1");
  // Not back where it was before the switch: still pending, for the next check to try again.
  EXPECT_EQ(read_json_file<State>(upgrade)->phase, SwitchPhase::Pending);
}

}  // namespace
}  // namespace tarvek::station::test
