// Reading generic documents: our strict reader against nlohmann::json::parse on the same bytes.
// Prints both times per size and, as the last line, the ratio ours / nlohmann's (all sizes).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "common/json.hpp"

namespace {

// The fixed seed makes every run parse the same text. The loop adds whole items until the estimate
// reaches target_bytes, so a target of 0 gives an empty array.
std::string make_document(std::size_t target_bytes) {
  std::mt19937_64 rng(42);
  nlohmann::json doc = nlohmann::json::array();
  std::string out;
  std::size_t approx = 0;
  while (approx < target_bytes) {
    nlohmann::json ev = {{"seq", rng() % 1000000},
                         {"t", 1.7e9 + static_cast<double>(rng() % 100000) / 7.0},
                         {"id", "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                         {"kind", "frame_saved"},
                         {"detail", {{"path", "D:/data/2026-12-26/m31_L_0012.fits"},
                                     {"exposure", 120.5},
                                     {"gain", static_cast<int>(rng() % 300) - 100},
                                     {"ok", true},
                                     {"stars", {1, 2, 3, 5, 8, 13}},
                                     {"note", "caf\u00e9 \"quoted\" \\ text"},
                                     {"none", nullptr}}}};
    // Counts the compact form of the item plus one byte for its comma.
    approx += ev.dump().size() + 1;
    doc.push_back(std::move(ev));
  }
  // An indent of 1 adds line breaks and spaces that both parsers must skip. They are not in the
  // estimate, so the text comes out longer than target_bytes.
  return doc.dump(1);
}

// Keeps the fastest of reps runs, since interruptions by other work only make a run slower. With
// reps at 0 the result would stay at 1e100.
template <class F>
double best_seconds(F&& f, int reps) {
  double best = 1e100;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  double ours_total = 0, theirs_total = 0;
  for (std::size_t mb : {1u, 10u}) {
    std::string text = make_document(mb * 1000 * 1000);
    int reps = mb == 1 ? 20 : 5;
    // Printing this sum keeps the parse results in use, so the compiler cannot drop the work. Both
    // parsers add to it: at 1 MB with 20 repetitions each, it ends at 40 times the item count.
    std::size_t sink = 0;
    double ours = best_seconds([&] {
      auto v = tarvek::json::parse_generic(text);
      if (!v) std::abort();
      sink += v->size();
    }, reps);
    double theirs = best_seconds([&] {
      auto v = nlohmann::json::parse(text);
      sink += v.size();
    }, reps);
    // Summing times before dividing gives the larger document more weight: 5 and 60 ms against 10
    // and 100 ms give 65 / 110, about 0.59.
    ours_total += ours;
    theirs_total += theirs;
    std::printf("%zu MB document (%zu bytes): ours %.2f ms, nlohmann::json::parse %.2f ms, ratio %.3f (items %zu)\n", mb,
                text.size(), ours * 1e3, theirs * 1e3, ours / theirs, sink);
  }
  std::printf("ratio ours/nlohmann: %.3f\n", ours_total / theirs_total);
  return 0;
}
