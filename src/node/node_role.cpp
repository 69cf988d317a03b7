/*
 * Turns a configuration text into a running node in two stages. The first stage parses and checks
 * the text, opens the journal and loads the TLS identity, returning at the first failure with no
 * thread started. The second starts the job loop and the status thread, then drives the hub link
 * on the calling thread. The threads and the link hooks hold copies of one handle, so they all
 * work on the same context, runner and outbound queue.
 */
#include "src/node/node_role.hpp"

#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/spawn.hpp"
#include "common/text.hpp"
#include "platform/json_file.hpp"
#include "src/agent/agent_loop.hpp"
#include "src/agent/version.hpp"
#include "src/node/node_dispatch.hpp"
#include "src/node/node_publish.hpp"
#include "src/node/job_loop.hpp"
#include "src/node/node_status.hpp"
#include "src/roles.hpp"
#include "tarvek-link/src/pfx/identity.hpp"
#include "tarvek-link/src/wire/ids.hpp"
#include "tarvek-station/src/config/node_config.hpp"

namespace tarvek::agent {

namespace {

// The reading error names the file, and the role's own context names it again.
Error config_error(Error e, const char* step, const std::string& config_path) {
  const std::string shown = quoted_input(config_path);
  return std::move(e).context(step + shown).context("read " + shown);
}

}  // namespace

Result<NodeStartup> start_node(const std::string& config_path, std::string_view text) {
  auto config = parse_json_document<station::NodeConfig>(text);
  if (!config) return fail(config_error(std::move(config.error()), "parse ", config_path));
  // The site names the command topic the link subscribes to ("+" would take every site's
  // commands) and goes into the hub's request header.
  if (!link::is_valid_site_id(config->site)) return fail("node configuration site is not a valid site id");

  // The queue has to exist before the journal, whose listener takes a copy of the sender; the
  // original goes into the handle further down.
  auto [sender, receiver] = OutboundQueue::make();
  auto journal = station::open_journal(std::filesystem::path(config->data) / "node", forward_event(sender));
  if (!journal) return fail(std::move(journal.error()));
  TRY(link::SiteIdentity identity, link::load_site_identity(config->identity));
  TRY(link::TlsClientConfigPtr tls, link::link_tls_config(std::nullopt, std::move(identity)));

  auto context = std::make_shared<node::NodeContext>();
  // From here on config is moved from; the journal path, site check and identity above had to read
  // it first.
  context->config = std::move(*config);
  context->config_path = config_path;
  context->journal = std::make_shared<station::Journal>(std::move(*journal));
  // Refers into the shared context object, so it stays valid when the pointer itself is moved into
  // the handle below.
  const station::NodeConfig& c = context->config;
  node::record_node_event(*context, std::nullopt, "started",
                          {{"agent", agent::VERSION}, {"data", c.data}, {"role", c.role}});

  NodeStartup s;
  // The runner takes its own share of the context, so it must be made before the next line moves
  // the pointer away.
  s.handle.runner = std::make_shared<node::JobRunner>(context);
  s.handle.context = std::move(context);
  s.handle.outbound = std::move(sender);
  s.receiver = std::move(receiver);
  s.tls = std::move(tls);
  s.options = link::LinkOptions{c.host, c.port, "station:" + c.site, ""};
  return s;
}

Result<void> run_node(const std::string& config_path) {
  auto text = read_file_bytes(config_path);
  if (!text) return fail(config_error(std::move(text.error()), "read ", config_path));
  return run_node(config_path, *text);
}

// Returns only with a failure: a start-up step, a thread that could not start, or the link loop
// coming to an end.
Result<void> run_node(const std::string& config_path, std::string_view text) {
  TRY(NodeStartup s, start_node(config_path, text));
  const node::NodeTiming timing;
  // A copy, because the hooks and threads need the handle while other members of s are moved into
  // the link loop.
  NodeHandle handle = s.handle;
  try {
    // The job loop's thread spawns the workers, which end with it: it lives as long as the process.
    async::spawn_thread("agent", "job loop", [runner = handle.runner, timing] { node::run_job_loop(*runner, timing); })
        .detach();
    async::spawn_thread("agent", "status", [handle, timing] { run_status_pump(handle, timing.status_interval); })
        .detach();
  } catch (const std::system_error& e) {
    return fail(std::string("start the node's threads: ") + e.what());
  }

  try {
    boost::asio::io_context io(1);
    AgentHooks hooks;
    hooks.link_change = [handle](bool up, const std::optional<std::string>& said) {
      on_node_link_change(handle, up, said);
    };
    // Runs on the link's thread, so it must return quickly; the op itself gets its own thread from
    // the dispatcher.
    hooks.command = [handle](link::Command command) { dispatch_command(handle, std::move(command)); };
    const std::string site = handle.context->config.site;
    boost::asio::co_spawn(io, agent_loop(std::move(s.options), std::move(s.tls), site, std::move(s.receiver),
                                         std::move(hooks)),
                          boost::asio::detached);
    // Blocks here for as long as the link loop has work, and runs the hooks on this thread.
    io.run();
  } catch (const std::exception& e) {
    return fail(std::string("the link runtime failed: ") + e.what());
  }
  // Even an end without an exception is reported as a failure, as a node without its link loop can
  // take no commands.
  return fail("the link loop ended");
}

}  // namespace tarvek::agent
