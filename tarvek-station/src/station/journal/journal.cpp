#include "tarvek-station/src/station/journal/journal.hpp"
#include "tarvek-station/src/station/journal/journal_internal.hpp"

#include <chrono>
#include <mutex>
#include <system_error>

#include "common/text.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"

namespace tarvek::station {

namespace detail {

struct JournalState {
  std::filesystem::path events_path;
  EventListener listener;
  UnixClock clock;
  std::mutex mu;
  // Guarded by mu:
  JournalFile events;
  JournalFile ledger;
  std::vector<IndexEntry> index;
  CommandMap commands;
  OpMap ops;
  // The last number given out. It moves on even when writing the event fails, so the file can have
  // gaps.
  std::uint64_t seq = 0;
};

// Gives the free functions here a way to the journal's state. A moved-from Journal has a null
// state_ and must not be passed in.
struct JournalAccess {
  static JournalState& state(Journal& j) { return *j.state_; }
};

}  // namespace detail

namespace {
detail::JournalState& state_of(Journal& j) { return detail::JournalAccess::state(j); }
}  // namespace

Journal::Journal(std::unique_ptr<detail::JournalState> s) : state_(std::move(s)) {}
Journal::Journal(Journal&&) noexcept = default;
Journal& Journal::operator=(Journal&&) noexcept = default;
// Defaulted here because the unique_ptr needs the complete JournalState to delete it.
Journal::~Journal() = default;

namespace {

constexpr std::uint64_t INDEX_STEP = 128;

}  // namespace

// Adds an entry when seq enters a new block of 128: 127 adds none, 128 does, 129 to 255 do not,
// 256 does. The offset passed in must be the byte just past that event's line, since readers
// resume there.
void apply_index_rule(std::vector<IndexEntry>& index, std::uint64_t seq, std::uint64_t offset) {
  const std::uint64_t last = index.empty() ? 0 : index.back().seq;
  if (seq / INDEX_STEP > last / INDEX_STEP) index.push_back({seq, offset});
}

// Relies on entries in ascending seq order. With entries for 128 and 256 and after = 200, the
// search ends at lo = 1 and returns the offset stored for 128, so reading starts at the line that
// follows it. Without a fitting entry it starts at 0.
std::uint64_t index_start_offset(const std::vector<IndexEntry>& index, std::uint64_t after) {
  // The last entry whose seq <= after.
  std::size_t lo = 0, hi = index.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (index[mid].seq <= after) lo = mid + 1;
    else hi = mid;
  }
  return lo == 0 ? 0 : index[lo - 1].offset;
}

std::optional<link::Event> parse_event_line(std::string_view line) {
  json::Node root = json::parse_located(line);
  if (root.kind != json::Node::Kind::Object || root.broken) return std::nullopt;
  json::Ctx c{line, true};
  auto ev = json::read_record<link::Event>(c, root);
  if (!ev) return std::nullopt;
  // Text after a complete object also disqualifies the line, such as two records run together.
  if (json::trailing_error(line, root)) return std::nullopt;
  return std::move(*ev);
}

std::string event_line(const link::Event& event) {
  std::string line = event.to_record_text();
  line += '\n';
  return line;
}

namespace {

// The folders that create_directories is about to make, outermost first.
std::vector<std::filesystem::path> missing_folders(const std::filesystem::path& folder) {
  // Has to run before the folders are created, or nothing would be missing. If /data exists,
  // /data/a/b gives /data/a and then /data/a/b.
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::path p = folder; !p.empty() && !std::filesystem::exists(p, ec);
       p = p.parent_path()) {
    out.insert(out.begin(), p);
    // A root is its own parent, so without this the loop could run forever.
    if (p == p.parent_path()) break;
  }
  return out;
}

// Scans events.jsonl from the start, rebuilding the counter and the index, and repairs an
// unfinished last line.
Result<void> load_events(detail::JournalState& s) {
  TRY_VOID(s.events.handle.seek(0));
  LineReader reader(s.events.handle);
  std::string line;
  bool has_lf = false;
  std::uint64_t max_seq = 0;
  std::string_view repair;
  for (;;) {
    TRY(bool got, reader.next(line, has_lf));
    if (!got) break;
    auto ev = parse_event_line(line);
    if (ev) {
      // Lines that do not parse are passed over. Taking the maximum keeps the counter from falling
      // if a lower number follows, so new events do not reuse one.
      max_seq = std::max(max_seq, ev->seq);
      apply_index_rule(s.index, max_seq, reader.consumed());
    }
    if (!has_lf) {
      // A last line that parses lacks just its newline; one that does not is closed off with
      // TORN_MARKER. Without this, the next event would be appended to the same line.
      repair = ev ? std::string_view("\n") : TORN_MARKER;
      break;
    }
  }
  if (!repair.empty()) TRY_VOID(write_whole(s.events.handle, repair));
  s.events.length = reader.consumed() + repair.size();
  s.events.state = JournalFile::State::Clean;
  s.seq = max_seq;
  return {};
}

