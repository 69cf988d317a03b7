#include "tarvek-station/src/station/journal/ledger.hpp"

#include <algorithm>
#include <system_error>

#include "common/text.hpp"
#include "platform/fs.hpp"

namespace tarvek::station {

namespace detail {

Result<std::optional<link::Reply>> read_reply_object(const json::Ctx& c, const json::Node& n) {
  // Checked first, so that a broken scalar is reported as broken and cannot pass for null or for a
  // wrong type.
  if (n.broken && n.is_scalar()) return fail(json::broken_error(c, n));
  if (n.kind == json::Node::Kind::Null) return std::optional<link::Reply>{};
  if (n.kind != json::Node::Kind::Object) {
    if (n.broken) return fail(json::broken_error(c, n));
    return fail(json::invalid_type(c, n, "struct Reply"));
  }
  TRY(link::Reply r, json::read<link::Reply>(c, n));
  return std::optional<link::Reply>(std::move(r));
}

}  // namespace detail

bool is_read_result_op(std::string_view op) {
  return std::find(READ_RESULT_OPS.begin(), READ_RESULT_OPS.end(), op) != READ_RESULT_OPS.end();
}

json::Json omitted_result(std::uint64_t bytes) {
  json::Json r = json::Json::object();
  r["bytes"] = bytes;
  r["omitted"] = std::string(OMITTED_TEXT);
  return r;
}

namespace {

// Results that only a read can have: an events answer or a state snapshot.
bool looks_like_read_result(const json::Json& result) {
  if (!result.is_object()) return false;
  auto events = result.find("events");
  if (events != result.end() && events->is_array() && result.contains("last")) return true;
  return result.contains("devices") && result.contains("clock");
}

// Whether the ledger keeps only the size of the reply's result.
bool result_reduced(const std::optional<std::string>& op, const link::Reply& reply) {
  const bool may_reduce = op ? is_read_result_op(*op) : looks_like_read_result(reply.result);
  return may_reduce && !reply.result.is_null() && !reply.error;
}

}  // namespace

std::pair<StoredReply, bool> reduce_read_result(const std::optional<std::string>& op, const link::Reply& reply,
                                                std::optional<std::uint64_t> result_bytes) {
  if (result_reduced(op, reply)) {
    if (reply.result.is_object()) {
      auto bytes = reply.result.find("bytes");
      if (reply.result.contains("omitted") && bytes != reply.result.end()) {
        if (auto b = json::as_non_negative_integer(*bytes)) return {OmittedReply{*b, reply.status}, false};
      }
    }
    const std::uint64_t bytes = result_bytes ? *result_bytes : json::to_compact(reply.result).size();
    return {OmittedReply{bytes, reply.status}, true};
  }
  return {reply, false};
}

std::optional<link::Reply> stored_reply(const StoredReply& stored, const std::string& id) {
  if (std::holds_alternative<PendingReply>(stored)) return std::nullopt;
  if (const auto* full = std::get_if<link::Reply>(&stored)) return *full;
  const auto& o = std::get<OmittedReply>(stored);
  link::Reply r;
  r.id = id;
  r.status = o.status;
  r.result = omitted_result(o.bytes);
  return r;
}

std::optional<std::string> unstorable_reply_reason(const std::optional<std::string>& op, const link::Reply& reply) {
  // A reduced result is kept as its size alone, whatever its depth.
  if (result_reduced(op, reply)) return std::nullopt;
  const int depth = json::json_depth(reply.result);
  if (depth <= STORED_REPLY_RESULT_DEPTH) return std::nullopt;
  return "reply too deep to store: the result nests " + std::to_string(depth) + " levels, at most " +
         std::to_string(STORED_REPLY_RESULT_DEPTH) + " fit";
}

bool fit_reply_for_ledger(const std::optional<std::string>& op, link::Reply& reply) {
  auto reason = unstorable_reply_reason(op, reply);
  if (!reason) return false;
  reply.status = link::Status::Failed;
  reply.result = nullptr;
  reply.error = std::move(*reason);
  return true;
}

std::vector<std::string> unanswered_command_ids(const CommandMap& commands) { return commands.pending_ids(); }

std::string ledger_line(const Ledger& record) {
  json::OrderedJson j = json::OrderedJson::object();
  j["id"] = record.id;
  if (record.op) j["op"] = *record.op;
  if (record.started) j["started"] = *record.started;
  if (record.reply) j["reply"] = record.reply->to_record();
  std::string line = json::to_compact(j);
  line += '\n';
  return line;
}

Result<Ledger> parse_ledger_line(std::string_view line) {
  json::Node root = json::parse_located(line);
  json::Ctx c{line, true};
  if (root.kind != json::Node::Kind::Object) {
    if (root.broken) return fail(json::broken_error(c, root));
    return fail(json::invalid_type(c, root, "struct Ledger"));
  }
  TRY(Ledger record, json::read_record<Ledger>(c, root));
  // Comes after the record is read, so an error inside the record wins over text behind it.
  if (auto t = json::trailing_error(line, root)) return fail(Error(t->message + json::position_text(line, t->offset)));
  return record;
}

Result<void> write_ledger_record(JournalFile& file, const Ledger& record) {
  TRY_VOID(append_line(file, ledger_line(record)));
  // append_line has already marked the file Clean, so a failed sync is returned without changing
  // file.state.
  TRY_VOID(file.handle.sync());
  return {};
}

namespace {

Error damaged_at(Error reader_error, std::uint64_t offset) {
  return std::move(reader_error).context("damaged command ledger at byte " + std::to_string(offset));
}

// Applies one loaded record to the maps; true when a full read result was reduced.
bool apply_record(Ledger record, CommandMap& commands, OpMap& ops) {
  if (record.reply) {
    std::optional<std::string> op;
    auto it = ops.find(record.id);
    if (it != ops.end()) {
      op = std::move(it->second);
      ops.erase(it);
    } else {
      op = record.op;
    }
    auto [stored, reduced] = reduce_read_result(op, *record.reply);
    commands.assign(record.id, stored, CommandTable::Source::File);
    return reduced;
  }
  if (record.op) ops.insert_or_assign(record.id, *record.op);
  commands.assign(record.id, PendingReply{});
  return false;
}

// Reads every line of an open ledger from the start, calling on_record for each record, and
// appends the repair bytes for an unfinished last line. Returns the bytes read plus repaired.
template <class OnRecord>
Result<std::uint64_t> scan_ledger(platform::FileHandle& handle, OnRecord&& on_record) {
  TRY_VOID(handle.seek(0));
  LineReader reader(handle);
  std::string line;
  bool has_lf = false;
  std::string_view repair;
  for (;;) {
    TRY(bool got, reader.next(line, has_lf));
    if (!got) break;
    auto record = parse_ledger_line(line);
    // A complete line that does not parse is skipped when the marker closes it, as the rest of a
    // failed append; other damage stops the scan. The offset reported lies just past the damaged
    // line, because consumed() already counts it.
    if (has_lf) {
      if (record) {
        on_record(std::move(*record));
      } else if (!ends_in_torn_marker(line)) {
        return fail(damaged_at(std::move(record.error()), reader.consumed()));
      }
      continue;
    }
    // The last line, cut off before its LF.
    if (record) {
      on_record(std::move(*record));
      // Only the LF was lost, so the record counts and the line just gets its end.
      repair = "\n";
    } else {
      // The marker turns the half line into one that later scans skip.
      repair = TORN_MARKER;
    }
    break;
  }
  if (!repair.empty()) TRY_VOID(write_whole(handle, repair));
  return reader.consumed() + repair.size();
}

}  // namespace

Result<LedgerLoad> load_ledger(const std::filesystem::path& path, JournalFile& file, CommandMap& commands,
                               OpMap& ops) {
  TRY(file.handle, with_context(platform::FileHandle::open_append(path), "open " + path_text(path)));
  LedgerLoad load;
  TRY(std::uint64_t length, scan_ledger(file.handle, [&](Ledger record) {
        ++load.records;
        if (apply_record(std::move(record), commands, ops)) ++load.rewrites;
      }));
  file.length = length;
  file.state = JournalFile::State::Clean;
  TRY(load.size, file.handle.size());
  return load;
}

Result<JournalFile> open_ledger_file(const std::filesystem::path& path) {
  JournalFile file;
  TRY(file.handle, with_context(platform::FileHandle::open_append(path), "open " + path_text(path)));
  TRY(file.length, scan_ledger(file.handle, [](Ledger) {}));
  file.state = JournalFile::State::Clean;
  return file;
}

bool compaction_due(const LedgerLoad& load, std::uint64_t ids) {
  if (load.size <= COMPACTION_THRESHOLD) return false;
  // The division is integral: with 5 ids the limit is 15 / 2 = 7, so 8 records are enough. An id
  // with a start and a reply record takes two lines, while a compacted file has one per id and is
  // not due again by count.
  return load.records > (3 * ids) / 2 || load.rewrites > 0;
}

std::filesystem::path compaction_temp_path(const std::filesystem::path& ledger_path) {
  std::filesystem::path p = ledger_path;
  // replace_extension drops ".jsonl" and supplies the dot itself; the path stays in the ledger's
  // folder, so the rename does not cross file systems.
  p.replace_extension("jsonl.compact");
  return p;
}

namespace {

Result<std::uint64_t> write_compacted(const std::filesystem::path& temp, const CommandMap& commands,
                                      const OpMap& ops) {
  TRY(platform::FileHandle out, platform::FileHandle::create_truncate(temp));
  std::string buf;
  buf.reserve(16384);
  Result<void> written;
  commands.for_each([&](const std::string& id, const StoredReply& stored) {
    if (!written) return;
    Ledger record;
    record.id = id;
    auto op = ops.find(id);
    if (op != ops.end()) record.op = op->second;
    record.reply = stored_reply(stored, id);
    buf += ledger_line(record);
    if (buf.size() >= 8192) {
      written = write_whole(out, buf);
      buf.clear();
    }
  });
  TRY_VOID(std::move(written));
  TRY_VOID(write_whole(out, buf));
  TRY_VOID(out.sync());
  TRY(std::uint64_t size, out.size());
  return size;
}

}  // namespace

Result<std::uint64_t> compact_ledger(const std::filesystem::path& ledger_path, const CommandMap& commands,
                                     const OpMap& ops) {
  const std::filesystem::path temp = compaction_temp_path(ledger_path);
  auto attempt = [&]() -> Result<std::uint64_t> {
    TRY(std::uint64_t size, write_compacted(temp, commands, ops));
    auto placed = platform::replace_file(temp, ledger_path);
    if (!placed) return fail(std::move(placed.error()).context("put the compacted ledger in place"));
    // Without this a power cut could bring the old ledger back under records appended to the
    // new one. The compacted ledger is in place now, whatever the flush says.
    platform::sync_dir_after_change(ledger_path.parent_path());
    return size;
  };
  auto result = attempt();
  if (!result) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
  }
  return result;
}

}  // namespace tarvek::station
