#include "platform/json_file.hpp"
#include "src/roles.hpp"
#include "tarvek-station/src/config/node_config.hpp"

namespace tarvek::agent {

namespace {

// The reading error names the file, and the role's own context names it again.
Error config_error(Error e, const char* step, const std::string& config_path) {
  const std::string shown = quoted_input(config_path);
  return std::move(e).context(step + shown).context("read " + shown);
}

}  // namespace

Result<void> run_node(const std::string& config_path) {
  auto text = read_file_bytes(config_path);
  if (!text) return fail(config_error(std::move(text.error()), "read ", config_path));
  return run_node(config_path, *text);
}

Result<void> run_node(const std::string& config_path, std::string_view text) {
  auto config = parse_json_document<station::NodeConfig>(text);
  if (!config) return fail(config_error(std::move(config.error()), "parse ", config_path));
  // The node's queue, job loop and hub link are not part of this build yet.
  return fail("the node role is not available in this build");
}

}  // namespace tarvek::agent