// Holds the result of compaction until the Journal exists and can record it as an event.
struct CompactionOutcome {
  enum class Kind { None, Compacted, Failed } kind = Kind::None;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  std::string error;
};

}  // namespace

Result<Journal> open_journal(const std::filesystem::path& folder, EventListener listener, UnixClock clock) {
  auto s = std::make_unique<detail::JournalState>();
  s->listener = std::move(listener);
  s->clock = clock ? std::move(clock) : UnixClock(unix_seconds_now);

  const auto created = missing_folders(folder);
  {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(platform::os_error(ec.value()).context("create " + path_text(folder)));
  }
  // A folder just made must not vanish from its parent in a power cut.
  for (const auto& dir : created) platform::sync_dir_after_change(dir.parent_path());

  s->events_path = folder / "events.jsonl";
  const std::filesystem::path ledger_path = folder / "commands.jsonl";

  TRY(s->events.handle, with_context(platform::FileHandle::open_append(s->events_path), "open " + path_text(s->events_path)));
  TRY_VOID(load_events(*s));

  TRY(LedgerLoad load, load_ledger(ledger_path, s->ledger, s->commands, s->ops));

  CompactionOutcome outcome;
  if (compaction_due(load, s->commands.size())) {
    s->ledger.handle.close();
    auto compacted = compact_ledger(ledger_path, s->commands, s->ops);
    if (compacted) {
      outcome = {CompactionOutcome::Kind::Compacted, load.size, *compacted, {}};
    } else {
      outcome = {CompactionOutcome::Kind::Failed, load.size, 0, error_chain_text(compacted.error())};
    }
    TRY(s->ledger, open_ledger_file(ledger_path));
  }
  // Files just created must not vanish with their folder entries in a power cut. Flushed at
  // every open, so that an open which failed after creating them leaves nothing unflushed.
  platform::sync_dir_after_change(folder);

  const std::vector<std::string> unanswered = unanswered_command_ids(s->commands);

  Journal journal(std::move(s));
  if (outcome.kind == CompactionOutcome::Kind::Compacted) {
    json::Json detail = json::Json::object();
    detail["after"] = outcome.after;
    detail["before"] = outcome.before;
    {
      std::lock_guard lock(state_of(journal).mu);
      detail["ids"] = static_cast<std::uint64_t>(state_of(journal).commands.size());
    }
    record_event(journal, std::nullopt, "ledger_compacted", std::move(detail));
  } else if (outcome.kind == CompactionOutcome::Kind::Failed) {
    json::Json detail = json::Json::object();
    detail["bytes"] = outcome.before;
    detail["error"] = outcome.error;
    record_event(journal, std::nullopt, "ledger_compaction_failed", std::move(detail));
  }
  for (const auto& id : unanswered) {
    link::Reply reply;
    reply.id = id;
    reply.status = link::Status::Interrupted;
    reply.error = std::string(INTERRUPTED_TEXT);
    TRY_VOID(finish_command(journal, reply));
    record_event(journal, id, "interrupted", json::Json::object());
  }
  return journal;
}

json::Json unstorable_detail(int depth) {
  json::Json detail = json::Json::object();
  detail["depth"] = depth;
  detail["omitted"] = std::string(DEEP_DETAIL_TEXT);
  return detail;
}

