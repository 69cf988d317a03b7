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

namespace tarvek::agent::test {

inline json::Json J(const std::string& text) {
  auto v = json::parse_generic(text);
  if (!v) throw std::runtime_error(error_chain_text(v.error()) + " in " + text);
  return *v;
}

inline const std::string ID_A = "0b7e2c1a-5d3f-4e6a-9b8c-1d2e3f4a5b6c";
inline const std::string ID_B = "1c8f3d2b-6e4a-4f7b-8c9d-2e3f4a5b6c7d";

inline link::Command command(const std::string& id, const std::string& op, json::Json args = nullptr,
                             std::optional<std::string> client = "client-1") {
  return link::Command{id, op, std::move(args), std::move(client)};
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
  std::vector<Outbound> take() {
    std::vector<Outbound> out;
    for (;;) {
      auto p = receiver.poll();
      if (p.kind != OutboundReceiver::Poll::Kind::Item) return out;
      out.push_back(std::move(*p.item));
    }
  }
  // The replies among them, as records.
  std::vector<link::Reply> replies(const std::vector<Outbound>& queued, const std::string& client = "client-1") {
    std::vector<link::Reply> out;
    for (const auto& m : queued) {
      if (const auto* r = std::get_if<Outbound::Reply>(&m.message)) {
        EXPECT_EQ(r->client, client);
        auto reply = link::Reply::from_generic(r->value);
        if (!reply) throw std::runtime_error(error_chain_text(reply.error()));
        out.push_back(std::move(*reply));
      }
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
    for (const auto& m : queued) {
      if (const auto* e = std::get_if<Outbound::Event>(&m.message)) out.push_back(e->value.at("kind").get<std::string>());
    }
    return out;
  }
  static std::vector<json::Json> states(const std::vector<Outbound>& queued) {
    std::vector<json::Json> out;
    for (const auto& m : queued) {
      if (const auto* s = std::get_if<Outbound::State>(&m.message)) out.push_back(s->value);
    }
    return out;
  }
  // Every event in the journal file.
  std::vector<link::Event> events() {
    auto page = station::events_after(journal(), 0, 1'000'000);
    if (!page) throw std::runtime_error(error_chain_text(page.error()));
    return page->events;
  }
};

}  // namespace tarvek::agent::test
