// The journal of one role: the event log "events.jsonl" and the command ledger "commands.jsonl"
// of one folder, behind one handle.
//
// Every recorded event gets the next seq, is appended to events.jsonl as one line (never
// flushed to disk) and is then handed to the listener. The ledger makes each command id run at
// most once, across restarts too: begin_command registers a new id (or gives back the answer a
// known id already has), finish_command stores the answer; every ledger record is flushed to
// disk before the call returns. At open both files are repaired, the ledger is compacted when it
// has grown large with stale records, and every command left without an answer is answered
// "interrupted", so that it never runs again.
//
// All operations may be called from any thread once the journal is open; one mutex guards the
// whole state, and the listener runs after it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "tarvek-link/src/wire/records.hpp"
#include "tarvek-station/src/station/journal/ledger.hpp"

namespace tarvek::station {

// Called once for every recorded event, outside the journal's lock, on the recording thread.
using EventListener = std::function<void(const link::Event&)>;

namespace detail {
struct JournalState;
struct JournalAccess;
}  // namespace detail

class Journal {
 public:
  Journal(Journal&&) noexcept;
  Journal& operator=(Journal&&) noexcept;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

 private:
  friend struct detail::JournalAccess;
  friend Result<Journal> open_journal(const std::filesystem::path& folder, EventListener listener, UnixClock clock);
  explicit Journal(std::unique_ptr<detail::JournalState> s);
  std::unique_ptr<detail::JournalState> state_;
};

// Creates the folder when needed, repairs both files, restores the state, compacts the ledger
// when due and answers the commands left without a reply "interrupted". Events and command
// starts are stamped with `clock`.
Result<Journal> open_journal(const std::filesystem::path& folder, EventListener listener,
                             UnixClock clock = unix_seconds_now);

// Records one event; never fails (a failed write is reported on standard error, and the event
// still reaches the listener).
link::Event record_event(Journal& journal, std::optional<std::string> id, std::string kind,
                         json::Json detail);

struct EventsAfter {
  std::vector<link::Event> events;  // after < seq <= last, in file order
  std::uint64_t last = 0;           // the seq counter when the call began
};

// At most `limit` events with after < seq <= last, read from the file.
Result<EventsAfter> events_after(Journal& journal, std::uint64_t after, std::size_t limit);

// The highest seq given out so far or found in the file.
std::uint64_t last_seq(Journal& journal);

// A new id: writes and flushes a start record and returns none (the caller runs the command).
// A known id: returns its stored reply ("running" while it has none) and writes nothing.
Result<std::optional<link::Reply>> begin_command(Journal& journal, const link::Command& command);

// Stores the reply of a command (any id), read results reduced to their size; flushed to disk.
Result<void> finish_command(Journal& journal, const link::Reply& reply);
// The same for a caller that has already written the reply's result out (to measure it for the
// link): `result_bytes` is the length of its compact text, so the lock is not held to measure it
// again. The record written is the same.
Result<void> finish_command(Journal& journal, const link::Reply& reply, std::uint64_t result_bytes);

}  // namespace tarvek::station
