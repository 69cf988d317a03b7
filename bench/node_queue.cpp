// The job queue on 10,000 queued jobs: enqueue_job, choosing the next job and cancelling a
// queued job, each against the plain reference of reading the same jobs.json as a generic
// document and writing it back atomically. Last line: enqueue / reference.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "platform/json_file.hpp"
#include "src/node/jobs.hpp"

namespace {

using namespace tarvek;
using namespace tarvek::node;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Job id in UUID shape: i fills the first eight hex digits, so different values of i give
// different ids. i = 1 gives 00000001-0000-4000-8000-000000001eef, as 7919 is 1eef in hex. The 36
// characters and the terminator fit in buf, and the largest i used here, 10,029, keeps the product
// within int.
std::string uuid_like(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", i, i * 7919);
  return buf;
}

}  // namespace

int main() {
  constexpr int QUEUED = 10'000;
  constexpr int REPS = 30;
  const auto dir = std::filesystem::temp_directory_path() / ("tarvek-bench-node-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  auto context = std::make_shared<NodeContext>();
  context->config.data = (dir / "data").string();
  auto journal = station::open_journal(node_folder(context->config.data), {});
  if (!journal) die(error_chain_text(journal.error()));
  context->journal = std::make_shared<station::Journal>(std::move(*journal));
  // The context already holds its data folder and journal when the runner receives it.
  JobRunner runner(context);

  JobList jobs;
  for (int i = 0; i < QUEUED; ++i) {
    Job j = new_job(uuid_like(i), "lights", "site-a", "project-" + std::to_string(i));
    j.plan = json::Json{{"exclude", json::Json::array()}, {"references", {"ref-" + std::to_string(i) + ".fits"}}};
    jobs.push_back(std::move(j));
  }
  // All jobs are stored with one write before any clock starts, so building the queue is in none
  // of the figures.
  if (auto r = save_jobs(jobs_file(context->config.data), jobs); !r) die(error_chain_text(r.error()));
  // Taken before the timed enqueues, so the printed size is that of the first 10,000 jobs alone.
  const auto bytes = std::filesystem::file_size(jobs_file(context->config.data));

  // Reference: the same file read as a generic document and written back whole. The two runs
  // alternate, so that both meet the same state of the disk and its caches.
  const auto ref_path = node_folder(context->config.data) / "reference.json";
  double reference = 0, enqueue = 0;
  for (int i = 0; i < REPS; ++i) {
    auto t0 = Clock::now();
    auto doc = read_json_file<json::Json>(jobs_file(context->config.data));
    if (!doc) die(error_chain_text(doc.error()));
    if (auto w = write_json_atomic(ref_path, *doc); !w) die(error_chain_text(w.error()));
    // Each pass adds a thirtieth of its time, so the sum ends up as the mean in seconds.
    reference += seconds_since(t0) / REPS;
    t0 = Clock::now();
    // Ids continue from QUEUED, so none repeats an id of the stored jobs, which use 0 to 9,999.
    auto r = enqueue_job(runner, new_job(uuid_like(QUEUED + i), "lights", "site-a", "new-" + std::to_string(i)), nullptr);
    if (!r) die(op_error_text(r.error()));
    enqueue += seconds_since(t0) / REPS;
  }

  auto t0 = Clock::now();
  std::size_t chosen = 0;
  for (int i = 0; i < REPS; ++i) {
    // Each pass loads the list afresh, so the load is part of the measured cost and not just the
    // scan.
    const JobList now = load_jobs(context->config.data);
    for (std::size_t k = 0; k < now.size(); ++k) {
      if (now[k].state == JobState::Queued) {
        // Sums the index found in each pass; the division by REPS when printing gives the mean,
        // rounded down.
        chosen += k;
        break;
      }
    }
  }
  const double choose = seconds_since(t0) / REPS;

  t0 = Clock::now();
  for (int i = 0; i < REPS; ++i) {
    // Walks down from id 9,999 to 9,970, so no call asks for a job that an earlier pass cancelled.
    auto r = cancel_queued_job(runner, uuid_like(QUEUED - 1 - i));
    if (!r) die(op_error_text(r.error()));
  }
  const double cancel = seconds_since(t0) / REPS;

  std::filesystem::remove_all(dir);
  std::printf("jobs.json: %d queued jobs, %ju bytes\n", QUEUED, static_cast<std::uintmax_t>(bytes));
  std::printf("reference (read_json_file + write_json_atomic): %8.2f ms\n", reference * 1e3);
  std::printf("enqueue_job:                                    %8.2f ms\n", enqueue * 1e3);
  std::printf("choose the next job (load_jobs + first queued): %8.2f ms (index %zu)\n", choose * 1e3, chosen / REPS);
  std::printf("cancel a queued job:                            %8.2f ms\n", cancel * 1e3);
  // Both are means over the same number of passes; 1.00 means that an enqueue costs as much as the
  // generic read and write.
  std::printf("ratio enqueue / reference: %.2f\n", enqueue / reference);
  return 0;
}
