// The sleeping station: the capture program has ended after reporting a long idle time, and the
// agent alone keeps the journal, the files program and the night log going, publishes the
// station's state, answers "station.events", "station.state" and "stop" itself, and wakes the
// capture program for any other command.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "async/blocking_queue.hpp"
#include "common/stop.hpp"
#include "src/agent/outbound.hpp"
#include "src/station/files_supervisor.hpp"
#include "src/station/loop_state.hpp"
#include "src/station/restart_wait.hpp"
#include "src/station/timing.hpp"
#include "tarvek-link/src/wire/records.hpp"
#include "tarvek-station/src/station/journal/journal.hpp"

namespace tarvek::station {

// Stops the mount's axes for the given reason and describes the outcome as an event
// ("axes_stopped" or "axes_stop_failed").
using AxesStopEvent = std::function<PendingEvent(std::string_view why)>;

struct SleepInputs {
  StopFlag stop;
  CommandReceiver& commands;
  agent::OutboundSender outbound;
  Journal& journal;
  LoopState& state;
  FilesSupervisor& files;
  std::deque<link::Command>& wake_queue;  // receives the waking command
  std::filesystem::path station_dir;
  std::filesystem::path default_capture_program;
  std::string agent_program;
  std::string config_text;
  std::uint32_t restarts = 0;
  double asleep_since = 0;  // Unix seconds
  SharedNightLog night_log;
  AxesStopEvent stop_axes;
  SleepTiming timing;
};

enum class SleepEnd { StopAsked, Woken };

// The idle rule of a pass: the capture program has reported being idle for at least the whole
// seconds of `idle_sleep_after`, the files program is the agent's, and nothing is in flight or
// awaited.
bool idle_long_enough(const LoopState& state, std::optional<std::chrono::milliseconds> idle_sleep_after);

// After a run that ended for `reason`: only an idle stop that ended well, while the agent keeps
// the journal, leads to sleep.
bool run_end_leads_to_sleep(std::string_view reason, bool exit_success, bool keeps_journal);

// Enters sleep: `asleep` set, `asleep_since` from now, the idle count and the current work
// cleared.
void enter_sleep(bool& asleep, double& asleep_since, LoopState& state, std::chrono::system_clock::time_point now);

// Sleeps (run_sleep_mode) and, when a command wakes the capture program, records
// "capture_woken" with the op of the first held command (the front of `in.wake_queue`) and
// clears `asleep`. A stop asked for by the time the command wakes it ends the sleep as
// StopAsked instead (the command stays held; the loop answers it as it leaves).
SleepEnd sleep_until_woken(SleepInputs& in, bool& asleep);

// Runs until a stop is asked for or a command wakes the capture program; in the second case the
// command is the last one in `wake_queue`.
SleepEnd run_sleep_mode(SleepInputs& in);

// The answer to a hub "stop" while asleep, once the axes are stopped.
json::Json asleep_stop_result();

}  // namespace tarvek::station
