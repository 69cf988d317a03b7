// Unpacking speed of extract_tar_gz against GNU tar on the same archive.
// A tree of about 200 MB (thousands of small files and a few large ones, part compressible, part
// random) is packed with `tar -czf`, then unpacked by both into fresh folders on the same file
// system, each twice; the better time counts. Also prints how far our resident memory grew
// while unpacking (it must not follow the archive's size). Last line: the time ratio ours / tar.
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tarvek-station/src/components/tar_reader.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void run_or_die(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) die("cannot write " + p.string());
}

// Text-like bytes (words from a small vocabulary) compress about 3:1; random bytes not at all.
std::string content(std::size_t n, bool compressible, std::mt19937_64& gen) {
  static const char* words[] = {"star ", "frame ", "guide ", "dark ", "flat ", "bias ", "mount ", "axis ",
                                "0.125 ", "1024 ", "exposure=", "gain\n", "offset ", "filter ", "Ha ", "OIII "};
  std::string s;
  s.reserve(n + 16);
  if (compressible) {
    while (s.size() < n) s += words[gen() % 16];
  } else {
    while (s.size() < n) {
      std::uint64_t v = gen();
      s.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  s.resize(n);
  return s;
}

// Returns the tree's total content bytes.
std::uint64_t make_tree(const fs::path& root) {
  std::mt19937_64 gen(42);
  std::uint64_t total = 0;
  for (int i = 0; i < 6000; ++i) {
    std::size_t n = 256 + gen() % (16 * 1024);
    auto p = root / ("group" + std::to_string(i % 40)) / ("sub" + std::to_string(i % 7)) / ("file" + std::to_string(i) + ".dat");
    put(p, content(n, i % 3 != 0, gen));
    total += n;
  }
  for (int i = 0; i < 4; ++i) {
    std::size_t n = 38u << 20;
    put(root / "large" / ("part" + std::to_string(i) + ".bin"), content(n, i % 2 == 0, gen));
    total += n;
  }
  return total;
}

long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return -1;
}

// Resets the peak-RSS mark, so VmHWM afterwards is the peak of what follows.
void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

double timed_ours(const fs::path& archive, const fs::path& target, long* rss_growth_kib) {
  fs::remove_all(target);
  fs::create_directories(target);
  ::sync();
  long before = status_kib("VmRSS:");
  reset_peak();
  auto t0 = Clock::now();
  auto r = tarvek::station::components::extract_tar_gz(archive, target);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r) die("extract_tar_gz: " + tarvek::error_chain_text(r.error()));
  if (rss_growth_kib != nullptr) *rss_growth_kib = status_kib("VmHWM:") - before;
  return s;
}

double timed_tar(const fs::path& archive, const fs::path& target) {
  fs::remove_all(target);
  fs::create_directories(target);
  ::sync();
  auto t0 = Clock::now();
  run_or_die({"/usr/bin/tar", "-xzf", archive.string(), "-C", target.string()});
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  // A fixed threshold: large buffers are mapped afresh on every run, so each run's peak counts
  // the memory it touches rather than reusing pages an earlier run left resident.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  fs::path dir = fs::temp_directory_path() / ("tarvek-bench-tar-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  std::uint64_t bytes = make_tree(dir / "src");
  run_or_die({"/usr/bin/tar", "-czf", (dir / "tree.tar.gz").string(), "-C", (dir / "src").string(), "."});
  // A small archive, to show that the memory figure does not follow the archive's size.
  run_or_die({"/usr/bin/tar", "-czf", (dir / "small.tar.gz").string(), "-C", (dir / "src").string(), "group0"});
  std::printf("tree: %.1f MB in %d files, archive %.1f MB\n", static_cast<double>(bytes) / 1e6, 6004,
              static_cast<double>(fs::file_size(dir / "tree.tar.gz")) / 1e6);

  double ours = 1e9, theirs = 1e9;
  long growth = 0, small_growth = 0;
  (void)timed_ours(dir / "small.tar.gz", dir / "small", &small_growth);
  for (int i = 0; i < 2; ++i) {
    long g = 0;
    ours = std::min(ours, timed_ours(dir / "tree.tar.gz", dir / "ours", &g));
    growth = std::max(growth, g);
    theirs = std::min(theirs, timed_tar(dir / "tree.tar.gz", dir / "theirs"));
  }

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("extract_tar_gz: %.1f MB/s (%.3f s)\n", mb / ours, ours);
  std::printf("tar -xzf:       %.1f MB/s (%.3f s)\n", mb / theirs, theirs);
  // The kernel counts resident pages in batches, so these figures move in steps of up to 256 KiB.
  std::printf("extract_tar_gz peak RSS growth: %ld KiB on the %.1f MB archive, %ld KiB on a %.1f MB one\n", growth,
              static_cast<double>(fs::file_size(dir / "tree.tar.gz")) / 1e6, small_growth,
              static_cast<double>(fs::file_size(dir / "small.tar.gz")) / 1e6);
  std::printf("time ratio ours / tar: %.2f\n", ours / theirs);

  fs::remove_all(dir);
  return 0;
}
