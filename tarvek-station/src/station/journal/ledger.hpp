// The command ledger's records and rules: the line form of commands.jsonl, what is kept of each
// command id, the reduction of read results to their size, loading with repair, and compaction.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "tarvek-link/src/wire/records.hpp"
#include "tarvek-station/src/station/journal/command_table.hpp"
#include "tarvek-station/src/station/journal/journal_file.hpp"

namespace tarvek::station {

// One line of commands.jsonl. Shapes: a start record (id, op, started), a reply record (id,
// reply), a compacted record (id, then op while pending or reply once answered).
struct Ledger {
  std::string id;
  std::optional<std::string> op;
  std::optional<double> started;
  std::optional<link::Reply> reply;

  static constexpr std::string_view record_name = "struct Ledger";
  static auto record_fields();
};

// The ops whose successful results are kept only as their size.
inline constexpr std::array<std::string_view, 21> READ_RESULT_OPS = {
    "files.list",     "stack.list",      "sky.status",     "mount.read",       "camera.read",
    "image.solve",    "project.list",    "monitor.list",   "sky.position",     "sky.geometry",
    "focuser.read",   "station.state",   "station.clock",  "files.preview",    "image.measure",
    "station.events", "station.config",  "project.preview", "monitor.snapshot", "devices.discover",
    "components.status",
};
bool is_read_result_op(std::string_view op);

inline constexpr std::string_view OMITTED_TEXT = "a read's result is not kept; ask again with a new id";
inline constexpr std::string_view INTERRUPTED_TEXT =
    "the station restarted while this command ran; it is not run again";

// {"bytes": bytes, "omitted": OMITTED_TEXT}: stands for a result that was not kept.
json::Json omitted_result(std::uint64_t bytes);

// The stored form of a reply, and whether a full result was reduced to its size.
// `result_bytes`, when given, is the length of the compact text of reply.result, already known
// to the caller; the result is then not written out again to measure it.
std::pair<StoredReply, bool> reduce_read_result(const std::optional<std::string>& op, const link::Reply& reply,
                                                std::optional<std::uint64_t> result_bytes = std::nullopt);
// The stored form as a reply for id; none while pending.
std::optional<link::Reply> stored_reply(const StoredReply& stored, const std::string& id);

// The deepest result a reply record holds in full: the record holds it two levels down (the
// line, the reply), and the reader takes nothing nested deeper than json::MAX_DEPTH.
inline constexpr int STORED_REPLY_RESULT_DEPTH = json::MAX_DEPTH - 2;

// Why the ledger cannot store `reply` for a command of `op` (none: the op is not known): its
// result would be kept in full and nests deeper than a stored record reads back. None when it
// can be stored.
std::optional<std::string> unstorable_reply_reason(const std::optional<std::string>& op, const link::Reply& reply);
// Replaces a reply the ledger cannot store by the failed reply that says why (the same id), so
// that what is answered and what is stored stay the same. True when it was replaced.
bool fit_reply_for_ledger(const std::optional<std::string>& op, link::Reply& reply);

// Every known command id and its stored form (see command_table.hpp for how little it holds).
using CommandMap = CommandTable;
using OpMap = std::unordered_map<std::string, std::string>;

// The ids still waiting for their reply.
std::vector<std::string> unanswered_command_ids(const CommandMap& commands);

// The line form of a record, LF included.
std::string ledger_line(const Ledger& record);
// One line (without LF) as a record; the JSON reader's error for a damaged line.
Result<Ledger> parse_ledger_line(std::string_view line);

// Appends a record by the append protocol and flushes the file to disk.
Result<void> write_ledger_record(JournalFile& file, const Ledger& record);

// What loading found, for the compaction decision.
struct LedgerLoad {
  std::uint64_t size = 0;      // the file's size after the repair
  std::uint64_t records = 0;   // lines read as records
  std::uint64_t rewrites = 0;  // full read results reduced while loading
};

// Opens (creating it when missing), reads and repairs commands.jsonl, filling the maps.
Result<LedgerLoad> load_ledger(const std::filesystem::path& path, JournalFile& file, CommandMap& commands,
                               OpMap& ops);

// Reopens the ledger after a compaction attempt: the same reading and repair, building nothing.
Result<JournalFile> open_ledger_file(const std::filesystem::path& path);

// Over 16 MiB, with more records than 1.5 per id or with reduced results.
inline constexpr std::uint64_t COMPACTION_THRESHOLD = 16'777'216;
bool compaction_due(const LedgerLoad& load, std::uint64_t ids);

// "commands.jsonl.compact" beside the ledger.
std::filesystem::path compaction_temp_path(const std::filesystem::path& ledger_path);

// Writes one record per id to the temporary file, flushes it, renames it over the ledger and
// flushes the folder. Returns the new size; on failure the ledger is untouched and the temporary
// file removed. Once the rename is done the compaction is done: the folder flush follows the rule
// of `platform::sync_dir_after_change`.
Result<std::uint64_t> compact_ledger(const std::filesystem::path& ledger_path, const CommandMap& commands,
                                     const OpMap& ops);

// ------------------------------------------------------------------ record definition

namespace detail {
Result<std::optional<link::Reply>> read_reply_object(const json::Ctx& c, const json::Node& n);
}

inline auto Ledger::record_fields() {
  using R = Ledger;
  return std::tuple{json::req("id", &R::id), json::opt("op", &R::op), json::opt("started", &R::started),
                    json::opt("reply", &R::reply).with(&detail::read_reply_object)};
}

}  // namespace tarvek::station
