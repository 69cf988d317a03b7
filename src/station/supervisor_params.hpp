// The fixed inputs of the station's supervisor, built once at the role's start and only read
// afterwards, and the two actions it is handed: stopping the mount's axes and one night-log
// upload.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "common/json.hpp"
#include "src/station/night_log_schedule.hpp"
#include "tarvek-station/src/station/nightlog/night_log.hpp"

namespace tarvek::station {

// Stops the mount's axes and gives the mount's state, or the error. Called any number of times;
// each call does the whole work again.
using StopAxes = std::function<Result<json::Json>()>;

// Tells the service manager that a stop is under way and may take `hint` more.
using StopReporter = std::function<void(std::chrono::milliseconds hint)>;

struct SupervisorParams {
  std::filesystem::path config_path;  // absolute; handed to the children, reloaded to stop the axes
  std::filesystem::path journal_dir;  // the station folder: journal, pid files, program choices
  std::filesystem::path default_capture_program;  // when agent-worker.json names none
  std::chrono::milliseconds stop_answer_timeout{10'000};  // for a forwarded hub "stop"
  std::chrono::milliseconds stop_grace{330'000};  // after the capture program's input was closed
  std::chrono::milliseconds night_log_period{120'000};
  std::chrono::milliseconds first_run_delay{60'000};
  // Reported idle time after which the capture program is put to sleep; none: never. Only its
  // whole seconds count.
  std::optional<std::chrono::milliseconds> idle_sleep_after{std::chrono::seconds(600)};
  StopAxes stop_axes;
  SharedNightLog night_log;  // null: no night-log runs
};

// The night-log call of a job: runs the upload with the job's six values.
SharedNightLog night_log_call(NightLogJob job);

}  // namespace tarvek::station
