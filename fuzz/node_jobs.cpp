// Reads the input as jobs.json: a list that reads must be written back in a form that reads as
// the same list, and the queue's list functions must hold on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json_file.hpp"
#include "src/node/jobs.hpp"

using namespace tarvek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto jobs = parse_json_document<node::JobList>(text);
  if (!jobs) return 0;
  const std::string written = node::job_list_text(*jobs);
  if (written != node::job_list_text_via_records(*jobs)) std::abort();
  auto again = parse_json_document<node::JobList>(written);
  if (!again || again->size() != jobs->size()) std::abort();
  if (node::job_list_text(*again) != written) std::abort();
  std::size_t active = 0;
  for (const auto& j : *jobs) active += j.active() ? 1 : 0;
  if (node::active_job_entries(*jobs).size() != active) std::abort();
  node::prune_to_limit(*jobs);
  std::size_t ended = 0, active_after = 0;
  for (const auto& j : *jobs) (j.active() ? active_after : ended) += 1;
  if (ended > node::ENDED_JOBS_KEPT || active_after != active) std::abort();
  return 0;
}
