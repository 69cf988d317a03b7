// Pieces of the worker module that its tests and benchmarks reach.
#pragma once

#include <memory>

#include "async/blocking_queue.hpp"
#include "platform/process.hpp"
#include "src/worker/worker.hpp"

namespace tarvek::worker {

// A fault for tests: the next `count` reader-thread starts fail as if the system had no thread
// left.
void fail_next_reader_threads(int count);

// The two reader loops spawn_worker runs on their threads. `cancel_fd` becoming readable stops a
// reader early.
void read_worker_stdout(platform::Pipe pipe, async::BlockingQueue<OutputLines>::Sender lines, int cancel_fd);
void read_worker_stderr(platform::Pipe pipe, std::shared_ptr<StderrTail> tail,
                        async::BlockingQueue<StderrDone>::Sender done, int cancel_fd);

}  // namespace tarvek::worker
