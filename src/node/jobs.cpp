#include "src/node/jobs.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/json_file.hpp"

namespace tarvek::node {

namespace {

constexpr std::string_view KNOWN_STATE_TEXTS[] = {"queued", "running", "done", "failed", "cancelled"};

}  // namespace

JobState JobState::from_text(std::string_view text) {
  for (std::size_t k = 0; k < std::size(KNOWN_STATE_TEXTS); ++k) {
    if (text == KNOWN_STATE_TEXTS[k]) return JobState(static_cast<Known>(k));
  }
  JobState other(Other);
  other.other_ = std::string(text);
  return other;
}

std::string_view JobState::text() const { return known_ == Other ? std::string_view(other_) : KNOWN_STATE_TEXTS[known_]; }

namespace {

// J cannot be deduced from the argument, so callers name it. An absent value becomes null instead
// of a missing key, which gives every record the same keys.
template <class J>
J optional_value(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}
template <class J>
J optional_value(const std::optional<double>& v) {
  return v ? J(*v) : J(nullptr);
}

}  // namespace

namespace {

// The record's twelve members in their order, as either JSON type.
template <class J>
J job_json(const Job& j) {
  J o = J::object();
  o["id"] = j.id;
  o["kind"] = j.kind;
  o["site"] = j.site;
  o["project"] = j.project;
  o["state"] = std::string(j.state.text());
  o["queued"] = j.queued;
  o["ended"] = optional_value<J>(j.ended);
  o["result"] = J(j.result);
  o["error"] = optional_value<J>(j.error);
  o["recipe"] = J(j.recipe);
  o["preset"] = optional_value<J>(j.preset);
  o["plan"] = J(j.plan);
  return o;
}

}  // namespace

json::OrderedJson Job::to_record() const { return job_json<json::OrderedJson>(*this); }

json::Json Job::to_generic() const { return job_json<json::Json>(*this); }

Job new_job(std::string id, std::string kind, std::string site, std::string project) {
  Job j;
  j.id = std::move(id);
  j.kind = std::move(kind);
  j.site = std::move(site);
  j.project = std::move(project);
  j.state = JobState::Queued;
  j.queued = unix_seconds_now();
  return j;
}

namespace {

json::OrderedJson job_list_value(const JobList& jobs) {
  // Made an array explicitly, so that a list without jobs gives [] and not null.
  json::OrderedJson a = json::OrderedJson::array();
  for (const auto& j : jobs) a.push_back(j.to_record());
  return a;
}

}  // namespace

namespace {

// A nested value at the depth of a job's members: its pretty text with every line after the
// first moved in by that depth (a JSON text holds no line end inside a string).
void append_nested(std::string& out, const std::string& pretty, std::string_view indent) {
  // The first line follows the key on the same line and gets no indent. With a four-space indent,
  // a member that to_pretty puts two spaces in ends up six spaces in, and the closing brace four.
  std::size_t start = 0;
  for (;;) {
    const auto lf = pretty.find('\n', start);
    if (lf == std::string::npos) {
      out.append(pretty, start, std::string::npos);
      return;
    }
    // The count includes the line feed itself, so the indent lands at the start of the next line.
    out.append(pretty, start, lf + 1 - start);
    out += indent;
    start = lf + 1;
  }
}

// The key is written as it is, without escaping, so it must be plain text. Objects and arrays go
// through append_nested; other values fit on one line.
void append_member(std::string& out, std::string_view key, const json::Json& value, bool last) {
  out += "    \"";
  out += key;
  out += "\": ";
  if (value.is_structured()) append_nested(out, json::to_pretty(value), "    ");
  else out += json::to_compact(value);
  out += last ? "\n" : ",\n";
}

template <class T>
json::Json optional_json(const std::optional<T>& v) {
  return v ? json::Json(*v) : json::Json(nullptr);
}

}  // namespace

// The same text as the pretty form of job_list_value, written straight from the records: the
// whole list is rewritten on every change, so this is the queue's main cost.
std::string job_list_text(const JobList& jobs) {
  if (jobs.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Job& j = jobs[i];
    out += "  {\n";
    append_member(out, "id", j.id, false);
    append_member(out, "kind", j.kind, false);
    append_member(out, "site", j.site, false);
    append_member(out, "project", j.project, false);
    append_member(out, "state", std::string(j.state.text()), false);
    append_member(out, "queued", j.queued, false);
    append_member(out, "ended", optional_json(j.ended), false);
    append_member(out, "result", j.result, false);
    append_member(out, "error", optional_json(j.error), false);
    append_member(out, "recipe", j.recipe, false);
    append_member(out, "preset", optional_json(j.preset), false);
    append_member(out, "plan", j.plan, true);
    out += i + 1 < jobs.size() ? "  },\n" : "  }\n";
  }
  out += "]";
  return out;
}

std::string job_list_text_via_records(const JobList& jobs) { return json::to_pretty(job_list_value(jobs)); }

Result<JobList> read_job_list(const std::filesystem::path& path) { return read_json_file<JobList>(path); }

namespace {

// The last list read by the lock-free readers, with the exact bytes it was parsed from. Every
// status document and "stack.list" reads jobs.json; between two changes they all read the same
// bytes, and parsing them is most of what such a command costs.
struct ParsedJobs {
  std::filesystem::path path;
  std::string bytes;
  std::shared_ptr<const JobList> jobs;
};

std::mutex parsed_mu;                        // held only to copy or replace the pointer
std::shared_ptr<const ParsedJobs> parsed_last;

}  // namespace

std::shared_ptr<const JobList> load_jobs_shared(const std::filesystem::path& data) {
  static const auto empty = std::make_shared<const JobList>();
  const auto path = jobs_file(data);
  auto bytes = read_file_bytes(path);
  if (!bytes) return empty;
  std::shared_ptr<const ParsedJobs> last;
  {
    std::lock_guard lock(parsed_mu);
    last = parsed_last;
  }
  if (last && last->path == path && last->bytes == *bytes) return last->jobs;
  auto jobs = parse_json_document<JobList>(*bytes);
  if (!jobs) return empty;
  auto fresh = std::make_shared<const ParsedJobs>(
      ParsedJobs{path, std::move(*bytes), std::make_shared<const JobList>(std::move(*jobs))});
  {
    std::lock_guard lock(parsed_mu);
    parsed_last = fresh;
  }
  return fresh->jobs;
}

JobList load_jobs(const std::filesystem::path& data) { return *load_jobs_shared(data); }

namespace {

// A name beside jobs.json that no earlier kept copy holds: "jobs.json.bad", then
// "jobs.json.bad.2", "jobs.json.bad.3" and so on.
std::filesystem::path free_bad_name(const std::filesystem::path& path) {
  std::filesystem::path bad = path;
  bad += ".bad";
  for (unsigned n = 2;; ++n) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(bad, ec))) return bad;
    bad = path;
    bad += ".bad." + std::to_string(n);
  }
}

}  // namespace

