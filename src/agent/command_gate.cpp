#include "src/agent/command_gate.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "src/agent/reply_size.hpp"
#include "tarvek-link/src/wire/ids.hpp"

namespace tarvek::agent {

namespace {

link::Reply gate_reply(const std::string& id, link::Status status, json::Json result,
                       std::optional<std::string> error) {
  link::Reply r;
  r.id = id;
  r.status = status;
  r.result = std::move(result);
  r.error = std::move(error);
  return r;
}

}  // namespace

bool is_valid_op(std::string_view op) {
  if (op.empty() || op.size() > 64) return false;
  return std::all_of(op.begin(), op.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '.' || c == '_'; });
}

std::optional<std::string> command_refusal(const link::Command& command) {
  if (!link::is_canonical_uuid(command.id)) return "command id must be a lowercase UUID";
  if (!is_valid_op(command.op)) return "invalid op";
  return std::nullopt;
}

EventsPage events_page(const json::Json& args) {
  EventsPage page;
  if (!args.is_object()) return page;
  if (auto it = args.find("after"); it != args.end()) {
    if (auto n = json::as_non_negative_integer(*it)) page.after = *n;
  }
  if (auto it = args.find("limit"); it != args.end()) {
    if (auto n = json::as_non_negative_integer(*it)) page.limit = std::clamp<std::uint64_t>(*n, 1, MAX_EVENTS_LIMIT);
  }
  return page;
}

Result<json::Json> events_result(station::Journal& journal, const link::Command& command,
                                 std::string_view last_key) {
  const EventsPage page = events_page(command.args);
  auto found = station::events_after(journal, page.after, static_cast<std::size_t>(page.limit));
  if (!found) return fail(std::move(found.error()));
  // A page the link cannot carry whole is cut short; the hub asks again after its last event.
  return events_page_result(command, std::move(found->events), last_key, found->last);
}

link::Reply events_reply(station::Journal& journal, const link::Command& command, std::string_view last_key) {
  auto result = events_result(journal, command, last_key);
  if (!result) return gate_reply(command.id, link::Status::Failed, nullptr, error_chain_text(result.error()));
  return gate_reply(command.id, link::Status::Done, std::move(*result), std::nullopt);
}

std::optional<GateDecision> check_command(station::Journal& journal, const link::Command& command,
                                          const GateRules& rules) {
  if (auto refusal = command_refusal(command)) {
    return GateDecision{GateVerdict::Refused,
                        gate_reply(command.id, link::Status::Rejected, nullptr, std::move(*refusal))};
  }
  if (rules.events_at_gate && command.op == "station.events") {
    return GateDecision{GateVerdict::Events, events_reply(journal, command, rules.events_last_key)};
  }
  return std::nullopt;
}

GateDecision enter_ledger(station::Journal& journal, const link::Command& command) {
  auto begun = station::begin_command(journal, command);
  if (!begun) {
    return GateDecision{GateVerdict::NotStarted, gate_reply(command.id, link::Status::Failed, nullptr,
                                                            "not started: " + error_chain_text(begun.error()))};
  }
  if (*begun) {
    // A known id is never run twice: its answer is given again.
    return GateDecision{GateVerdict::Known, std::move(**begun)};
  }
  return GateDecision{};
}

GateDecision gate_command(station::Journal& journal, const link::Command& command, const GateRules& rules) {
  if (auto decided = check_command(journal, command, rules)) return std::move(*decided);
  return enter_ledger(journal, command);
}

}  // namespace tarvek::agent
