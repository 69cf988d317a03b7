// A node role on a temporary data folder, without threads: its journal forwards every event to
// the Outbound queue, as the role's does, and the test takes what was queued.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/node/node_dispatch.hpp"
#include "src/node/node_role.hpp"
#include "src/node/node_publish.hpp"
#include "src/node/jobs.hpp"
#include "src/node/node_context.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/roles.hpp"

namespace tarvek::agent::test {

using tarvek::test::J;

inline const std::string ID_A = "0b7e2c1a-5d3f-4e6a-9b8c-1d2e3f4a5b6c";
inline const std::string ID_B = "1c8f3d2b-6e4a-4f7b-8c9d-2e3f4a5b6c7d";

// The node's commands in these tests carry their arguments first and come from "client-1".
inline link::Command command(const std::string& id, const std::string& op, json::Json args = nullptr,
                             std::optional<std::string> client = "client-1") {
  return tarvek::test::command(id, op, std::move(client), std::move(args));
}

// Runs a command's body at once, on the caller's thread.
inline void run_inline(std::function<void()> body) { body(); }

struct RoleFixture {
  tarvek::test::TempDir dir;
  OutboundReceiver receiver;
  NodeHandle handle;

  RoleFixture() {
    auto [sender, rx] = OutboundQueue::make();
    receiver = std::move(rx);
    auto context = std::make_shared<node::NodeContext>();
    context->config.host = "localhost:1";
    context->config.site = "node-1";
    context->config.role = "node";
    context->config.data = (dir / "data").string();
    context->config_path = dir / "node.json";
    context->volumes_folder = dir / "Volumes";
    auto journal = station::open_journal(node::node_folder(context->config.data), forward_event(sender));
    if (!journal) throw std::runtime_error(error_chain_text(journal.error()));
    context->journal = std::make_shared<station::Journal>(std::move(*journal));
    handle.runner = std::make_shared<node::JobRunner>(context);
    handle.context = std::move(context);
    handle.outbound = std::move(sender);
  }

  node::NodeContext& context() { return *handle.context; }
  station::Journal& journal() { return *handle.context->journal; }
  std::filesystem::path data() const { return handle.context->config.data; }

  void dispatch(link::Command c, const CommandStarter& start = run_inline) { dispatch_command(handle, std::move(c), start); }

  // Everything queued since the last call.
  std::vector<Outbound> take() { return tarvek::test::drain(receiver); }
  // The replies among them, as records.
  std::vector<link::Reply> replies(const std::vector<Outbound>& queued, const std::string& client = "client-1") {
    std::vector<link::Reply> out;
    for (const auto* r : tarvek::test::of_kind<Outbound::Reply>(queued)) {
      EXPECT_EQ(r->client, client);
      auto reply = link::Reply::from_generic(r->value);
      if (!reply) throw std::runtime_error(error_chain_text(reply.error()));
      out.push_back(std::move(*reply));
    }
    return out;
  }
  link::Reply only_reply(link::Command c) {
    take();
    dispatch(std::move(c));
    auto r = replies(take());
    if (r.size() != 1) throw std::runtime_error("expected one reply, got " + std::to_string(r.size()));
    return r[0];
  }
  // The kinds of the events forwarded among them.
  static std::vector<std::string> event_kinds(const std::vector<Outbound>& queued) {
    std::vector<std::string> out;
    for (const auto& e : tarvek::test::values_of<Outbound::Event>(queued))
      out.push_back(e.at("kind").get<std::string>());
    return out;
  }
  static std::vector<json::Json> states(const std::vector<Outbound>& queued) {
    return tarvek::test::values_of<Outbound::State>(queued);
  }
  // Every event in the journal file.
  std::vector<link::Event> events() {
    auto page = station::events_after(journal(), 0, 1'000'000);
    if (!page) throw std::runtime_error(error_chain_text(page.error()));
    return page->events;
  }
};

}  // namespace tarvek::agent::test
