// Every wait of the station's supervisor beyond its fixed parameters, with the system's values.
// Tests shorten them; nothing else changes them.
#pragma once

#include <chrono>

#include "src/worker/worker.hpp"

namespace tarvek::station {

// The fixed waits of the files program.
struct FilesTiming {
  // After a start, and after a failed end, the files program waits this long at least.
  std::chrono::milliseconds hold_off{300'000};
  // An "again_in" the files program asks for is kept within these.
  std::chrono::seconds again_in_min{60};
  std::chrono::seconds again_in_max{3600};
  // How long a files program has to end by itself when the loop ends.
  std::chrono::milliseconds stop_grace{20'000};
  worker::WorkerTiming worker;
};

// The waits of the sleeping station.
struct SleepTiming {
  // Longest wait for a hub command in one pass; a stop request is seen within about this.
  std::chrono::milliseconds pass{100};
  // The state document and the switch deadline check, at the first pass and then this often.
  std::chrono::milliseconds periodic{5000};
};

struct SupervisorTiming {
  // The longest wait for a capture program's first value, its hello.
  std::chrono::milliseconds hello_wait{60'000};
  // A pass without a hub command waits this long at most for a capture message.
  std::chrono::milliseconds pass_wait{100};
  // How often a running capture program's switch deadline is looked at.
  std::chrono::milliseconds switch_check{2'000};
  // A run at least this long is restarted at once and resets the back-off.
  std::chrono::milliseconds long_run{30'000};
  // The length of one second of the back-off (5, 10, 20, 40, 60 of them).
  std::chrono::milliseconds backoff_second{1'000};
  // The rounds of a graceful stop and the drain after every end: each waits this long for one
  // more capture message.
  // A round ends at the grace's end however fast the messages come.
  std::chrono::milliseconds stop_round{250};
  std::chrono::milliseconds drain_wait{50};
  // The whole drain, for output that something left running keeps writing to.
  std::chrono::milliseconds drain_limit{2'000};
  // The grace of a capture program whose switch was rolled back.
  std::chrono::milliseconds switch_grace{30'000};
  // Once a capture program's output has ended, how long a wait looks for its exit before it
  // sleeps out the rest of its time.
  std::chrono::milliseconds exit_watch{20};
  // While messages wait for room in the capture program's input, how often a wait looks for
  // room (a program that reads again gets the rest within about this).
  std::chrono::milliseconds input_retry{10};
  worker::WorkerTiming worker;
  FilesTiming files;
  SleepTiming sleep;
};

}  // namespace tarvek::station
