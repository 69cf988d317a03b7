#include <mutex>

#include "src/node/gaps.hpp"
#include "common/clock.hpp"
#include "src/node/hub_post.hpp"
#include "src/node/summary.hpp"

namespace tarvek::node {

Job released_job(const Job& finished, std::uint64_t check_time) {
  Job j;
  j.id = finished.id + "-" + std::to_string(check_time);
  j.kind = "lights";
  j.site = finished.site;
  j.project = finished.project;
  j.state = JobState::Queued;
  j.queued = unix_seconds_now();
  j.plan = finished.plan;
  return j;
}

void run_gap_check(JobRunner& runner, std::uint64_t check_time) {
  NodeContext& ctx = *runner.context;
  const JobList jobs = load_jobs(ctx.config.data);
  for (const Job& job : jobs) {
    if (job.state != JobState::Done) continue;
    const json::Json& held = member_or_null(job.result, "held");
    if (!held.is_array() || held.empty()) continue;
    auto reply = post_json(ctx.config, GAPS_PATH, json::Json{{"site", job.site}});
    if (!reply || reply->status != 200) continue;
    HeldPartition parts = partition_held_groups(held, reply->answer);
    if (parts.released.empty()) continue;
    Job fresh = released_job(job, check_time);
    {
      std::lock_guard lock(runner.jobs_lock);
      auto loaded = load_jobs_for_change(ctx.config.data);
      if (loaded) {
        JobList now = std::move(*loaded);
        for (auto& j : now) {
          if (j.id != job.id) continue;
          if (j.result.is_object()) j.result["held"] = parts.still_held;
          break;
        }
        now.push_back(fresh);
        prune_to_limit(now);
        (void)save_jobs(jobs_file(ctx.config.data), now);
      }
    }
    record_node_event(ctx, fresh.id, "stack_released",
                      json::Json{{"job", fresh.id},
                                 {"after", job.id},
                                 {"site", job.site},
                                 {"project", job.project},
                                 {"groups", parts.released}});
  }
}

}  // namespace tarvek::node
