// Opens a journal folder made from the input: the bytes before the first NUL become
// events.jsonl, the rest commands.jsonl. Then reads, records and runs one command through it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tarvek-station/src/station/journal/journal.hpp"

namespace {

// One scratch folder per fuzzing process, removed when the process exits.
struct Scratch {
  std::filesystem::path path;
  Scratch() : path(std::filesystem::temp_directory_path() / ("tarvek-fuzz-journal-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& folder() {
  static const Scratch s;
  return s.path;
}

void put(const std::filesystem::path& p, const char* data, std::size_t n) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data, static_cast<std::streamsize>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvek;
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(bytes, 0, size);
  const std::size_t split = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : size;
  const auto& dir = folder();
  put(dir / "events.jsonl", bytes, split);
  const std::size_t rest = split < size ? size - split - 1 : 0;
  put(dir / "commands.jsonl", bytes + size - rest, rest);
  std::error_code ec;
  std::filesystem::remove(dir / "commands.jsonl.compact", ec);

  std::size_t heard = 0;
  auto opened = station::open_journal(dir, [&](const link::Event&) { ++heard; });
  if (opened) {
    station::Journal& j = *opened;
    auto all = station::events_after(j, 0, 64);
    const std::uint64_t last = station::last_seq(j);
    station::record_event(j, std::string("x"), "fuzz", json::Json::object());
    if (station::last_seq(j) != last + 1) __builtin_trap();
    link::Command c;
    c.id = "fuzz-1";
    c.op = "mount.read";
    auto begun = station::begin_command(j, c);
    if (begun && !begun->has_value()) {
      link::Reply r;
      r.id = c.id;
      r.status = link::Status::Done;
      r.result = json::Json{{"n", 1}};
      (void)station::finish_command(j, r);
    }
    auto tail = station::events_after(j, last, 8);
    if (tail && tail->events.empty()) __builtin_trap();  // the event just recorded must be there
    (void)all;
  }
  return 0;
}
