// What the roles send to the hub: events, state documents and replies, queued for the agent
// loop, which owns the link and publishes them in queue order.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "async/unbounded_queue.hpp"
#include "common/json.hpp"
#include "tarvek-link/src/wire/topic.hpp"

namespace tarvek::agent {

struct Outbound {
  // An event record, for the site's event topic.
  struct Event {
    json::Json value;
    bool operator==(const Event&) const = default;
  };
  // A state document, for the site's state topic.
  struct State {
    json::Json value;
    bool operator==(const State&) const = default;
  };
  // A reply record, for the reply topic of the client that asked.
  struct Reply {
    std::string client;
    json::Json value;
    bool operator==(const Reply&) const = default;
  };

  std::variant<Event, State, Reply> message;

  static Outbound event(json::Json value) { return {Event{std::move(value)}}; }
  static Outbound state(json::Json value) { return {State{std::move(value)}}; }
  static Outbound reply(std::string client, json::Json value) { return {Reply{std::move(client), std::move(value)}}; }

  bool operator==(const Outbound&) const = default;
};

// One queue per process: any thread of the role sends without waiting, the agent loop receives.
// A message sent after the loop has gone is dropped.
using OutboundQueue = link::UnboundedQueue<Outbound>;
using OutboundSender = OutboundQueue::Sender;
using OutboundReceiver = OutboundQueue::Receiver;

// The topic a message is published on, for the given site.
link::Topic outbound_topic(const Outbound& message, const std::string& site_id);
// The message's JSON value in compact form, as published.
std::string outbound_payload(const Outbound& message);

}  // namespace tarvek::agent
