// Every hub command that reaches the node passes through here. The link loop hands it over on
// its own thread; the checks and the ledger look-up happen at once, the op itself runs on a
// thread of its own, which journals the command, stores the reply, sends it to whoever asked and
// publishes the node's state.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "src/agent/command_gate.hpp"
#include "src/agent/outbound.hpp"
#include "src/node/node_role.hpp"
#include "src/node/refusal.hpp"
#include "tarvek-link/src/wire/records.hpp"

namespace tarvek::agent {

// Where a command's reply goes: the requester's client id (none: nobody waits for it).
struct ReplyTarget {
  std::optional<std::string> client;
  OutboundSender outbound;
};

// Runs a command's body on a new thread that nobody joins. Throws std::system_error when no
// thread can be started.
using CommandStarter = std::function<void(std::function<void()> body)>;
void start_detached_thread(std::function<void()> body);

// Checks the id and the op, asks the ledger, and either answers at once or starts the op's
// thread. Never waits for an op.
void dispatch_command(const NodeHandle& handle, link::Command command,
                      const CommandStarter& start = start_detached_thread);

// The body of a command thread: "command" event, the op, "reply" event, the stored reply, the
// reply sent, the state published.
void execute_command(const NodeHandle& handle, const link::Command& command, const ReplyTarget& target);

// Queues the reply for the hub when the target has a client; otherwise drops it.
void send_reply(const ReplyTarget& target, const link::Reply& reply);
void send_reply(const ReplyTarget& target, link::Reply&& reply);

// ---- The steps, for the tests and the benchmark ----

// Runs one op: the two read ops here, every other through the node's op handler.
node::OpResult<json::Json> run_node_op(const NodeHandle& handle, const link::Command& command);

// The reply to an op's outcome.
link::Reply reply_for(const std::string& id, node::OpResult<json::Json> outcome);

}  // namespace tarvek::agent