link::Event record_event(Journal& journal, std::optional<std::string> id, std::string kind, json::Json detail) {
  auto& s = state_of(journal);
  link::Event ev;
  ev.id = std::move(id);
  ev.kind = std::move(kind);
  // A line the reader cannot take would be skipped as damage at every later read and open (its
  // seq counted again after a restart): the event is kept, and sent, without its detail.
  const int depth = json::json_depth(detail);
  if (depth > EVENT_DETAIL_DEPTH) {
    json::release(detail);
    ev.detail = unstorable_detail(depth);
  } else {
    ev.detail = std::move(detail);
  }
  {
    std::lock_guard lock(s.mu);
    ev.seq = ++s.seq;
    ev.t = s.clock();
    if (depth > EVENT_DETAIL_DEPTH) {
      platform::write_stderr("event log: the detail of event " + std::to_string(ev.seq) + " (" +
                             quoted_input(ev.kind) + ") nests " + std::to_string(depth) + " levels, at most " +
                             std::to_string(EVENT_DETAIL_DEPTH) + " fit; it is not kept\n");
    }
    auto written = append_line(s.events, event_line(ev));
    if (written) {
      apply_index_rule(s.index, ev.seq, s.events.length);
    } else {
      platform::write_stderr("event log write failed: " + error_chain_text(written.error()) + "\n");
    }
  }
  if (s.listener) s.listener(ev);
  return ev;
}

Result<EventsAfter> events_after(Journal& journal, std::uint64_t after, std::size_t limit) {
  auto& s = state_of(journal);
  EventsAfter out;
  std::uint64_t start = 0;
  {
    // The start offset and the last number are taken together; the file is then read without the
    // lock, so writers are not held up. Events added later are left for the next call.
    std::lock_guard lock(s.mu);
    start = index_start_offset(s.index, after);
    out.last = s.seq;
  }
  if (limit == 0 || after >= out.last) return out;

  TRY(platform::FileHandle file, platform::FileHandle::open_read(s.events_path));
  TRY_VOID(file.seek(start));
  LineReader reader(file);
  std::string line;
  bool has_lf = false;
  for (;;) {
    TRY(bool got, reader.next(line, has_lf));
    if (!got) break;
    auto ev = parse_event_line(line);
    // The index leads only near the place, so earlier events are skipped here. With after = 200,
    // last = 300, limit = 50 and no gaps, the result is 201 to 250.
    if (ev && ev->seq > after) {
      if (ev->seq > out.last) break;
      const std::uint64_t seq = ev->seq;
      out.events.push_back(std::move(*ev));
      if (seq >= out.last || out.events.size() >= limit) break;
    }
    // A line without its newline may still be in the middle of being written, so reading stops
    // there.
    if (!has_lf) break;
  }
  return out;
}

std::uint64_t last_seq(Journal& journal) {
  auto& s = state_of(journal);
  std::lock_guard lock(s.mu);
  return s.seq;
}

std::vector<IndexEntry> event_index(Journal& journal) {
  auto& s = state_of(journal);
  std::lock_guard lock(s.mu);
  return s.index;
}

Result<std::optional<link::Reply>> begin_command(Journal& journal, const link::Command& command) {
  auto& s = state_of(journal);
  std::lock_guard lock(s.mu);
  if (auto known = s.commands.find(command.id)) {
    if (auto reply = stored_reply(*known, command.id)) return std::optional<link::Reply>(std::move(*reply));
    link::Reply running;
    running.id = command.id;
    running.status = link::Status::Running;
    return std::optional<link::Reply>(std::move(running));
  }
  Ledger start;
  start.id = command.id;
  start.op = command.op;
  start.started = s.clock();
  TRY_VOID(write_ledger_record(s.ledger, start));
  s.commands.assign(command.id, PendingReply{});
  s.ops.insert_or_assign(command.id, command.op);
  return std::optional<link::Reply>{};
}

namespace {

Result<void> finish_command_sized(Journal& journal, const link::Reply& reply,
                                  std::optional<std::uint64_t> result_bytes) {
  auto& s = state_of(journal);
  std::lock_guard lock(s.mu);
  std::optional<std::string> op;
  if (auto it = s.ops.find(reply.id); it != s.ops.end()) {
    op = std::move(it->second);
    s.ops.erase(it);
  }
  // A line the next open could not read would refuse the whole ledger: it is never written.
  if (auto reason = unstorable_reply_reason(op, reply)) return fail(std::move(*reason));
  StoredReply reduced = reduce_read_result(op, reply, result_bytes).first;
  Ledger record;
  record.id = reply.id;
  record.reply = stored_reply(reduced, reply.id);
  TRY_VOID(write_ledger_record(s.ledger, record));
  s.commands.assign(reply.id, reduced);
  return {};
}

}  // namespace

Result<void> finish_command(Journal& journal, const link::Reply& reply) {
  return finish_command_sized(journal, reply, std::nullopt);
}

Result<void> finish_command(Journal& journal, const link::Reply& reply, std::uint64_t result_bytes) {
  return finish_command_sized(journal, reply, result_bytes);
}

}  // namespace tarvek::station
