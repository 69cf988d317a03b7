// A node on a temporary data folder: its journal, context and job runner, and what the
// journal's listener heard.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/json_file.hpp"
#include "src/node/jobs.hpp"
#include "src/node/node_context.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/roles.hpp"

namespace tarvek::node {

// A state in a failed check reads as its jobs.json text.
inline void PrintTo(const JobState& state, std::ostream* os) { *os << state.text(); }

}  // namespace tarvek::node

namespace tarvek::node::test {

// Collects journal events for the tests. The journal's listener appends while a test may be
// reading, so every access to the list takes the mutex, and of_kind hands out copies that stay
// valid after the lock is gone.
struct Heard {
  std::mutex mu;
  std::vector<link::Event> events;

  std::vector<link::Event> of_kind(const std::string& kind) {
    std::lock_guard lock(mu);
    std::vector<link::Event> out;
    for (const auto& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
};

// The folder is declared first and is therefore destroyed last, after the fixture has let go of
// the runner and the context whose journal lies inside it.
struct NodeFixture {
  tarvek::test::TempDir dir;
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
  std::shared_ptr<NodeContext> context = std::make_shared<NodeContext>();
  std::shared_ptr<JobRunner> runner;

  NodeFixture() {
    context->config.site = "node-1";
    // Must be set before the journal is opened, since data() reads it to find the node's folder.
    context->config.data = (dir / "data").string();
    context->config_path = dir / "node.json";
    context->volumes_folder = dir / "Volumes";
    // The listener gets its own reference to the collector instead of the fixture's pointer, so
    // the collector lives as long as the listener does.
    auto h = heard;
    auto j = station::open_journal(node_folder(data()), [h](const link::Event& e) {
      std::lock_guard lock(h->mu);
      h->events.push_back(e);
    });
    // GoogleTest's fatal assertions cannot be used in a constructor, so a failure is thrown.
    if (!j) throw std::runtime_error(error_chain_text(j.error()));
    context->journal = std::make_shared<station::Journal>(std::move(*j));
    runner = std::make_shared<JobRunner>(context);
  }

  std::filesystem::path data() const { return context->config.data; }
  std::filesystem::path jobs_path() const { return jobs_file(data()); }

  // Replaces the whole list and takes no lock. Call it before the loop starts, or hold the
  // runner's jobs_lock.
  void write_jobs(const JobList& jobs) {
    auto r = save_jobs(jobs_path(), jobs);
    if (!r) throw std::runtime_error(error_chain_text(r.error()));
  }
  // Throws if the list cannot be read, so a damaged file fails the test instead of passing for an
  // empty queue.
  JobList read_jobs() {
    auto r = read_job_list(jobs_path());
    if (!r) throw std::runtime_error(error_chain_text(r.error()));
    return std::move(*r);
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& j : read_jobs()) out.push_back(j.id + ":" + std::string(j.state.text()));
    return out;
  }
};

// The site is fixed to "site-a", which the scratch folder and event checks rely on.
inline Job job(const std::string& id, const std::string& state = "queued", const std::string& project = "m31",
               const std::string& kind = "lights") {
  Job j = new_job(id, kind, "site-a", project);
  j.state = JobState::from_text(state);
  // Ended states get a fixed end time: job("a", "done") has one, while a queued or running job is
  // given none here.
  if (j.state != JobState::Queued && j.state != JobState::Running) j.ended = 1700000000.5;
  return j;
}

// "refused: {message}" or "failed: {chain}".
inline std::string outcome(const OpError& e) { return (is_refusal(e) ? "refused: " : "failed: ") + op_error_text(e); }

using tarvek::test::J;

}  // namespace tarvek::node::test
