/*
 * Shares the job loop's progress with other threads and decides whether the data folder can be
 * used. The getters return copies made under a mutex, so a caller holds no lock while it uses
 * them. The disk check works on the path text first and touches the disk only once it knows
 * whether a volume is involved.
 */
#include "src/node/node_context.hpp"

#include <system_error>
#include <vector>

#include "common/text.hpp"
#include "platform/fs.hpp"

namespace tarvek::node {

std::optional<std::string> JobRunner::running_id() const {
  std::lock_guard lock(running_mu_);
  return running_;
}

void JobRunner::set_running_id(std::optional<std::string> id) {
  std::lock_guard lock(running_mu_);
  running_ = std::move(id);
}

json::Json JobRunner::stage() const {
  std::lock_guard lock(stage_mu_);
  return stage_;
}

void JobRunner::set_stage(json::Json value) {
  std::lock_guard lock(stage_mu_);
  stage_ = std::move(value);
}

std::filesystem::path node_folder(const std::filesystem::path& data) { return data / "node"; }
std::filesystem::path jobs_file(const std::filesystem::path& data) { return data / "node" / "jobs.json"; }

namespace {

// The named components of a path: "/a//b/" gives "/", "a", "b".
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& c : p) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

}  // namespace

// Climbs from the data folder until the parent is the volumes folder. With "/Volumes/Disk/tarvek"
// the second step finds "/Volumes/Disk", which must exist before anything is created; otherwise
// the folder would be made on the system disk.
Result<void> check_data_disk(const std::filesystem::path& data, const std::filesystem::path& volumes) {
  const auto want = components(volumes);
  std::optional<std::filesystem::path> volume;
  std::filesystem::path p = data;
  while (!p.empty()) {
    std::filesystem::path parent = p.parent_path();
    if (!want.empty() && components(parent) == want) {
      volume = p;
      break;
    }
    // The root is its own parent, so this ends the climb for an absolute path; a relative one ends
    // when it runs empty.
    if (parent == p) break;
    p = std::move(parent);
  }
  std::error_code ec;
  if (volume && !std::filesystem::is_directory(*volume, ec)) {
    return fail("数据盘 " + path_text(*volume) + " 未挂载");
  }
  // An existing folder is no error, hence the test of ec and not of the returned bool.
  std::filesystem::create_directories(data, ec);
  if (ec) return fail(platform::os_error(ec.value()));
  return {};
}

Result<void> check_data_disk(const NodeContext& context) {
  return check_data_disk(context.config.data, context.volumes_folder);
}

void record_node_event(NodeContext& context, std::optional<std::string> id, std::string kind, json::Json detail) {
  if (!context.journal) return;
  (void)station::record_event(*context.journal, std::move(id), std::move(kind), std::move(detail));
}

}  // namespace tarvek::node
