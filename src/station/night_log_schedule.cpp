#include "src/station/night_log_schedule.hpp"

#include <system_error>
#include <thread>

#include "async/spawn.hpp"
#include <utility>

namespace tarvek::station {

namespace {

// Lets go of the thread's copies and then clears the flag, also when the upload throws, so
// that a clear flag means no upload thread holds anything and the next run can start.
struct ReleaseThenClear {
  SharedNightLog& job;
  NightLogErrors::Sender& errors;
  std::shared_ptr<std::atomic<bool>> running;
  ~ReleaseThenClear() {
    errors.reset();
    job.reset();
    running->store(false);
  }
};

}  // namespace

void run_background_task(SharedNightLog job, NightLogErrors::Sender errors, std::shared_ptr<std::atomic<bool>> running) {
  ReleaseThenClear release{job, errors, running};
  if (!job || !*job) return;
  auto done = (*job)();
  if (!done) (void)errors.send(error_chain_text(done.error()));
}

bool start_night_log_thread(const SharedNightLog& job, const NightLogErrors::Sender& errors,
                            const std::shared_ptr<std::atomic<bool>>& running) {
  if (running->exchange(true)) return false;
  try {
    async::spawn_thread("agent", "night-log upload",
                        [job, errors, running]() mutable {
                          run_background_task(std::move(job), std::move(errors), std::move(running));
                        })
        .detach();
  } catch (const std::system_error& e) {
    // Without this the flag would stay set and no upload would ever run again.
    running->store(false);
    (void)errors.send(std::string("start the night-log thread: ") + e.what());
  }
  return true;
}

}  // namespace tarvek::station
