// The node's stacking jobs and their one file, jobs.json in the folder "node" of the data folder.
//
// The list keeps the order in which jobs were queued; the job loop serves the first "queued"
// one. Every change reloads the file under the runner's jobs.json lock and replaces it whole;
// readers that only look read it without the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "src/node/node_context.hpp"
#include "src/node/refusal.hpp"

namespace tarvek::node {

// Where a job stands. jobs.json holds it as text; a text this node does not know (a hand-edited
// file) is kept as it was read, so it is shown and written back unchanged, and such a job is
// neither run nor taken for one that runs.
class JobState {
 public:
  enum Known : std::uint8_t { Queued, Running, Done, Failed, Cancelled, Other };

  constexpr JobState(Known known = Queued) : known_(known) {}
  static JobState from_text(std::string_view text);
  // "queued", "running", "done", "failed", "cancelled", or the text an unknown state was read as.
  std::string_view text() const;
  Known known() const { return known_; }

  friend bool operator==(const JobState& a, const JobState& b) = default;

 private:
  Known known_;
  std::string other_;  // the text of an Other state
};

struct Job {
  std::string id;       // the id of the command that queued it
  std::string kind;     // "lights", "masters" or "compose"
  std::string site;
  std::string project;  // for "compose" the accumulation
  JobState state;
  double queued = 0;    // Unix seconds
  std::optional<double> ended;
  json::Json result;
  std::optional<std::string> error;
  json::Json recipe;
  std::optional<std::string> preset;
  json::Json plan;

  bool active() const { return !ended.has_value(); }

  // All twelve members in declared order, null for absent values.
  json::OrderedJson to_record() const;
  // The same members as a generic object.
  json::Json to_generic() const;

  static constexpr std::string_view record_name = "struct Job";
  static constexpr json::Unknown record_unknown = json::Unknown::Skip;
  static auto record_fields() {
    using R = Job;
    return std::tuple{json::req("id", &R::id),         json::req("kind", &R::kind),
                      json::req("site", &R::site),     json::req("project", &R::project),
                      json::req("state", &R::state),   json::req("queued", &R::queued),
                      json::def("ended", &R::ended),   json::def("result", &R::result),
                      json::def("error", &R::error),   json::def("recipe", &R::recipe),
                      json::def("preset", &R::preset), json::def("plan", &R::plan)};
  }
};

using JobList = std::vector<Job>;

// A job just created: "queued" now, nothing else set.
Job new_job(std::string id, std::string kind, std::string site, std::string project);

// The pretty text of a job list, as jobs.json holds it ("[]" when empty).
std::string job_list_text(const JobList& jobs);
// The same text through the generic record form (what job_list_text must equal).
std::string job_list_text_via_records(const JobList& jobs);

// read_json_file for a list of jobs: "read {path}" / "parse {path}".
Result<JobList> read_job_list(const std::filesystem::path& path);
// The list in jobs.json of the data folder; empty when the file is missing or does not read.
JobList load_jobs(const std::filesystem::path& data);
// The same without a copy: the file is read each time, and bytes equal to the last ones read
// give the list parsed from them then.
std::shared_ptr<const JobList> load_jobs_shared(const std::filesystem::path& data);
// For a read-change-write under the jobs.json lock: a missing file is the empty list; a file
// that was read whole and does not parse is renamed to a name of its own beside it
// ("jobs.json.bad", then "jobs.json.bad.2", ...) so the save that follows does not destroy it,
// and the list is empty. A failed read (descriptors or memory exhausted, an I/O error) or a
// failed rename fails, leaving jobs.json as it is; the caller must then not save.
Result<JobList> load_jobs_for_change(const std::filesystem::path& data);
// Replaces the file whole (flushed, then renamed over it). A path without a parent folder
// fails with "no parent"; a list whose text would not read back is not written.
Result<void> save_jobs(const std::filesystem::path& path, const JobList& jobs);

// The deepest result a job can store: jobs.json holds it two levels down (the list, the
// record), and the reader refuses anything nested deeper than json::MAX_DEPTH.
inline constexpr int STORED_RESULT_DEPTH = json::MAX_DEPTH - 2;

// Removes the first n ended jobs in list order.
void prune_ended_jobs(JobList& jobs, std::size_t n);
// Keeps at most the last 100 ended jobs.
void prune_to_limit(JobList& jobs);
inline constexpr std::size_t ENDED_JOBS_KEPT = 100;

// {"job", "kind", "site", "project", "state"} of every active job, in list order.
json::Json active_job_entries(const JobList& jobs);

// Adds a job at the end of the queue and records "stack_queued". Refusals: the data disk
// check's error, "{project} is already queued". A failed save is a failure.
OpResult<json::Json> enqueue_job(JobRunner& runner, Job job, const json::Json& extra);

// Ends a job before it has run, for "stack.cancel": the job the loop runs only gets the cancel
// flag ({"cancelled": "running"}); any other active record with the id (a queued one, or a
// "running" one that no loop runs) is marked "cancelled" in jobs.json ({"cancelled":
// "queued"}). Refusal: "no queued job {id}".
OpResult<json::Json> cancel_queued_job(JobRunner& runner, const std::string& id);

}  // namespace tarvek::node

template <>
struct tarvek::json::Reader<tarvek::node::JobState> {
  static constexpr bool reads_shallow = true;
  static Result<tarvek::node::JobState> read(const Ctx& c, const Node& n);
};
