// The memory the command ledger keeps for every command id it has stored.
//
// 200,000 commands through begin_command + finish_command in one journal (half answered "done"
// with nothing else, half with a small result), then the journal closed and opened again from its
// files in a new process. Prints the growth of the resident set per stored command after the run and after the
// reopen, beside the 16 bytes a command id needs; the last line is the larger of the two. The
// journal folder sits on a memory file system when there is one, so that the disk does not set
// the pace.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

#include "bench/support.hpp"
#include "tarvek-station/src/station/journal/journal.hpp"

namespace {

using namespace tarvek;
using bench::die;

constexpr int COMMANDS = 200'000;
constexpr double ID_BYTES = 16;

// The resident set now, in bytes.
double rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) die("cannot read /proc/self/statm");
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

std::filesystem::path journal_folder() {
  std::error_code ec;
  std::filesystem::path base = "/dev/shm";
  if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
  auto p = base / ("tarvek-bench-ledger-memory-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}()));
  std::filesystem::remove_all(p, ec);
  return p;
}

// Counted ids in the hub's form, all different in every part.
std::string command_id(int i) {
  char buf[64];
  const auto u = static_cast<unsigned>(i);
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012llx", u * 2654435761u, u & 0xFFFF, u & 0xFFF,
                (u >> 12) & 0xFFF, (static_cast<unsigned long long>(u) * 0x9E3779B9ull) & 0xFFFFFFFFFFFFull);
  return buf;
}

station::Journal open_or_die(const std::filesystem::path& dir) {
  auto j = station::open_journal(dir, {});
  if (!j) die("open_journal: " + error_chain_text(j.error()));
  return std::move(*j);
}

// Opens the journal in `dir` and prints the growth of the resident set it caused, in bytes.
int reopen(const std::filesystem::path& dir) {
  const double before = rss_bytes();
  station::Journal j = open_or_die(dir);
  const double growth = rss_bytes() - before;
  link::Command c;
  c.id = command_id(COMMANDS - 1);
  auto again = station::begin_command(j, c);
  if (!again || !again->has_value()) die("the reopened journal does not know " + c.id);
  std::printf("%.0f\n", growth);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--reopen") return reopen(argv[2]);
  const auto dir = journal_folder();
  std::printf("journal folder: %s\n", dir.parent_path().c_str());
  const double before = rss_bytes();
  double run_growth = 0;
  {
    station::Journal j = open_or_die(dir);
    for (int i = 0; i < COMMANDS; ++i) {
      link::Command c;
      c.id = command_id(i);
      c.op = i % 2 ? "mount.goto" : "mount.park";
      auto b = station::begin_command(j, c);
      if (!b) die("begin_command: " + error_chain_text(b.error()));
      if (b->has_value()) die("id " + c.id + " was known already");
      link::Reply r;
      r.id = c.id;
      r.status = link::Status::Done;
      if (i % 2) r.result = json::Json{{"moved", true}, {"slot", i % 97}};
      if (auto f = station::finish_command(j, r); !f) die("finish_command: " + error_chain_text(f.error()));
    }
    run_growth = rss_bytes() - before;
    // One stored answer of each kind given back, so the run is known to have stored them.
    for (int i : {0, 1}) {
      link::Command c;
      c.id = command_id(i);
      auto again = station::begin_command(j, c);
      if (!again || !again->has_value() || (**again).status != link::Status::Done ||
          (**again).result.is_null() != (i % 2 == 0)) {
        die("the stored answer of " + c.id + " did not come back");
      }
    }
  }
  const auto ledger_size = std::filesystem::file_size(dir / "commands.jsonl");
  // The reopen runs in a process of its own, as a station's restart does: in this one the
  // allocator, having handed back the first run's large blocks, would keep the second run's in
  // its heap, which says more about the allocator than about the ledger.
  const std::string reopen_command =
      "'" + std::filesystem::read_symlink("/proc/self/exe").string() + "' --reopen '" + dir.string() + "'";
  std::fflush(stdout);
  FILE* child = popen(reopen_command.c_str(), "r");
  if (!child) die("cannot start the reopen");
  double reopen_growth = 0;
  const bool read = std::fscanf(child, "%lf", &reopen_growth) == 1;
  if (pclose(child) != 0 || !read) die("the reopen failed");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  const double run_per = run_growth / COMMANDS;
  const double reopen_per = reopen_growth / COMMANDS;
  std::printf("%d commands (half \"done\" alone, half with a small result), ledger %.1f MiB\n", COMMANDS,
              static_cast<double>(ledger_size) / (1 << 20));
  std::printf("RSS growth after the run:                    %.1f MiB, %.1f bytes per stored command (an id needs %.0f)\n",
              run_growth / (1 << 20), run_per, ID_BYTES);
  std::printf("RSS growth after the reopen (a new process): %.1f MiB, %.1f bytes per stored command (an id needs %.0f)\n",
              reopen_growth / (1 << 20), reopen_per, ID_BYTES);
  std::printf("bytes per stored command: %.0f\n", std::max(run_per, reopen_per));
  return 0;
}
