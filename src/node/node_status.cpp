#include "src/node/node_status.hpp"

#include "platform/fs.hpp"
#include "src/agent/version.hpp"

namespace tarvek::node {

json::Json build_node_status(const JobRunner& runner) {
  return build_node_status(runner, *load_jobs_shared(runner.context->config.data));
}

json::Json build_node_status(const JobRunner& runner, const JobList& jobs) {
  const NodeContext& ctx = *runner.context;
  const bool ready = check_data_disk(ctx).has_value();
  json::Json free_bytes = nullptr;
  if (auto free = platform::free_disk_bytes(ctx.config.data)) free_bytes = static_cast<std::uint64_t>(*free);
  // Each copy takes its own lock and lets it go before the next.
  std::optional<std::string> running = runner.running_id();
  json::Json stage = runner.stage();

  json::Json status = json::Json::object();
  status["node"] = true;
  status["station"] = {{"version", agent::VERSION}, {"site", ctx.config.site}};
  status["data"] = {{"path", ctx.config.data}, {"ready", ready}, {"free_bytes", std::move(free_bytes)}};
  status["running"] = running ? json::Json(*running) : json::Json(nullptr);
  status["stage"] = std::move(stage);
  status["queue"] = active_job_entries(jobs);
  return status;
}

}  // namespace tarvek::node
