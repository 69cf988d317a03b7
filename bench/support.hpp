// Small helpers the benchmarks that time whole operations share: ending the run on a fault,
// timing, the best of several rounds, and running a reference tool.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <errno.h>

#include "tests/support/helpers.hpp"

namespace tarvek::bench {

using Clock = std::chrono::steady_clock;

// A benchmark that cannot measure says why, with its own name, and ends.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The least of `rounds` results of f (each a time in seconds).
template <class F>
double best_of(int rounds, F f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) best = std::min(best, f());
  return best;
}

// The best time of `rounds` runs of f, each of which must leave `size` bytes at `out`; `out` is
// removed before and after every run.
template <class F>
double best_time_to_file(int rounds, const std::filesystem::path& out, std::uint64_t size, F f) {
  return best_of(rounds, [&] {
    std::error_code ec;
    std::filesystem::remove(out, ec);
    auto t = Clock::now();
    f();
    double s = seconds_since(t);
    if (std::filesystem::file_size(out, ec) != size) die("wrong size at " + out.string());
    std::filesystem::remove(out, ec);
    return s;
  });
}

// Runs a reference tool; a failure (or output without `must_print`) ends the benchmark.
inline test::RunResult run_tool(const std::string& exe, const std::vector<std::string>& args,
                                const std::string& must_print = "") {
  auto r = test::run_program(exe, args);
  if (r.exit_code != 0) die(exe + ": " + r.err);
  if (!must_print.empty() && r.out.find(must_print) == std::string::npos) die(exe + " printed " + r.out);
  return r;
}

}  // namespace tarvek::bench
