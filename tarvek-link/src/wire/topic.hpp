// The hub's topics: "tarvek/v3/{site}/command", ".../reply/{client}", ".../state", ".../event" and
// ".../presence".
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvek::link {

enum class TopicKind { Command, Reply, State, Event, Presence };

struct Topic {
  TopicKind kind = TopicKind::Command;
  std::string site_id;
  std::string client_id;  // only for TopicKind::Reply

  static Topic command(std::string site_id) { return {TopicKind::Command, std::move(site_id), {}}; }
  static Topic reply(std::string site_id, std::string client_id) {
    return {TopicKind::Reply, std::move(site_id), std::move(client_id)};
  }
  static Topic state(std::string site_id) { return {TopicKind::State, std::move(site_id), {}}; }
  static Topic event(std::string site_id) { return {TopicKind::Event, std::move(site_id), {}}; }
  static Topic presence(std::string site_id) { return {TopicKind::Presence, std::move(site_id), {}}; }

  // The topic text with the ids put in unchanged; checks nothing.
  std::string render() const;
  // The inverse of render for topics whose ids follow the id rules; otherwise the error
  // "unknown topic {text}".
  static Result<Topic> parse(std::string_view text);

  bool operator==(const Topic&) const = default;
};

}  // namespace tarvek::link
