/*
 * Builds the short form by picking members through member_or_null, which turns a missing key or a
 * parent that is no object into null. A partial or failed result therefore gives the same set of
 * keys instead of an error. summarize_result steps from the result into its "stack" and hands the
 * arrays there to the helpers for single elements.
 */
#include "src/node/summary.hpp"

namespace tarvek::node {

const json::Json& member_or_null(const json::Json& v, const char* key) {
  // Static because a reference is returned: the null must outlive the call, so that lookups can be
  // chained on it.
  static const json::Json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

namespace {

// An empty array gives 0 and a value that is no array gives null, so the two stay apart.
json::Json length_or_null(const json::Json& v) {
  return v.is_array() ? json::Json(static_cast<std::uint64_t>(v.size())) : json::Json(nullptr);
}

}  // namespace

json::Json summarize_stack(const json::Json& stack) {
  return json::Json{{"accumulation", member_or_null(stack, "accumulation")},
                    {"error", member_or_null(stack, "error")},
                    {"filter", member_or_null(stack, "filter")},
                    {"frames", member_or_null(stack, "frames")},
                    {"nights", length_or_null(member_or_null(stack, "nights"))}};
}

json::Json summarize_stacks(const json::Json& stacks) {
  json::Json out = json::Json::array();
  if (!stacks.is_array()) return out;
  for (const auto& s : stacks) out.push_back(summarize_stack(s));
  return out;
}

json::Json collect_colour_versions(const json::Json& colours) {
  json::Json out = json::Json::array();
  if (!colours.is_array()) return out;
  for (const auto& c : colours) out.push_back(member_or_null(c, "version"));
  return out;
}

json::Json summarize_result(const json::Json& result) {
  const json::Json& stack = member_or_null(result, "stack");
  const json::Json& colours = member_or_null(stack, "colours");
  // When they are no arrays, "colours" becomes null but "stacks" becomes [].
  return json::Json{{"fetch", member_or_null(result, "fetch")},
                    {"stacks", summarize_stacks(member_or_null(stack, "stacks"))},
                    {"masters", length_or_null(member_or_null(stack, "masters"))},
                    {"colours", colours.is_array() ? collect_colour_versions(colours) : json::Json(nullptr)},
                    {"uploaded", member_or_null(result, "uploaded")}};
}

}  // namespace tarvek::node
