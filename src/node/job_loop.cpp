#include "src/node/job_loop_internal.hpp"

#include <system_error>
#include <thread>
#include <variant>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "platform/console.hpp"
#include "platform/json_file.hpp"
#include "src/node/gaps.hpp"
#include "src/node/summary.hpp"
#include "src/node/worker_line.hpp"
#include "src/worker/worker.hpp"

namespace tarvek::node {

namespace {

using Clock = JobClock;

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Sleeps, waking early once `stop` is set.
void pause(std::chrono::milliseconds d, const StopFlag& stop) {
  const auto until = Clock::now() + d;
  while (!stop.requested()) {
    const auto now = Clock::now();
    if (now >= until) return;
    // Short slices bound how late a stop is noticed, and the last one is only the remainder: 50 ms
    // is slept as about 20, 20 and 10.
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
}

std::filesystem::path pid_file(const std::filesystem::path& data) { return node_folder(data) / "worker.pid"; }

// Asks without blocking. A worker whose state cannot be read counts as ended, so the caller's loop
// does not wait on it forever.
bool still_running(worker::WorkerProcess& w) {
  auto state = w.process.try_wait();
  return state && !state->has_value();
}

Job* first_with(JobList& jobs, const std::string& id, std::optional<JobState> state) {
  for (auto& j : jobs) {
    if (j.id == id && (!state || j.state == *state)) return &j;
  }
  return nullptr;
}

// Says once that jobs.json could not be stored and spaces the tries that follow, each wait
// twice the last, up to the longest.
class SaveBackoff {
 public:
  SaveBackoff(NodeContext& ctx, const NodeTiming& timing) : ctx_(ctx), timing_(timing), wait_(timing.save_retry_first) {}

  void failed(const Error& e, const StopFlag& stop) {
    if (!reported_) {
      reported_ = true;
      const std::string text = error_chain_text(e);
      platform::write_stderr("agent: " + text + "\n");
      record_node_event(ctx_, std::nullopt, "jobs_save_failed", json::Json{{"error", text}});
    }
    pause(wait_, stop);
    wait_ = std::min(wait_ * 2, timing_.save_retry_longest);
  }
  void succeeded() {
    reported_ = false;
    wait_ = timing_.save_retry_first;
  }

 private:
  NodeContext& ctx_;
  const NodeTiming& timing_;
  std::chrono::milliseconds wait_;
  bool reported_ = false;
};

}  // namespace

Result<bool> mark_job_running(JobRunner& runner, const std::string& id) {
  const auto& data = runner.context->config.data;
  std::lock_guard lock(runner.jobs_lock);
  TRY(JobList jobs, load_jobs_for_change(data));
  // The record step 1 chose: with the id given twice, the first one may have ended.
  Job* j = first_with(jobs, id, JobState::Queued);
  if (!j) return false;
  j->state = JobState::Running;
  prune_to_limit(jobs);
  TRY_VOID(save_jobs(jobs_file(data), jobs));
  return true;
}

Result<void> store_job_end(JobRunner& runner, const std::string& id, const JobEnd& end) {
  const auto& data = runner.context->config.data;
  std::lock_guard lock(runner.jobs_lock);
  TRY(JobList jobs, load_jobs_for_change(data));
  Job* j = first_with(jobs, id, JobState::Running);
  if (!j) j = first_with(jobs, id, std::nullopt);
  if (j) {
    j->state = end.state;
    j->ended = unix_seconds_now();
    j->result = end.result;
    j->error = end.error;
  }
  prune_to_limit(jobs);
  return save_jobs(jobs_file(data), jobs);
}

namespace {

Result<void> write_job_file(const std::filesystem::path& path, const Job& job) {
  if (path.parent_path().empty() || !path.has_filename()) return fail("no parent");
  return write_json_atomic(path, job.to_record());
}

// Carries out what a worker line asks for.
void handle_line(JobRunner& runner, JobRun& run, const json::Json& value) {
  LineActions actions = on_worker_line(run, classify_worker_line(value));
  if (actions.stage) runner.set_stage(*actions.stage);
  if (actions.event) record_node_event(*runner.context, run.id, std::move(actions.event->kind), std::move(actions.event->detail));
}

}  // namespace

LineActions on_worker_line(JobRun& run, WorkerLine line) {
  LineActions actions;
  switch (line.kind) {
    case LineKind::Result:
      run.result = std::move(line.value);
      break;
    case LineKind::Commit:
      actions.event = NodeEventOut{"stack_committing", json::Json{{"job", run.id}}};
      run.committing = true;
      break;
    case LineKind::Progress:
      actions.stage = line.value;
      actions.event = NodeEventOut{"stack_progress", std::move(line.value)};
      break;
    case LineKind::Event:
      actions.event = NodeEventOut{std::move(line.event_kind), std::move(line.value)};
      break;
  }
  return actions;
}

bool stop_worker_now(const JobRun& run, bool cancel_requested, bool worker_running) {
  return cancel_requested && !run.committing && worker_running;
}

EmptyWaitStep on_empty_wait(bool worker_running, bool output_ended, JobClock::time_point waited_from,
                            JobClock::time_point now, const NodeTiming& timing) {
  // What the worker wrote just before it ended (its result among it) may still be on its way
  // through the reader: take it all, up to the end of its output.
  if (!worker_running) return {EmptyWait::Drain, now + timing.exit_drain};
  const auto rest_until = waited_from + timing.line_wait;
  if (output_ended && rest_until > now) return {EmptyWait::WaitOutRest, rest_until};
  return {};
}

JobOutcome run_outcome(JobRun run, const worker::WorkerExit& exit, bool cancel_requested) {
  JobOutcome out;
  if (run.result && exit.success) {
    out.result = std::move(run.result);
    return out;
  }
  if (cancel_requested) {
    out.error = Error("cancelled");
  } else {
    out.error = Error("work program ended (" + exit.status + "): " + (exit.error.empty() ? "no output" : exit.error));
  }
  return out;
}

bool gap_check_due(std::uint64_t last_check, std::uint64_t now, const NodeTiming& timing) {
  return now >= last_check + static_cast<std::uint64_t>(timing.gap_check_interval.count());
}

const char* job_end_event(const JobEnd& end) { return end.state == JobState::Done ? "stack_done" : "stack_failed"; }

JobEnd job_end(const JobOutcome& outcome, bool cancelled) {
  JobEnd end;
  if (outcome.result && json::json_depth(*outcome.result) > STORED_RESULT_DEPTH) {
    end.state = JobState::Failed;
    end.error = "the work program's result nests deeper than " + std::to_string(STORED_RESULT_DEPTH) +
                " levels and cannot be stored";
    return end;
  }
  if (outcome.result) {
    end.state = JobState::Done;
    end.result = *outcome.result;
    if (cancelled) {
      // A result of another kind has no room for the mark and is stored as it came.
      if (end.result.is_null()) end.result = json::Json::object();
      if (end.result.is_object()) end.result["cancel_during_upload"] = true;
    }
    return end;
  }
  if (cancelled) {
    end.state = JobState::Cancelled;
    end.error = "cancelled";
  } else {
    end.state = JobState::Failed;
    end.error = error_chain_text(outcome.error);
  }
  return end;
}

std::filesystem::path job_file_path(const std::filesystem::path& data, const std::string& id) {
  return node_folder(data) / "jobs" / (sanitize_name(trim_ascii(id)) + ".json");
}

bool is_single_path_component(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

std::optional<std::filesystem::path> scratch_folder(const std::filesystem::path& data, const Job& job) {
  if (!is_single_path_component(job.site) || !is_single_path_component(job.id)) return std::nullopt;
  return data / "sites" / job.site / "stacks" / "tmp" / job.id;
}

void start_job_loop(JobRunner& runner) {
  NodeContext& ctx = *runner.context;
  const std::filesystem::path data = ctx.config.data;
  if (auto pid = worker::kill_stale_worker(pid_file(data))) {
    record_node_event(ctx, std::nullopt, "worker_ended",
                      json::Json{{"pid", *pid}, {"why", "left by the previous agent"}});
  }
  {
    std::lock_guard lock(runner.jobs_lock);
    if (auto loaded = load_jobs_for_change(data)) {
      for (auto& j : *loaded) {
        if (j.state == JobState::Running) j.state = JobState::Queued;
      }
      prune_to_limit(*loaded);
      (void)save_jobs(jobs_file(data), *loaded);
    }
  }
}

JobOutcome run_one_job(JobRunner& runner, const Job& job, const NodeTiming& timing) {
  NodeContext& ctx = *runner.context;
  const std::filesystem::path data = ctx.config.data;
  JobOutcome out;
  const std::filesystem::path job_path = job_file_path(data, job.id);
  if (auto w = write_job_file(job_path, job); !w) {
    out.error = std::move(w.error());
    return out;
  }
  std::optional<std::filesystem::path> workers;
  if (ctx.config.workers) workers = *ctx.config.workers;
  auto program = worker::worker_program_path(workers, WORKER_PROGRAM);
  std::error_code ec;
  if (!program) {
    out.error = std::move(program.error());
    std::filesystem::remove(job_path, ec);
    return out;
  }
  platform::SpawnOptions options;
  options.below_normal = true;
  // A worker started just before the agent dies has no pid file yet; it must not run on
  // beside the next agent's worker.
  options.die_with_parent = true;
  // The paths go to the worker as they are, byte for byte.
  auto spawned = worker::spawn_worker(*program, {"job", "--config", ctx.config_path.string(), "--job", job_path.string()},
                                      options, pid_file(data));
  if (!spawned) {
    out.error = std::move(spawned.error());
    std::filesystem::remove(job_path, ec);
    return out;
  }
  worker::WorkerProcess w = std::move(*spawned);

  JobRun run;
  run.id = job.id;
  for (;;) {
    if (stop_worker_now(run, runner.cancel.load(), still_running(w))) worker::stop_worker(w, timing.stop_grace);
    const auto waited_from = Clock::now();
    auto taken = w.stdout_values.take_for(timing.line_wait);
    if (auto* value = std::get_if<json::Json>(&taken)) {
      handle_line(runner, run, *value);
      continue;
    }
    const EmptyWaitStep step =
        on_empty_wait(still_running(w), std::holds_alternative<async::Ended>(taken), waited_from, Clock::now(), timing);
    if (step.what == EmptyWait::Drain) {
      for (;;) {
        auto last = w.stdout_values.take_until(step.until);
        auto* value = std::get_if<json::Json>(&last);
        if (!value) break;
        handle_line(runner, run, *value);
      }
      break;
    }
    if (step.what == EmptyWait::WaitOutRest) std::this_thread::sleep_until(step.until);
  }
  worker::WorkerExit exit = worker::wait_worker(std::move(w));
  std::filesystem::remove(job_path, ec);
  return run_outcome(std::move(run), exit, runner.cancel.load());
}

void run_job_loop(JobRunner& runner, const NodeTiming& timing, const StopFlag& stop) {
  NodeContext& ctx = *runner.context;
  const std::filesystem::path data = ctx.config.data;
  start_job_loop(runner);
  SaveBackoff saves(ctx, timing);
  std::uint64_t last_gap_check = 0;
  while (!stop.requested()) {
    const JobList jobs = load_jobs(data);
    const Job* next = nullptr;
    for (const auto& j : jobs) {
      if (j.state == JobState::Queued) {
        next = &j;
        break;
      }
    }
    if (!next) {
      const std::uint64_t now = unix_whole_seconds_now();
      if (gap_check_due(last_gap_check, now, timing)) {
        last_gap_check = now;
        run_gap_check(runner, now);
      }
      pause(timing.idle_pass, stop);
      continue;
    }
    const Job job = *next;
    if (auto disk = check_data_disk(ctx); !disk) {
      runner.set_stage(json::Json{{"waiting", error_chain_text(disk.error())}});
      pause(timing.disk_retry, stop);
      continue;
    }
    runner.cancel.store(false);
    runner.set_running_id(job.id);
    auto marked = mark_job_running(runner, job.id);
    if (!marked || !*marked) {
      runner.set_running_id(std::nullopt);
      // A job whose "running" mark is not stored would run again from the queue it never left.
      if (!marked) saves.failed(marked.error(), stop);
      continue;
    }
    saves.succeeded();
    record_node_event(ctx, job.id, "stack_started",
                      json::Json{{"job", job.id}, {"kind", job.kind}, {"site", job.site}, {"project", job.project}});
    const auto started = Clock::now();
    const JobOutcome outcome = run_one_job(runner, job, timing);
    if (auto scratch = scratch_folder(data, job)) {
      std::error_code ec;
      std::filesystem::remove_all(*scratch, ec);
    }
    const bool cancelled = runner.cancel.exchange(false);
    const JobEnd end = job_end(outcome, cancelled);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    record_node_event(ctx, job.id, job_end_event(end),
                      json::Json{{"job", job.id},
                                 {"state", end.state.text()},
                                 {"error", end.error ? json::Json(*end.error) : json::Json(nullptr)},
                                 {"seconds", seconds},
                                 {"result", summarize_result(end.result)}});
    // Until its end is stored the job stays the loop's own: it is not run again, and a
    // cancellation of it only sets the flag.
    for (;;) {
      auto stored = store_job_end(runner, job.id, end);
      if (stored) {
        saves.succeeded();
        break;
      }
      saves.failed(stored.error(), stop);
      if (stop.requested()) break;
    }
    runner.set_running_id(std::nullopt);
    runner.set_stage(nullptr);
  }
}

void run_job_loop(JobRunner& runner, const NodeTiming& timing) {
  const StopFlag never;
  run_job_loop(runner, timing, never);
  // The loop above ends only on a stop, and this flag is never set. The endless sleep keeps the
  // promise not to return.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace tarvek::node