Result<JobList> load_jobs_for_change(const std::filesystem::path& data) {
  const auto path = jobs_file(data);
  const std::string shown = quoted_input(path_text(path));
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (!std::filesystem::exists(st)) {
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(platform::os_error(ec.value()).context("read " + shown));
    return JobList{};
  }
  // Only a file that was read whole and does not parse is damage; a read that failed (no
  // descriptor left, an I/O error, no memory) says nothing about the file and changes nothing.
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail(std::move(bytes.error()).context("read " + shown));
  auto jobs = parse_json_document<JobList>(*bytes);
  if (jobs) return std::move(*jobs);
  const auto bad = free_bad_name(path);
  TRY_VOID(with_context(platform::replace_file(path, bad), "keep " + shown + " as " + path_text(bad.filename())));
  platform::write_stderr("agent: jobs.json unreadable, kept as " + path_text(bad.filename()) + ": " +
                         error_chain_text(std::move(jobs.error()).context("parse " + shown)) + "\n");
  return JobList{};
}

Result<void> save_jobs(const std::filesystem::path& path, const JobList& jobs) {
  if (path.parent_path().empty() || !path.has_filename()) return fail("no parent");
  std::string text = job_list_text(jobs);
  // A list the next reader could not read would be taken for damage and set aside with every
  // job in it: such a list is never written.
  if (auto back = parse_json_document<JobList>(text); !back) {
    return fail(std::move(back.error()).context("the job list would not read back; not saved"));
  }
  return write_bytes_atomic(path, text);
}

void prune_ended_jobs(JobList& jobs, std::size_t n) {
  if (jobs.empty() || n == 0) return;
  std::size_t removed = 0;
  // The count is captured by reference, so it holds even if the algorithm copies the predicate.
  // For n = 2 and the list ended, active, ended, ended, the first and third go and the rest stay.
  // Position in the list decides, not the time a job ended.
  std::erase_if(jobs, [&](const Job& j) {
    if (removed == n || j.active()) return false;
    ++removed;
    return true;
  });
}

