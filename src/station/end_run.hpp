// Ending a capture program run: stopping it the way the reason calls for, taking its last
// messages, collecting its exit, stopping the axes, settling every hub command still waiting for
// it, and deciding what comes next.
#pragma once

#include <cstdint>
#include <string>

#include "src/station/supervise.hpp"
#include "src/worker/worker.hpp"

namespace tarvek::station {

// Added to the time left of a graceful stop in the wait hint for the service manager.
inline constexpr std::chrono::milliseconds STOP_HINT_MARGIN{15'000};

// The answer to a command the capture program took with it when its run ended.
inline constexpr std::string_view RUN_ENDED_TEXT =
    "the capture program ended while this command ran; it is not run again";

enum class AfterRun { Leave, Sleep, Restart };

struct RunEnd {
  worker::WorkerExit exit;
  std::uint64_t seconds = 0;  // whole seconds from the start to the end of the drain
  std::chrono::steady_clock::duration length{};
  AfterRun next = AfterRun::Restart;
};

// Ends the run for `reason` and drops its state. The end always leaves one "worker_ended" and
// then one axes event, flushed to the journal when the agent keeps it.
RunEnd end_run(Supervisor& s, Run run, const std::string& reason);

}  // namespace tarvek::station
