#include "platform/json_file.hpp"
#include "src/roles.hpp"
#include "tarvek-station/src/config/node_config.hpp"

namespace tarvek::agent {

Result<void> run_node(const std::string& config_path) {
  auto config = read_json_file<station::NodeConfig>(config_path);
  if (!config) return fail(std::move(config.error()).context("read " + config_path));
  // The node's queue, job loop and hub link are not part of this build yet.
  return fail("the node role is not available in this build");
}

}  // namespace tarvek::agent
