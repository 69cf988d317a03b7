// Journal throughput and open time.
//  - begin_command + finish_command pairs per second, against the same number of raw appends of
//    lines of the same sizes, each followed by the same flush to disk (the disk's own limit).
//  - record_event per second (never flushed), against 200,000 per second.
//  - open_journal on a 1,000,000-event log and a 16 MiB ledger, and events_after near the end
//    of that log (which starts from the index, not from the top of the file).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/file_handle.hpp"
#include "tarvek-station/src/station/journal/journal_internal.hpp"

namespace {

using namespace tarvek;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The random suffix keeps two runs from sharing a folder, and the remove before the create
// guarantees an empty one even if the name was already taken. Leftover lines would change both the
// rates and the open time. Each block deletes its own folder when it is done.
std::filesystem::path fresh_dir(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() / ("tarvek-bench-" + name + "-" + std::to_string(std::random_device{}()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

// Builds a repeatable id of 36 characters, which fits buf with its terminating zero. The first
// group is i itself, so different i give different ids: i = 1 gives
// 00000001-0000-4000-8000-000000001eef. The product is computed as int, so i must not go above
// 271,181.
std::string uuid_like(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", i, i * 7919);
  return buf;
}

// The position changes with i, so replies differ in content and in the length of their number
// text; i = 3 gives 0.75 and -1.5.
link::Reply done_reply(const std::string& id, int i) {
  link::Reply r;
  r.id = id;
  r.status = link::Status::Done;
  r.result = json::Json{{"moved", true}, {"position", {i * 0.25, -i * 0.5}}};
  return r;
}

// Exits the process on failure, so callers can use the Journal without a check. The Journal is
// moved out of the local result, which is not used again.
station::Journal open_or_die(const std::filesystem::path& dir) {
  auto j = station::open_journal(dir, {});
  if (!j) {
    std::fprintf(stderr, "open_journal: %s\n", error_chain_text(j.error()).c_str());
    std::exit(1);
  }
  return std::move(*j);
}

}  // namespace

int main() {
  // ---- ledger pairs against raw appends + flush
  const int pairs = 1500;
  double ledger_rate = 0, raw_rate = 0;
  // Filled from the ledger that the first block wrote and replayed by the raw block, so the ledger
  // block has to run first.
  std::vector<std::size_t> line_sizes;
  {
    auto dir = fresh_dir("ledger");
    station::Journal j = open_or_die(dir);
    auto t0 = Clock::now();
    for (int i = 0; i < pairs; ++i) {
      link::Command c;
      c.id = uuid_like(i);
      c.op = "mount.goto";
      auto b = station::begin_command(j, c);
      // Two layers are checked: the call must succeed, and the optional inside must be empty, as
      // expected for an id that this new ledger has not seen. Any other outcome would mean that
      // the loop is not timing a full pair.
      if (!b || b->has_value()) return 1;
      if (!station::finish_command(j, done_reply(c.id, i))) return 1;
    }
    // The clock is read before the file is loaded back, so working out the line sizes costs the
    // ledger figure nothing.
    ledger_rate = pairs / seconds_since(t0);
    // The sizes of the lines written, for the raw run.
    auto text_size = std::filesystem::file_size(dir / "commands.jsonl");
    auto f = platform::FileHandle::open_read(dir / "commands.jsonl");
    std::string all(text_size, '\0');
    std::size_t got = 0;
    // One read may return fewer bytes than asked for, so the loop goes on from got until the whole
    // file is in. An error or a zero count stops it, and only the got bytes are scanned
    // afterwards.
    while (got < all.size()) {
      auto n = f->read(all.data() + got, all.size() - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    std::size_t start = 0;
    for (std::size_t k = 0; k < got; ++k) {
      if (all[k] == '\n') {
        // The size counts the newline: "ab\ncd\n" gives 3 and 3. Bytes after the last newline are
        // not counted as a line.
        line_sizes.push_back(k + 1 - start);
        start = k + 1;
      }
    }
    std::filesystem::remove_all(dir);
  }
  {
    auto dir = fresh_dir("raw");
    auto f = platform::FileHandle::open_append(dir / "raw.jsonl");
    if (!f) return 1;
    std::vector<std::string> lines;
    // The filler is n - 1 characters plus the newline, n bytes in total. Since n counts a newline
    // it is at least 1 and the subtraction cannot wrap. All lines are built before the clock
    // starts, so only writing and flushing are timed.
    for (auto n : line_sizes) lines.push_back(std::string(n - 1, 'x') + "\n");
    auto t0 = Clock::now();
    for (const auto& line : lines) {
      if (!station::write_whole(*f, line) || !f->sync()) return 1;
    }
    // Two lines stand for one begin and finish pair, which makes this comparable with ledger_rate:
    // 3,000 lines in 1.5 s are 1,000 pairs per second.
    raw_rate = static_cast<double>(lines.size()) / 2 / seconds_since(t0);
    std::filesystem::remove_all(dir);
  }
  std::printf("ledger begin+finish pairs/s: %.0f   raw append+flush pairs/s: %.0f   (%zu lines)\n", ledger_rate,
              raw_rate, line_sizes.size());

  // ---- record_event
  const int events = 300'000;
  double event_rate = 0;
  {
    auto dir = fresh_dir("events");
    station::Journal j = open_or_die(dir);
    auto t0 = Clock::now();
    for (int i = 0; i < events; ++i) {
      station::record_event(j, std::nullopt, "guide_frame", json::Json{{"rms", 0.42}, {"frame", i}});
    }
    event_rate = events / seconds_since(t0);
    std::filesystem::remove_all(dir);
  }
  std::printf("record_event per second: %.0f   reference: 200000\n", event_rate);

  // ---- open on a large journal, then events_after near the end
  {
    auto dir = fresh_dir("open");
    {
      // Both files are written directly through handles local to this inner scope, which end
      // before the journal is opened below.
      auto ev = platform::FileHandle::open_append(dir / "events.jsonl");
      std::string buf;
      for (int i = 1; i <= 1'000'000; ++i) {
        link::Event e;
        // Sequence numbers run from 1 without gaps. That is why asking for 100 events after
        // 999,900 should give exactly 999,901 to 1,000,000.
        e.seq = static_cast<std::uint64_t>(i);
        e.t = 1.7e9 + i * 0.013;
        e.kind = "guide_frame";
        e.detail = json::Json{{"rms", 0.42}, {"frame", i}};
        buf += station::event_line(e);
        // Writing whenever the buffer passes 1 MiB keeps memory small without one write per event.
        // What remains after the loop is written separately.
        if (buf.size() > (1 << 20)) {
          if (!station::write_whole(*ev, buf)) return 1;
          buf.clear();
        }
      }
      if (!station::write_whole(*ev, buf)) return 1;
      auto led = platform::FileHandle::open_append(dir / "commands.jsonl");
      buf.clear();
      // The size is tested before a pair is added, so the last pair may overshoot the limit. The
      // margin absorbs it: while a pair takes at most 400 bytes, the file stays below
      // COMPACTION_THRESHOLD.
      for (int i = 0; buf.size() < station::COMPACTION_THRESHOLD - 400; ++i) {
        station::Ledger start;
        start.id = uuid_like(i);
        start.op = "mount.goto";
        start.started = 1.7e9 + i;
        buf += station::ledger_line(start);
        station::Ledger rep;
        rep.id = start.id;
        rep.reply = done_reply(start.id, i);
        buf += station::ledger_line(rep);
      }
      if (!station::write_whole(*led, buf)) return 1;
    }
    const double ledger_mib = static_cast<double>(std::filesystem::file_size(dir / "commands.jsonl")) / (1 << 20);
    auto t0 = Clock::now();
    station::Journal j = open_or_die(dir);
    const double open_s = seconds_since(t0);
    t0 = Clock::now();
    auto tail = station::events_after(j, 999'900, 100);
    const double after_s = seconds_since(t0);
    // A short or failed answer ends the run, because its time would say nothing about fetching 100
    // events.
    if (!tail || tail->events.size() != 100) return 1;
    std::printf("open_journal, 1000000 events + %.1f MiB ledger: %.3f s   events_after(999900, 100): %.6f s\n",
                ledger_mib, open_s, after_s);
    std::filesystem::remove_all(dir);
  }

  std::printf("ratio ledger pairs / raw append+flush pairs: %.2f (aim >= 0.8)\n", ledger_rate / raw_rate);
  std::printf("ratio record_event per second / 200000: %.2f (aim >= 1)\n", event_rate / 200000.0);
  return 0;
}
