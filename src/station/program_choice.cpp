#include "src/station/program_choice.hpp"

#include <array>
#include <map>
#include <mutex>
#include <utility>
#include <system_error>
#include <vector>

#include "platform/json_file.hpp"
#include "common/text.hpp"
#include "platform/file_handle.hpp"
#include "platform/fs.hpp"

namespace tarvek::station {

namespace {

// The order must follow SwitchPhase: switch_phase_name indexes this array with the enum value, and
// the Reader below casts the index of a found name back, so "rolled_back" at index 2 becomes
// RolledBack.
constexpr std::array<std::string_view, 4> PHASE_NAMES = {"pending", "confirmed", "rolled_back", "reported"};

json::Json error_or_null(const Result<void>& r) {
  return r ? json::Json(nullptr) : json::Json(error_chain_text(r.error()));
}

// The temporary file of a copy: beside the target, so the rename stays on one file system.
std::filesystem::path copy_temp_path(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp += ".restoring";
  return tmp;
}

Result<void> copy_to(const std::filesystem::path& source, const std::filesystem::path& tmp) {
  TRY(platform::FileHandle in, platform::FileHandle::open_read(source));
  TRY(platform::FileHandle out, platform::FileHandle::create_truncate(tmp));
  std::vector<char> buf(65536);
  for (;;) {
    TRY(std::size_t n, in.read(buf.data(), buf.size()));
    if (n == 0) break;
    std::size_t done = 0;
    // One write may take fewer bytes than offered, so the loop goes on from `done`: with 65536
    // read and 40000 taken, the next write offers the remaining 25536. A write of 0 bytes ends the
    // copy as a failure, since repeating it could go on for ever.
    while (done < n) {
      TRY(std::size_t w, out.write_some(buf.data() + done, n - done));
      if (w == 0) return fail("write made no progress");
      done += w;
    }
  }
  // Flushed before copy_over renames the file; otherwise a power loss could leave the target's
  // name on incomplete data.
  TRY_VOID(out.sync());
  return {};
}

}  // namespace

json::Json ProgramChoice::to_json() const { return json::Json{{"program", path_text(program)}}; }

std::string_view switch_phase_name(SwitchPhase p) { return PHASE_NAMES[static_cast<std::size_t>(p)]; }

json::OrderedJson State::to_record() const {
  json::OrderedJson o = json::OrderedJson::object();
  o["id"] = id;
  o["previous"] = path_text(previous);
  o["next"] = path_text(next);
  o["sha256"] = sha256;
  o["config"] = path_text(config);
  o["deadline_unix"] = deadline_unix;
  o["phase"] = switch_phase_name(phase);
  if (restore) o["restore"] = path_text(*restore);
  if (what) o["what"] = *what;
  return o;
}

std::filesystem::path read_worker_choice(const std::filesystem::path& station_dir,
                                         const std::filesystem::path& default_program) {
  auto value = read_json_file<json::Json>(station_dir / WORKER_CHOICE_FILE);
  if (value && value->is_object()) {
    auto it = value->find("program");
    if (it != value->end() && it->is_string()) return std::filesystem::path(it->get<std::string>());
  }
  return default_program;
}

Result<void> write_worker_choice(const std::filesystem::path& station_dir, const std::filesystem::path& program) {
  return write_json_atomic(station_dir / WORKER_CHOICE_FILE, ProgramChoice{program}.to_json());
}

std::optional<std::filesystem::path> read_files_choice(const std::filesystem::path& station_dir) {
  auto value = read_json_file<json::Json>(station_dir / FILES_CHOICE_FILE);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("program");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  std::filesystem::path program(it->get<std::string>());
  std::error_code ec;
  auto st = std::filesystem::status(program, ec);
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) return std::nullopt;
  return program;
}

Result<void> copy_over(const std::filesystem::path& source, const std::filesystem::path& target) {
  const std::filesystem::path tmp = copy_temp_path(target);
  Result<void> done = copy_to(source, tmp);
  if (done) done = platform::replace_file(tmp, target);
  if (!done) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return done;
  }
  std::filesystem::path parent = target.parent_path();
  platform::sync_dir_after_change(parent.empty() ? std::filesystem::path(".") : parent);
  return {};
}

namespace {

// What this process has already said about the rollback of a switch still pending, by its
// upgrade.json and id: a rollback that keeps failing is reported once, and the run of the
// program switched to is ended once.
struct RollbackMemo {
  bool reported = false;
  bool previous_chosen = false;
};

std::mutex memo_mutex;
std::map<std::pair<std::filesystem::path, std::string>, RollbackMemo> rollback_memos;

}  // namespace

SwitchCheck check_switch_deadline(const std::filesystem::path& station_dir, double now_unix) {
  const std::filesystem::path upgrade = station_dir / UPGRADE_FILE;
  auto read = read_json_file<State>(upgrade);
  if (!read) return {};
  State state = std::move(*read);
  if (state.phase != SwitchPhase::Pending) return {};
  if (!(now_unix > state.deadline_unix)) return {};
  if (state.what && *state.what == "agent") return {};

  json::Json config_restored = nullptr;
  if (state.restore) config_restored = copy_over(*state.restore, state.config).has_value();
  Result<void> choice = write_worker_choice(station_dir, state.previous);
  // Marked rolled back only once the station is back where it was before the switch; until then
  // the record stays pending and the next check tries again.
  const bool restored = config_restored != false && choice.has_value();
  Result<void> marked{};
  if (restored) {
    state.phase = SwitchPhase::RolledBack;
    marked = write_json_atomic(upgrade, state.to_record());
  }
  const bool complete = restored && marked.has_value();

  SwitchCheck out;
  bool first_report = false;
  {
    std::lock_guard lock(memo_mutex);
    auto key = std::pair{upgrade, state.id};
    RollbackMemo& memo = rollback_memos[key];
    first_report = !memo.reported;
    memo.reported = true;
    out.previous_chosen = choice.has_value() && !memo.previous_chosen;
    memo.previous_chosen = memo.previous_chosen || choice.has_value();
    if (complete) rollback_memos.erase(key);
  }
  if (!complete && !first_report) return out;

  json::Json detail = json::Json::object();
  detail["config_restored"] = config_restored;
  detail["errors"] = json::Json::array({error_or_null(choice), restored ? error_or_null(marked) : nullptr});
  detail["failed"] = path_text(state.next);
  detail["id"] = state.id;
  detail["program"] = path_text(state.previous);
  out.event = PendingEvent{complete ? "switch_rolled_back_by_agent" : "switch_rollback_failed", std::move(detail)};
  return out;
}

}  // namespace tarvek::station

namespace tarvek::json {

Result<station::SwitchPhase> Reader<station::SwitchPhase>::read(const Ctx& c, const Node& n) {
  static const std::vector<std::string_view> names(station::PHASE_NAMES.begin(), station::PHASE_NAMES.end());
  TRY(std::size_t k, read_variant_name(c, n, "SwitchPhase", names));
  return static_cast<station::SwitchPhase>(k);
}

}  // namespace tarvek::json
