#include "src/station/link_thread.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/console.hpp"

namespace tarvek::station {

namespace asio = boost::asio;

agent::AgentHooks station_hooks(CommandQueue::Sender commands, std::shared_ptr<LinkStatus> status) {
  agent::AgentHooks hooks;
  hooks.link_change = [status](bool up, const std::optional<std::string>& text) {
    on_station_link_change(*status, up, text);
  };
  hooks.command = [commands = std::move(commands)](link::Command command) {
    (void)commands.send(std::move(command));  // no receiver: the station has stopped taking commands
  };
  return hooks;
}

void link_thread(link::LinkOptions options, std::string site_id, link::TlsClientConfigPtr tls,
                 agent::OutboundReceiver outbound, CommandQueue::Sender commands, std::shared_ptr<LinkStatus> status,
                 agent::AgentLoopTiming timing) {
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception&) {
    return;  // no runtime: the station runs without a link
  }
  asio::co_spawn(*io,
                 agent::agent_loop(std::move(options), std::move(tls), std::move(site_id), std::move(outbound),
                            station_hooks(std::move(commands), std::move(status)), std::move(timing)),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     platform::write_stderr(std::string("link: the agent loop ended: ") + x.what() + "\n");
                   } catch (...) {
                     platform::write_stderr("link: the agent loop ended\n");
                   }
                 });
  io->run();  // returns only after an exception ended the loop, reported above
}

}  // namespace tarvek::station
