// What the station and node tests share: JSON written in a test, commands and their ids, and
// the outbound queue read back and sorted by kind.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "src/agent/outbound.hpp"
#include "tarvek-link/src/wire/records.hpp"

namespace tarvek::agent {
// Readable failure messages for queued messages.
inline void PrintTo(const Outbound& o, std::ostream* os) {
  const char* kind = std::holds_alternative<Outbound::Event>(o.message)   ? "Event "
                     : std::holds_alternative<Outbound::State>(o.message) ? "State "
                                                                         : "Reply ";
  *os << kind;
  if (auto* r = std::get_if<Outbound::Reply>(&o.message)) *os << r->client << " ";
  *os << outbound_payload(o);
}
}  // namespace tarvek::agent

namespace tarvek::test {

// A JSON value written in a test. Bad text throws, which fails the test and names the text.
inline json::Json J(std::string_view text) {
  auto v = json::parse_generic(text);
  if (!v) throw std::runtime_error(error_chain_text(v.error()) + " in " + std::string(text));
  return *v;
}

// Lowercase UUIDs for commands: uuid(1) = "00000000-0000-4000-8000-000000000001".
inline std::string uuid(int n) {
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012d", n);
  return std::string("00000000-0000-4000-8000-") + tail;
}

inline link::Command command(std::string id, std::string op, std::optional<std::string> client = std::nullopt,
                             json::Json args = nullptr) {
  link::Command c;
  c.id = std::move(id);
  c.op = std::move(op);
  c.args = std::move(args);
  c.client = std::move(client);
  return c;
}

// Everything queued so far.
inline std::vector<agent::Outbound> drain(agent::OutboundReceiver& rx) {
  std::vector<agent::Outbound> out;
  for (;;) {
    auto p = rx.poll();
    if (p.kind != agent::OutboundReceiver::Poll::Kind::Item) return out;
    out.push_back(std::move(*p.item));
  }
}

// The queued messages of one kind (agent::Outbound::Event, State or Reply), in queue order.
template <class Kind>
std::vector<const Kind*> of_kind(const std::vector<agent::Outbound>& queued) {
  std::vector<const Kind*> out;
  for (const auto& m : queued) {
    if (const auto* k = std::get_if<Kind>(&m.message)) out.push_back(k);
  }
  return out;
}

// Their values, only those `keep` accepts when it is given.
template <class Kind>
std::vector<json::Json> values_of(const std::vector<agent::Outbound>& queued,
                                  const std::function<bool(const json::Json&)>& keep = {}) {
  std::vector<json::Json> out;
  for (const Kind* k : of_kind<Kind>(queued)) {
    if (!keep || keep(k->value)) out.push_back(k->value);
  }
  return out;
}

}  // namespace tarvek::test
