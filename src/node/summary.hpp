// The short form of a stack worker's result that a job's end event carries; the whole result
// stays in jobs.json.
#pragma once

#include "common/json.hpp"

namespace tarvek::node {

// {"colours", "fetch", "masters", "stacks", "uploaded"} of a result (null for a failed job).
json::Json summarize_result(const json::Json& result);
// One summary per element of "stack"."stacks"; [] when it is not an array.
json::Json summarize_stacks(const json::Json& stacks);
// {"accumulation", "error", "filter", "frames", "nights"} of one stack.
json::Json summarize_stack(const json::Json& stack);
// The "version" of each colour result, null where there is none.
json::Json collect_colour_versions(const json::Json& colours);

// The member of an object, or null (also when the value is not an object).
const json::Json& member_or_null(const json::Json& v, const char* key);

}  // namespace tarvek::node
