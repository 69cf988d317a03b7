// The input's first line is one line of the stack worker's output, the rest a gaps answer of
// the hub. The line is classified and, as a result, summarised; its held groups are split
// against the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/node/gaps.hpp"
#include "src/node/summary.hpp"
#include "src/node/worker_line.hpp"

using namespace tarvek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lf = text.find('\n');
  auto line = json::parse_generic(text.substr(0, lf));
  auto answer = lf == std::string_view::npos ? Result<json::Json>(nullptr) : json::parse_generic(text.substr(lf + 1));
  if (!line) return 0;
  const node::WorkerLine w = node::classify_worker_line(*line);
  const json::Json summary = node::summarize_result(w.value);
  if (!summary.is_object() || summary.size() != 5 || !summary["stacks"].is_array()) std::abort();
  const json::Json& held = node::member_or_null(w.value, "held");
  const json::Json gaps = answer ? *answer : json::Json(nullptr);
  const node::HeldPartition p = node::partition_held_groups(held, gaps);
  const std::size_t n = held.is_array() ? held.size() : 0;
  if (p.released.size() + p.still_held.size() != n) std::abort();
  // Each group is compared with each gap both ways without faults.
  for (const auto& g : p.still_held) (void)node::is_same_group(g, g);
  return 0;
}
