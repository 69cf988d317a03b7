// The supervisor's inputs as the station role builds them from its configuration.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "common/json.hpp"
#include "platform/process.hpp"
#include "src/station/run_station.hpp"
#include "tests/support/helpers.hpp"

namespace tarvek::station {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Storage is absolute and the identity path relative, so the two tests can tell a path that was
// rebuilt from one that was passed through. The link is set here, which is what lets both tests
// dereference config.link.
StationConfig config_with(const fs::path& storage) {
  StationConfig c;
  c.site.storage = storage;
  c.site.longitude_east = 100.25;
  c.link = LinkConfig{"hub.example", 14568, "site-7", "relative/identity.json"};
  return c;
}

// Runs the body in `dir` as the working folder, and returns to the one before.
template <class F>
void in_folder(const fs::path& dir, F&& body) {
  // The working folder belongs to the whole process, so it is saved and put back. A failed ASSERT
  // inside a lambda body returns from the lambda alone, and the restore below still runs.
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(before);
}

TEST(StationParams, PathsAndWaits) {
  test::TempDir d;
  fs::create_directories(d / "real");
  fs::create_symlink(d / "real", d / "link");
  // The stop_axes call further down loads this file. Its storage "s" differs from the
  // /data/storage of the config in memory, which shows that the expected folders come from the
  // config argument.
  test::write_file(d / "real" / "station.json",
                   R"({"devices": {}, "site": {"longitude_east": 1.0, "storage": "s", "centering_tolerance_px": 1.0,
                       "calibration_nudge_degrees": 0.5, "recentre_fraction": 0.25}})");
  const StationConfig config = config_with("/data/storage");
  std::optional<StationPaths> paths;
  in_folder(d.path(), [&] {
    auto p = station_paths("link/station.json", config);
    ASSERT_TRUE(p.has_value()) << error_chain_text(p.error());
    paths = *p;
  });
  // Stops here when the lambda's own ASSERT failed, since that one could not end the test.
  ASSERT_TRUE(paths);
  // Absolute against the working folder, through the link as typed.
  EXPECT_EQ(paths->config_path, d.path() / "link/station.json");
  auto self = platform::current_executable();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(paths->default_capture_program, self->parent_path() / "tarvek-capture");
  EXPECT_EQ(paths->journal_dir, fs::path("/data/storage/station"));
  EXPECT_EQ(paths->events_path, fs::path("/data/storage/station/events.jsonl"));
  EXPECT_EQ(paths->night_log_path, fs::path("/data/storage/station/night-log.json"));

  const SupervisorParams params = supervisor_params(*paths, config, *config.link);
  EXPECT_EQ(params.config_path, paths->config_path);
  EXPECT_EQ(params.journal_dir, paths->journal_dir);
  EXPECT_EQ(params.default_capture_program, paths->default_capture_program);
  EXPECT_EQ(params.stop_answer_timeout, 10s);
  EXPECT_EQ(params.stop_grace, 330s);
  EXPECT_EQ(params.night_log_period, 120s);
  EXPECT_EQ(params.first_run_delay, 60s);
  EXPECT_EQ(params.idle_sleep_after, std::optional<std::chrono::milliseconds>(600s));
  ASSERT_TRUE(params.night_log);
  // The axes action reloads the configuration from the absolute path, wherever the process is.
  test::TempDir elsewhere;
  // This folder has no link/station.json, so a path kept relative would fail to load here. The
  // empty devices object is what yields "no mount".
  in_folder(elsewhere.path(), [&] {
    auto state = params.stop_axes();
    ASSERT_TRUE(state.has_value()) << error_chain_text(state.error());
    EXPECT_EQ(*state, json::Json("no mount"));
  });
}

// The paths are filled in by hand, so this test does not depend on station_paths.
TEST(StationParams, NightLogJobCarriesTheLinkAsWritten) {
  const StationConfig config = config_with("/data/storage");
  StationPaths paths;
  paths.events_path = "/data/storage/station/events.jsonl";
  paths.night_log_path = "/data/storage/station/night-log.json";
  const NightLogJob job = night_log_job(paths, config, *config.link);
  EXPECT_EQ(job.events_path, paths.events_path);
  EXPECT_EQ(job.state_path, paths.night_log_path);
  EXPECT_EQ(job.host, "hub.example");
  EXPECT_EQ(job.site, "site-7");
  EXPECT_EQ(job.identity, fs::path("relative/identity.json"));  // not made absolute
  // 100.25 has an exact binary form, so comparing doubles for equality is sound.
  EXPECT_EQ(job.longitude_east, 100.25);
}

}  // namespace
}  // namespace tarvek::station