void prune_to_limit(JobList& jobs) {
  std::size_t ended = 0;
  for (const auto& j : jobs) ended += j.active() ? 0 : 1;
  // The comparison guards an unsigned subtraction: with 40 ended jobs, 40 - 100 would wrap to a
  // huge count and remove them all. With 103 ended jobs, the first 3 go. Active jobs are neither
  // counted nor removed.
  prune_ended_jobs(jobs, ended > ENDED_JOBS_KEPT ? ended - ENDED_JOBS_KEPT : 0);
}

json::Json active_job_entries(const JobList& jobs) {
  json::Json out = json::Json::array();
  for (const auto& j : jobs) {
    if (!j.active()) continue;
    out.push_back({{"job", j.id}, {"kind", j.kind}, {"site", j.site}, {"project", j.project}, {"state", j.state.text()}});
  }
  return out;
}

OpResult<json::Json> enqueue_job(JobRunner& runner, Job job, const json::Json& extra) {
  NodeContext& ctx = *runner.context;
  // Done before the lock is taken, so a slow disk does not hold up other users of the queue.
  if (auto disk = check_data_disk(ctx); !disk) return refuse(error_chain_text(disk.error()));
  {
    std::lock_guard lock(runner.jobs_lock);
    auto loaded = load_jobs_for_change(ctx.config.data);
    if (!loaded) return op_failure(std::move(loaded.error()));
    JobList jobs = std::move(*loaded);
    for (const auto& j : jobs) {
      // Ended jobs do not count, so the same work can be queued again once it is over. The check
      // and the save share one lock, or two commands could both find no duplicate.
      if (j.active() && j.kind == job.kind && j.site == job.site && j.project == job.project) {
        return refuse(job.project + " is already queued");
      }
    }
    // A copy, because job is still needed for the event below. The new job is active, so the prune
    // cannot remove it.
    jobs.push_back(job);
    prune_to_limit(jobs);
    if (auto saved = save_jobs(jobs_file(ctx.config.data), jobs); !saved) return op_failure(std::move(saved.error()));
  }
  json::Json detail = {{"job", job.id}, {"kind", job.kind}, {"site", job.site}, {"project", job.project}};
  if (extra.is_object()) {
    // A key in extra replaces a member of the same name.
    for (const auto& [k, v] : extra.items()) detail[k] = v;
  }
  // Reached only after a successful save and with the lock released, so the journal never reports
  // a job that was not stored.
  record_node_event(ctx, job.id, "stack_queued", detail);
  return detail;
}

OpResult<json::Json> cancel_queued_job(JobRunner& runner, const std::string& id) {
  const json::Json running = {{"job", id}, {"cancelled", "running"}};
  if (runner.running_id() == id) {
    runner.cancel.store(true);
    return running;
  }
  NodeContext& ctx = *runner.context;
  // A record that reads "running" is the loop's own job only while the loop publishes its id:
  // the id is set before the record is marked and cleared only after its end is stored. The id
  // is looked at between two turns of the jobs.json lock, never under it.
  for (bool looked_at_loop = false;;) {
    if (looked_at_loop && runner.running_id() == id) {
      runner.cancel.store(true);
      return running;
    }
    {
      std::lock_guard lock(runner.jobs_lock);
      auto loaded = load_jobs_for_change(ctx.config.data);
      if (!loaded) return op_failure(std::move(loaded.error()));
      JobList jobs = std::move(*loaded);
      auto j = std::find_if(jobs.begin(), jobs.end(), [&](const Job& job) { return job.id == id && job.active(); });
      if (j == jobs.end()) break;
      if (j->state == JobState::Running && !looked_at_loop) {
        looked_at_loop = true;  // the lock is released before the id is looked at
        continue;
      }
      j->state = JobState::Cancelled;
      j->ended = unix_seconds_now();
      prune_to_limit(jobs);
      if (auto saved = save_jobs(jobs_file(ctx.config.data), jobs); !saved) return op_failure(std::move(saved.error()));
      return json::Json{{"job", id}, {"cancelled", "queued"}};
    }
  }
  return refuse("no queued job " + id);
}

}  // namespace tarvek::node

namespace tarvek::json {

Result<node::JobState> Reader<node::JobState>::read(const Ctx& c, const Node& n) {
  TRY(std::string text, Reader<std::string>::read(c, n));
  return node::JobState::from_text(text);
}

}  // namespace tarvek::json
