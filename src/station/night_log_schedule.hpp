// The night-log upload's thread: one upload at a time, each on a thread of its own that the
// station loop starts and never joins. The loop and a running upload share only the job (read
// only), the running flag and the sending end of the error queue; a failure's text comes back
// on that queue and the loop records it at its next call.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "async/blocking_queue.hpp"
#include "common/error.hpp"

namespace tarvek::station {

// One night-log upload as the schedule runs it: the station's job, or a stand-in in tests.
using NightLogCall = std::function<Result<void>()>;
using SharedNightLog = std::shared_ptr<const NightLogCall>;

using NightLogErrors = async::BlockingQueue<std::string>;

// The body of one night-log thread: runs the upload once, sends a failure's error chain on
// `errors` (dropped when the loop has gone), lets go of its copies and then clears `running`,
// so that a clear flag means no upload thread holds anything.
void run_background_task(SharedNightLog job, NightLogErrors::Sender errors, std::shared_ptr<std::atomic<bool>> running);

// Starts a night-log thread unless one runs: the flag is set by an atomic exchange, and only
// the caller that found it clear starts the thread (detached). False when one was running.
// A thread that cannot be created clears the flag again and its text goes on `errors`.
bool start_night_log_thread(const SharedNightLog& job, const NightLogErrors::Sender& errors,
                            const std::shared_ptr<std::atomic<bool>>& running);

}  // namespace tarvek::station
