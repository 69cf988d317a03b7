#include "src/agent/reply_size.hpp"

#include <string>
#include <utility>

#include "tarvek-link/src/wire/mqtt.hpp"
#include "tarvek-link/src/wire/topic.hpp"

namespace tarvek::agent {

namespace {

constexpr std::size_t LONGEST_SITE_ID = 64;

std::size_t compact_size(const json::Json& value) { return json::to_compact(value).size(); }

std::string reply_of(link::Status status, const std::string& id, json::Json result) {
  link::Reply r;
  r.id = id;
  r.status = status;
  r.result = std::move(result);
  return json::to_compact(r.to_generic());
}

}  // namespace

std::size_t reply_payload_limit(std::string_view client) {
  const std::string topic = link::Topic::reply(std::string(LONGEST_SITE_ID, 's'), std::string(client)).render();
  // Fixed header byte, the longest remaining-length field, topic length, topic, property length.
  const std::size_t overhead = 1 + 4 + 2 + topic.size() + 1;
  return overhead < link::mqtt::MQTT_PACKET_LIMIT ? link::mqtt::MQTT_PACKET_LIMIT - overhead : 0;
}

json::Json oversized_reply(const json::Json& value, std::size_t size, std::size_t limit) {
  link::Reply r;
  if (value.is_object()) {
    if (const auto it = value.find("id"); it != value.end() && it->is_string()) r.id = it->get<std::string>();
  }
  r.status = link::Status::Failed;
  r.error = "reply too large for the link: " + std::to_string(size) + " bytes, at most " + std::to_string(limit) +
            " bytes fit";
  return r.to_generic();
}

bool fit_reply(json::Json& value, std::string_view client) {
  const std::size_t limit = reply_payload_limit(client);
  const std::size_t size = compact_size(value);
  if (size <= limit) return false;
  value = oversized_reply(value, size, limit);
  return true;
}

bool fit_reply(link::Reply& reply, std::string_view client) {
  json::Json value = reply.to_generic();
  if (!fit_reply(value, client)) return false;
  reply.status = link::Status::Failed;
  reply.result = nullptr;
  reply.error = value["error"].get<std::string>();
  return true;
}

std::size_t reply_compact_size(const link::Reply& reply, std::size_t result_bytes) {
  link::Reply shell;
  shell.id = reply.id;
  shell.status = reply.status;
  shell.error = reply.error;
  if (reply.result.is_null()) return compact_size(shell.to_generic());
  // A one-byte result in its place: the writer puts the result's text there unchanged.
  shell.result = 0;
  return compact_size(shell.to_generic()) - 1 + result_bytes;
}

bool fit_reply(link::Reply& reply, std::string_view client, std::size_t result_bytes) {
  const std::size_t limit = reply_payload_limit(client);
  const std::size_t size = reply_compact_size(reply, result_bytes);
  if (size <= limit) return false;
  link::Reply shell;
  shell.id = reply.id;
  const json::Json replaced = oversized_reply(shell.to_generic(), size, limit);
  reply.status = link::Status::Failed;
  reply.result = nullptr;
  reply.error = replaced["error"].get<std::string>();
  return true;
}

Result<json::Json> events_page_result(const link::Command& command, std::vector<link::Event> events,
                                      std::string_view last_key, std::uint64_t last) {
  const std::size_t limit = reply_payload_limit(command.client.value_or(""));
  json::Json result = json::Json::object();
  result["events"] = json::Json::array();
  result[std::string(last_key)] = last;
  // The reply grows by each event's compact form, and a comma between two of them.
  std::size_t size = reply_of(link::Status::Done, command.id, result).size();
  json::Json& list = result["events"];
  for (const auto& e : events) {
    json::Json item = e.to_generic();
    const std::size_t grown = size + compact_size(item) + (list.empty() ? 0 : 1);
    if (grown > limit) {
      if (!list.empty()) break;
      return fail("event " + std::to_string(e.seq) + " is too large for a reply: " + std::to_string(grown) +
                  " bytes, at most " + std::to_string(limit) + " bytes fit");
    }
    size = grown;
    list.push_back(std::move(item));
  }
  return result;
}

}  // namespace tarvek::agent
