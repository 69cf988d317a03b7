#include "src/node/stack_ops.hpp"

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
  return it == args.end() ? nullptr : &*it;
}

// A non-empty text member, else the refusal "{key} required".
OpResult<std::string> required_text(const json::Json& args, const char* key) {
  const json::Json* v = member(args, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return refuse(std::string(key) + " required");
  return v->get<std::string>();
}

json::Json member_or_null(const json::Json& args, const char* key) {
  const json::Json* v = member(args, key);
  return v ? *v : json::Json(nullptr);
}

OpResult<json::Json> op_stop(JobRunner& runner) {
  std::optional<std::string> running = runner.running_id();
  if (running) runner.cancel.store(true);
  return json::Json{{"cancelled", running ? json::Json(*running) : json::Json(nullptr)}};
}

OpResult<json::Json> op_stack_run(JobRunner& runner, const link::Command& command) {
  const station::NodeConfig& config = runner.context->config;
  const json::Json& args = command.args;
  OP_TRY(std::string site, required_text(args, "site"));
  OP_TRY(std::string project, required_text(args, "project"));
  json::Json plan = member_or_null(args, "plan");
  const json::Json* kind_arg = member(args, "kind");
  const bool kind_given = kind_arg && kind_arg->is_string();
  const std::string asked_kind = kind_given ? kind_arg->get<std::string>() : std::string();

  // Checks that need no request come first, so a request that cannot be run makes none.
  if (kind_given && asked_kind == "lights" && !plan.is_object()) {
    return refuse("lights are stacked only with a confirmed plan");
  }
  if (site == config.site || !link::is_valid_site_id(site)) {
    return refuse("site " + quoted_input(site) + " is not a station");
  }
  auto frames = fetch_originals(config, site, project);
  if (!frames) return refuse(error_chain_text(frames.error()));

  const std::uint64_t lights = count_lights(*frames);
  const std::uint64_t total = frames->size();
  std::string kind;
  std::uint64_t n = 0;
  if (kind_given) {
    if (asked_kind == "lights") {
      kind = "lights";
      n = lights;
    } else if (asked_kind == "masters") {
      kind = "masters";
      n = total - lights;
    } else {
      return refuse("unknown kind " + quoted_input(asked_kind));
    }
  } else if (lights > 0) {
    kind = "lights";
    n = lights;
  } else {
    kind = "masters";
    n = total;
  }
  if (n == 0) {
    return refuse("project " + quoted_input(project) + " of " + quoted_input(site) + " has no " + kind + " uploaded");
  }
  const std::uint64_t bytes = sum_frame_bytes(*frames);
  if (kind == "lights" && !plan.is_object()) return refuse("lights are stacked only with a confirmed plan");
  if (!plan.is_null() && !is_valid_plan(plan)) {
    return refuse("plan needs exclude and references, lists of file names");
  }

  json::Json plan_id = nullptr;
  if (plan.is_object()) {
    if (auto it = plan.find("id"); it != plan.end()) plan_id = *it;
  }
  Job job = new_job(command.id, kind, site, project);
  job.plan = std::move(plan);
  return enqueue_job(runner, std::move(job), json::Json{{"frames", n}, {"bytes", bytes}, {"plan", std::move(plan_id)}});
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

OpResult<json::Json> handle_node_command(JobRunner& runner, const link::Command& command) {
  const std::string& op = command.op;
  if (op == "stop") return op_stop(runner);
  if (op == "stack.run") return op_stack_run(runner, command);
  if (op == "stack.list") return op_stack_list(runner, command);
  if (op == "stack.cancel") return op_stack_cancel(runner, command);
  if (op == "stack.compose") return op_stack_compose(runner, command);
  return refuse("a post-processing node does not run " + quoted_input(op));
}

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
  return fail("the cloud did not list the originals (" + std::to_string(reply.status) + ": " + said + ")");
}

std::uint64_t count_lights(const json::Json& frames) {
  if (!frames.is_array()) return 0;
  return static_cast<std::uint64_t>(std::count_if(frames.begin(), frames.end(), [](const json::Json& f) {
    if (!f.is_object()) return false;
    auto it = f.find("type");
    return it != f.end() && it->is_string() && it->get_ref<const std::string&>() == "LIGHT";
  }));
}

std::uint64_t sum_frame_bytes(const json::Json& frames) {
  if (!frames.is_array()) return 0;
  std::uint64_t sum = 0;
  for (const auto& f : frames) {
    if (!f.is_object()) continue;
    auto it = f.find("bytes");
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
