/*
 * Works out which topic an outbound message goes to and what text it carries, by visiting its
 * variant; only a reply's topic depends on more than the site.
 */
#include "src/agent/outbound.hpp"

namespace tarvek::agent {

link::Topic outbound_topic(const Outbound& message, const std::string& site_id) {
  return std::visit(
      [&](const auto& m) -> link::Topic {
        using M = std::decay_t<decltype(m)>;
        // The last branch is reached by Reply alone, the one alternative with a client.
        if constexpr (std::is_same_v<M, Outbound::Event>) return link::Topic::event(site_id);
        else if constexpr (std::is_same_v<M, Outbound::State>) return link::Topic::state(site_id);
        else return link::Topic::reply(site_id, m.client);
      },
      message.message);
}

std::string outbound_payload(const Outbound& message) {
  return std::visit([](const auto& m) { return json::to_compact(m.value); }, message.message);
}

}  // namespace tarvek::agent
