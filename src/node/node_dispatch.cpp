#include "src/node/node_dispatch.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "async/spawn.hpp"
#include "platform/console.hpp"
#include "src/node/node_publish.hpp"
#include "src/node/stack_ops.hpp"
#include "src/agent/reply_size.hpp"
#include "tarvek-station/src/station/journal/journal.hpp"

namespace tarvek::agent {

namespace {

link::Reply failed_reply(const std::string& id, std::string error) {
  link::Reply r;
  r.id = id;
  r.status = link::Status::Failed;
  r.error = std::move(error);
  return r;
}

void report_unstored(const NodeHandle& handle, const link::Reply& reply, const Error& error) {
  node::record_node_event(*handle.context, reply.id, "ledger_write_failed", {{"error", error_chain_text(error)}});
}

// Stores the reply; a ledger that cannot be written is recorded, and the reply still goes out.
void store_reply(station::Journal& journal, const NodeHandle& handle, const link::Reply& reply) {
  if (auto stored = station::finish_command(journal, reply); !stored) report_unstored(handle, reply, stored.error());
}

// The same, with the length of the result's compact text already known.
void store_reply(station::Journal& journal, const NodeHandle& handle, const link::Reply& reply,
                 std::uint64_t result_bytes) {
  if (auto stored = station::finish_command(journal, reply, result_bytes); !stored) {
    report_unstored(handle, reply, stored.error());
  }
}

// The reply's JSON form, its result moved in rather than copied.
json::Json reply_value(link::Reply&& reply) {
  json::Json result = std::move(reply.result);
  reply.result = nullptr;
  json::Json value = reply.to_generic();
  if (!result.is_null()) value["result"] = std::move(result);
  return value;
}

}  // namespace

void start_detached_thread(std::function<void()> body) {
  async::spawn_thread("agent", "command", std::move(body)).detach();
}

void send_reply(const ReplyTarget& target, const link::Reply& reply) {
  if (!target.client) return;
  (void)target.outbound.send(Outbound::reply(*target.client, reply.to_generic()));
}

void send_reply(const ReplyTarget& target, link::Reply&& reply) {
  if (!target.client) return;
  (void)target.outbound.send(Outbound::reply(*target.client, reply_value(std::move(reply))));
}

void dispatch_command(const NodeHandle& handle, link::Command command, const CommandStarter& start) {
  ReplyTarget target{command.client, handle.outbound};
  station::Journal& journal = *handle.context->journal;
  GateDecision gate = gate_command(journal, command, NODE_GATE);
  if (gate.verdict != GateVerdict::New) {
    send_reply(target, gate.reply);
    return;
  }
  const std::string id = command.id;
  try {
    start([handle, command = std::move(command), target]() {
      // Nothing may leave a thread: it would end the process. The id stays without an answer
      // and is answered "interrupted" after the next start.
      try {
        execute_command(handle, command, target);
      } catch (const std::exception& e) {
        platform::write_stderr("agent: command " + command.id + " ended by " + e.what() + "\n");
      }
    });
  } catch (const std::system_error& e) {
    // The id is in the ledger now: it gets its answer there, so a resend is not left "running".
    link::Reply r = failed_reply(id, std::string("not started: ") + e.what());
    store_reply(journal, handle, r);
    send_reply(target, r);
  }
}

node::OpResult<json::Json> run_node_op(const NodeHandle& handle, const link::Command& command) {
  if (command.op == "station.events") {
    auto result = events_result(*handle.context->journal, command, NODE_GATE.events_last_key);
    if (!result) return node::op_failure(std::move(result.error()));
    return std::move(*result);
  }
  if (command.op == "station.state") return build_node_snapshot(handle);
  return node::handle_node_command(*handle.runner, command);
}

link::Reply reply_for(const std::string& id, node::OpResult<json::Json> outcome) {
  link::Reply r;
  r.id = id;
  if (outcome) {
    r.status = link::Status::Done;
    r.result = std::move(*outcome);
  } else {
    r.status = node::is_refusal(outcome.error()) ? link::Status::Rejected : link::Status::Failed;
    r.error = node::op_error_text(outcome.error());
  }
  return r;
}

void execute_command(const NodeHandle& handle, const link::Command& command, const ReplyTarget& target) {
  node::NodeContext& ctx = *handle.context;
  node::record_node_event(ctx, command.id, "command", {{"op", command.op}, {"args", command.args}});
  link::Reply reply = reply_for(command.id, run_node_op(handle, command));
  // The result is written out once: its length sizes the reply for the link and, for a read,
  // is what the ledger keeps, so neither writes it again (the ledger would, under its lock).
  const std::size_t result_bytes = reply.result.is_null() ? 0 : json::to_compact(reply.result).size();
  fit_reply(reply, command.client.value_or(""), result_bytes);
  station::fit_reply_for_ledger(command.op, reply);
  node::record_node_event(ctx, command.id, "reply",
                          {{"op", command.op},
                           {"status", link::status_name(reply.status)},
                           {"error", reply.error ? json::Json(*reply.error) : json::Json(nullptr)}});
  // A reply replaced above has no result left, so the length is not used for it.
  store_reply(*ctx.journal, handle, reply, result_bytes);
  send_reply(target, std::move(reply));
  publish_state(handle);
}

}  // namespace tarvek::agent
