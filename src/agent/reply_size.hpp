// What a reply can carry on the link, and the short "failed" answer that stands for one that
// cannot be carried whole: an answer too large for the link is never silence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "tarvek-link/src/wire/records.hpp"

namespace tarvek::agent {

// The largest compact payload of a Reply to `client` that the link carries for any site (a site
// id has at most 64 characters): the MQTT packet limit less the PUBLISH header and the topic.
std::size_t reply_payload_limit(std::string_view client);

// The failed reply that answers in place of `value` (a Reply's JSON), whose compact form has
// `size` bytes, more than `limit`: the same id (empty when `value` has no text "id"), and why.
json::Json oversized_reply(const json::Json& value, std::size_t size, std::size_t limit);

// A reply as it can go to `client`: unchanged when it fits, else its oversized_reply. True when
// it was replaced.
bool fit_reply(json::Json& value, std::string_view client);
bool fit_reply(link::Reply& reply, std::string_view client);
// The same for a reply whose result's compact text is already known to be `result_bytes` long:
// the result is not written out again to measure the reply.
bool fit_reply(link::Reply& reply, std::string_view client, std::size_t result_bytes);

// The length of the compact text of reply.to_generic(), given the length of its result's.
std::size_t reply_compact_size(const link::Reply& reply, std::size_t result_bytes);

// The result of a "station.events" answer to `command`, {"events": [...], last_key: last}, with
// as many of `events` (from the first, in order) as the reply can carry; an error that says so
// when the first one cannot fit alone.
Result<json::Json> events_page_result(const link::Command& command, std::vector<link::Event> events,
                                      std::string_view last_key, std::uint64_t last);

}  // namespace tarvek::agent
