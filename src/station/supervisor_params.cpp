/*
 * Wraps a night-log job in a shared, immutable call that owns the job.
 */
#include "src/station/supervisor_params.hpp"

#include <utility>

namespace tarvek::station {

SharedNightLog night_log_call(NightLogJob job) {
  return std::make_shared<const NightLogCall>([job = std::move(job)]() { return run_night_log_job(job); });
}

}  // namespace tarvek::station
