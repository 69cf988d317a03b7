#include "src/node/stack_ops_internal.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "common/text.hpp"
#include "src/node/hub_post.hpp"
#include "src/node/jobs.hpp"
#include "src/node/node_status.hpp"
#include "tarvek-link/src/wire/ids.hpp"

// Propagates a refusal or failure of an op step.
#define OP_TRY(decl, expr)                                                         \
  auto TARVEK_CAT(op_try_, __LINE__) = (expr);                                     \
  if (!TARVEK_CAT(op_try_, __LINE__)) {                                            \
    return unexpected<OpError>(std::move(TARVEK_CAT(op_try_, __LINE__).error()));  \
  }                                                                                \
  decl = std::move(*TARVEK_CAT(op_try_, __LINE__))

namespace tarvek::node {

namespace {

// A member of the args; a value that is not an object has none.
const json::Json* member(const json::Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  // Points into args, so it is valid only as long as args lives and is not changed.
  return it == args.end() ? nullptr : &*it;
}

// A non-empty text member, else the refusal "{key} required".
OpResult<std::string> required_text(const json::Json& args, const char* key) {
  const json::Json* v = member(args, key);
  // The order matters: get_ref throws on a value of another type, so it may run only after
  // is_string.
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return refuse(std::string(key) + " required");
  return v->get<std::string>();
}

// A missing key and an explicit null look the same to the caller.
json::Json member_or_null(const json::Json& args, const char* key) {
  const json::Json* v = member(args, key);
  return v ? *v : json::Json(nullptr);
}

OpResult<json::Json> op_stop(JobRunner& runner) {
  std::optional<std::string> running = runner.running_id();
  // Only raises the flag for the running job; waiting jobs stay in the queue. The id is read once,
  // so the answer names the very job this test saw.
  if (running) runner.cancel.store(true);
  return json::Json{{"cancelled", running ? json::Json(*running) : json::Json(nullptr)}};
}

OpResult<json::Json> op_stack_run(JobRunner& runner, const link::Command& command) {
  const station::NodeConfig& config = runner.context->config;
  OP_TRY(StackRunRequest request, read_stack_run(command.args, config.site));
  auto frames = fetch_originals(config, request.site, request.project);
  if (!frames) return refuse(error_chain_text(frames.error()));
  OP_TRY(StackChoice choice, choose_stack_kind(request, *frames));
  const std::uint64_t bytes = sum_frame_bytes(*frames);

  json::Json plan_id = nullptr;
  if (request.plan.is_object()) {
    if (auto it = request.plan.find("id"); it != request.plan.end()) plan_id = *it;
  }
  Job job = new_job(command.id, choice.kind, request.site, request.project);
  job.plan = std::move(request.plan);
  return enqueue_job(runner, std::move(job),
                     json::Json{{"frames", choice.frames}, {"bytes", bytes}, {"plan", std::move(plan_id)}});
}

OpResult<json::Json> op_stack_list(JobRunner& runner, const link::Command& command) {
  std::uint64_t limit = DEFAULT_LIST_LIMIT;
  if (const json::Json* v = member(command.args, "limit")) {
    if (auto n = json::as_non_negative_integer(*v)) limit = *n;
  }
  const auto shared = load_jobs_shared(runner.context->config.data);
  const JobList& jobs = *shared;
  json::Json listed = json::Json::array();
  for (auto it = jobs.rbegin(); it != jobs.rend() && listed.size() < limit; ++it) listed.push_back(it->to_generic());
  // The status shows the same reading of jobs.json as the list.
  return json::Json{{"jobs", std::move(listed)}, {"state", build_node_status(runner, jobs)}};
}

OpResult<json::Json> op_stack_cancel(JobRunner& runner, const link::Command& command) {
  OP_TRY(std::string id, required_text(command.args, "job"));
  return cancel_queued_job(runner, id);
}

OpResult<json::Json> op_stack_compose(JobRunner& runner, const link::Command& command) {
  const json::Json& args = command.args;
  OP_TRY(std::string site, required_text(args, "site"));
  OP_TRY(std::string accumulation, required_text(args, "accumulation"));
  if (!is_portable_file_name(accumulation)) return refuse("accumulation");
  json::Json recipe = member_or_null(args, "recipe");
  std::optional<std::string> preset;
  if (const json::Json* p = member(args, "preset"); p && p->is_string()) preset = p->get<std::string>();
  if (!recipe.is_null() && preset) return refuse("recipe or preset, not both");
  if (!recipe.is_null() && !recipe.is_object()) return refuse("recipe: an object");

  Job job = new_job(command.id, "compose", site, accumulation);
  job.recipe = std::move(recipe);
  job.preset = std::move(preset);
  return enqueue_job(runner, std::move(job), json::Json::object());
}

}  // namespace

OpResult<StackRunRequest> read_stack_run(const json::Json& args, const std::string& own_site) {
  StackRunRequest request;
  OP_TRY(request.site, required_text(args, "site"));
  OP_TRY(request.project, required_text(args, "project"));
  request.plan = member_or_null(args, "plan");
  if (const json::Json* kind = member(args, "kind"); kind && kind->is_string()) request.kind = kind->get<std::string>();
  if (request.kind == "lights" && !request.plan.is_object()) {
    return refuse("lights are stacked only with a confirmed plan");
  }
  if (request.site == own_site || !link::is_valid_site_id(request.site)) {
    return refuse("site " + quoted_input(request.site) + " is not a station");
  }
  return request;
}

OpResult<StackChoice> choose_stack_kind(const StackRunRequest& request, const json::Json& frames) {
  const std::uint64_t lights = count_lights(frames);
  const std::uint64_t total = frames.is_array() ? frames.size() : 0;
  StackChoice choice;
  if (request.kind) {
    if (*request.kind == "lights") {
      choice = {"lights", lights};
    } else if (*request.kind == "masters") {
      choice = {"masters", total - lights};
    } else {
      return refuse("unknown kind " + quoted_input(*request.kind));
    }
  } else if (lights > 0) {
    choice = {"lights", lights};
  } else {
    choice = {"masters", total};
  }
  if (choice.frames == 0) {
    return refuse("project " + quoted_input(request.project) + " of " + quoted_input(request.site) + " has no " +
                  choice.kind + " uploaded");
  }
  if (choice.kind == "lights" && !request.plan.is_object()) return refuse("lights are stacked only with a confirmed plan");
  if (!request.plan.is_null() && !is_valid_plan(request.plan)) {
    return refuse("plan needs exclude and references, lists of file names");
  }
  return choice;
}

// Names must match exactly. The work runs on the caller's thread, so "stack.run" keeps that thread
// waiting for the hub's reply.
OpResult<json::Json> handle_node_command(JobRunner& runner, const link::Command& command) {
  const std::string& op = command.op;
  if (op == "stop") return op_stop(runner);
  if (op == "stack.run") return op_stack_run(runner, command);
  if (op == "stack.list") return op_stack_list(runner, command);
  if (op == "stack.cancel") return op_stack_cancel(runner, command);
  if (op == "stack.compose") return op_stack_compose(runner, command);
  return refuse("a post-processing node does not run " + quoted_input(op));
}

// A failed post returns through TRY. Status 200 without a frames array gives an empty array, so
// callers can rely on getting an array; in op_stack_run that leads to the refusal that nothing is
// uploaded.
Result<json::Json> fetch_originals(const station::NodeConfig& config, const std::string& site,
                                   const std::string& project) {
  TRY(HubReply reply, post_json(config, RAW_FETCH_PATH, json::Json{{"project", project}, {"site", site}}));
  if (reply.status == 200) {
    if (reply.answer.is_object()) {
      if (auto it = reply.answer.find("frames"); it != reply.answer.end() && it->is_array()) return *it;
    }
    return json::Json::array();
  }
  std::string said;
  if (reply.answer.is_object()) {
    if (auto it = reply.answer.find("error"); it != reply.answer.end() && it->is_string()) {
      said = quoted_input(it->get_ref<const std::string&>());
    }
  }
  // Without an error text in the answer, the part after the colon stays empty, as in "(404: )".
  return fail("the cloud did not list the originals (" + std::to_string(reply.status) + ": " + said + ")");
}

std::uint64_t count_lights(const json::Json& frames) {
  if (!frames.is_array()) return 0;
  return static_cast<std::uint64_t>(std::count_if(frames.begin(), frames.end(), [](const json::Json& f) {
    if (!f.is_object()) return false;
    auto it = f.find("type");
    // Only the exact text "LIGHT" counts. An entry with a missing or different type is not a
    // light, so op_stack_run counts it among the masters.
    return it != f.end() && it->is_string() && it->get_ref<const std::string&>() == "LIGHT";
  }));
}

std::uint64_t sum_frame_bytes(const json::Json& frames) {
  if (!frames.is_array()) return 0;
  std::uint64_t sum = 0;
  for (const auto& f : frames) {
    if (!f.is_object()) continue;
    auto it = f.find("bytes");
    // The test compares before adding: with sum = 2^64 - 10 there is room for 9, so adding 20
    // gives the maximum. Once there, the sum stays there. Entries without a usable count add
    // nothing.
    if (it == f.end()) continue;
    // A sum past 2^64 would wrap; it stops at the largest count instead.
    if (auto b = json::as_non_negative_integer(*it)) sum = *b > UINT64_MAX - sum ? UINT64_MAX : sum + *b;
  }
  return sum;
}

bool is_portable_file_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '_' || ch == '.';
  });
}

bool is_valid_plan(const json::Json& plan) {
  if (!plan.is_object()) return false;
  for (const char* key : {"exclude", "references"}) {
    auto it = plan.find(key);
    if (it == plan.end() || !it->is_array()) return false;
    for (const auto& name : *it) {
      if (!name.is_string() || !is_portable_file_name(name.get_ref<const std::string&>())) return false;
    }
  }
  return true;
}

}  // namespace tarvek::node
