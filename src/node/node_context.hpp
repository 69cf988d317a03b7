// The state the node's threads share: the context built once at start-up and the job runner
// that the job loop shares with the command threads and the status builders.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "tarvek-station/src/config/node_config.hpp"
#include "tarvek-station/src/station/journal/journal.hpp"

namespace tarvek::node {

// Every wait of the node that a test would otherwise sit through.
struct NodeTiming {
  std::chrono::milliseconds idle_pass{2000};        // between looks at an empty queue
  std::chrono::milliseconds line_wait{500};         // longest wait for one worker line
  std::chrono::milliseconds exit_drain{2000};       // for the last lines of a worker that has ended
  std::chrono::milliseconds disk_retry{30'000};     // between data disk checks while a job waits
  std::chrono::seconds gap_check_interval{600};     // least time between calibration-gap checks
  std::chrono::milliseconds stop_grace{10'000};     // a cancelled worker's time to end by itself
  std::chrono::milliseconds status_interval{5000};  // between state documents
  // After jobs.json could not be stored, the first wait before the loop tries again; each
  // failure in a row doubles it, up to the longest.
  std::chrono::milliseconds save_retry_first{1000};
  std::chrono::milliseconds save_retry_longest{60'000};
};

// Built once when the role starts; shared by every thread of the role.
struct NodeContext {
  station::NodeConfig config;
  std::filesystem::path config_path;  // as given on the command line; handed to the worker
  std::shared_ptr<station::Journal> journal;
  std::atomic<bool> link_up{false};
  // The folder whose entries are removable volumes; a data folder on one that is not mounted
  // is never created.
  std::filesystem::path volumes_folder = "/Volumes";
};

// What the job loop shares with the command threads. No two of its locks are ever held at once.
struct JobRunner {
  explicit JobRunner(std::shared_ptr<NodeContext> c) : context(std::move(c)) {}

  std::shared_ptr<NodeContext> context;

  std::optional<std::string> running_id() const;
  void set_running_id(std::optional<std::string> id);
  json::Json stage() const;
  void set_stage(json::Json value);

  // Held by whoever reads, changes and writes back jobs.json; guards no data of its own.
  std::mutex jobs_lock;
  // Set by "stop" and "stack.cancel" for the running job; cleared by the job loop.
  std::atomic<bool> cancel{false};

 private:
  mutable std::mutex running_mu_;
  std::optional<std::string> running_;
  mutable std::mutex stage_mu_;
  json::Json stage_;
};

// The node's files.
std::filesystem::path node_folder(const std::filesystem::path& data);
std::filesystem::path jobs_file(const std::filesystem::path& data);

// The data folder is usable: on a volume below `volumes`, that volume must be mounted (an
// existing folder); then the data folder is created when missing.
Result<void> check_data_disk(const std::filesystem::path& data, const std::filesystem::path& volumes);
Result<void> check_data_disk(const NodeContext& context);

// Records an event in the node's journal; a failed write is reported by the journal itself.
void record_node_event(NodeContext& context, std::optional<std::string> id, std::string kind,
                       json::Json detail);

}  // namespace tarvek::node
