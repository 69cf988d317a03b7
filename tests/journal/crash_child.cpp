// The child of the crash test: opens a journal and records events and commands until it is
// killed. It prints "ready" once the journal is open, "B <id>" once begin_command has registered an id and "F <id>" once
// finish_command has stored its reply, so the parent knows what must be on disk.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tarvek-station/src/station/journal/journal.hpp"

namespace {

void say(const std::string& line) {
  std::string s = line + "\n";
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n <= 0) std::_Exit(9);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvek;
  if (argc != 3) return 64;
  const std::string run = argv[2];
  auto opened = station::open_journal(argv[1], {});
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", error_chain_text(opened.error()).c_str());
    return 1;
  }
  station::Journal& j = *opened;
  say("ready");
  for (int i = 0;; ++i) {
    const std::string id = "r" + run + "-" + std::to_string(i);
    // Now and then a large line, so that some kills land in the middle of a write.
    json::Json tick = {{"i", i}, {"run", run}};
    if (i % 3 == 1) tick["pad"] = std::string(64'000, 'e');
    station::record_event(j, std::nullopt, "tick", std::move(tick));
    link::Command c;
    c.id = id;
    c.op = i % 3 == 0 ? "mount.read" : "mount.park";
    auto begun = station::begin_command(j, c);
    if (!begun) return 2;
    if (begun->has_value()) return 3;  // a new id must be new
    say("B " + id);
    station::record_event(j, id, "command", json::Json{{"op", c.op}});
    link::Reply r;
    r.id = id;
    r.status = link::Status::Done;
    r.result = json::Json{{"i", i}, {"run", run}};
    if (i % 5 == 2) r.result["pad"] = std::string(64'000, 'r');
    if (!station::finish_command(j, r)) return 4;
    say("F " + id);
    station::record_event(j, id, "reply", json::Json{{"op", c.op}});
  }
}
