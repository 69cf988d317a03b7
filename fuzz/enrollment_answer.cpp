// Feeds the input, read as the hub's JSON answer, to save_enrollment on a fresh identity folder
// (through the Base64 decoder and, for complete answers, the PKCS#12 loader). Whatever the
// answer, the files land inside that folder and only under their own names.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "tarvek-station/src/install/identity/identity_files.hpp"

namespace {

namespace fs = std::filesystem;

// One scratch folder per fuzzing process, removed when the process exits.
struct Scratch {
  fs::path path;
  Scratch() : path(fs::temp_directory_path() / ("tarvek-fuzz-enroll-" + std::to_string(::getpid()))) {
    fs::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& sandbox() {
  static const Scratch s;
  return s.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvek;
  auto answer = json::parse_generic(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  const fs::path& box = sandbox();
  const fs::path dir = box / "identity";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directory(dir, ec);
  if (ec) __builtin_trap();

  auto saved = station::save_enrollment(dir, *answer);

  static const std::set<std::string> allowed = {"site.pfx", "maintenance-keys.txt", "identity.json"};
  for (const auto& e : fs::directory_iterator(box)) {
    if (e.path().filename() != "identity") __builtin_trap();  // something landed beside the folder
  }
  std::set<std::string> present;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!allowed.contains(name) || !e.is_regular_file()) __builtin_trap();
    present.insert(name);
  }
  // identity.json only with the other two, and a success only with all three.
  if (present.contains("identity.json") && present.size() != 3) __builtin_trap();
  if (saved && present.size() != 3) __builtin_trap();
  return 0;
}
