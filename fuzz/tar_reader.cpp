// Unpacks the input as an uncompressed tar stream into a fresh folder, then checks that only
// regular files and folders were made, and nothing beside that folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "tarvek-station/src/components/tar_reader_internal.hpp"

namespace fs = std::filesystem;

namespace {

// One scratch folder per fuzzing process, removed when the process exits.
struct Scratch {
  fs::path path;
  Scratch() : path(fs::temp_directory_path() / ("tarvek-fuzz-tar-" + std::to_string(::getpid()))) {
    fs::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& scratch() {
  static const Scratch s;
  return s.path;
}

[[noreturn]] void fault(const char* what, const fs::path& p) {
  std::fprintf(stderr, "%s: %s\n", what, p.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& outer = scratch();
  const fs::path target = outer / "t";
  std::error_code ec;
  fs::remove_all(target, ec);
  fs::create_directories(target);

  tarvek::station::components::MemorySource src(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)tarvek::station::components::extract_tar_stream(src, target);

  for (const auto& e : fs::directory_iterator(outer)) {
    if (e.path() != target) fault("made beside the target", e.path());
  }
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    auto st = it->symlink_status();
    if (!fs::is_regular_file(st) && !fs::is_directory(st)) fault("neither file nor folder", it->path());
  }
  fs::remove_all(target, ec);
  return 0;
}
