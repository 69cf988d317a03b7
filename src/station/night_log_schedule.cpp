#include "src/station/night_log_schedule.hpp"

#include <system_error>
#include <thread>
#include <utility>

namespace tarvek::station {

SharedNightLog night_log_call(std::shared_ptr<const NightLogJob> job) {
  return std::make_shared<const NightLogCall>([job = std::move(job)] { return run_night_log_job(*job); });
}

void run_background_task(SharedNightLog job, NightLogErrors::Sender errors, std::shared_ptr<std::atomic<bool>> running) {
  if (job && *job) {
    auto done = (*job)();
    if (!done) (void)errors.send(error_chain_text(done.error()));
  }
  errors.reset();
  job.reset();
  running->store(false);
}

bool start_night_log_thread(const SharedNightLog& job, const NightLogErrors::Sender& errors,
                            const std::shared_ptr<std::atomic<bool>>& running) {
  if (running->exchange(true)) return false;
  try {
    std::thread(run_background_task, job, errors, running).detach();
  } catch (const std::system_error& e) {
    // Without this the flag would stay set and no upload would ever run again.
    running->store(false);
    (void)errors.send(std::string("start the night-log thread: ") + e.what());
  }
  return true;
}

}  // namespace tarvek::station
