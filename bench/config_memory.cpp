// Peak memory of loading a large station.json: load_station_config against nlohmann::json::parse
// of the same bytes, each in a fresh child process so that one peak does not hide another.
// Two files of about 100 MB: a valid one whose bulk is a filter list the records keep, and one
// that fails on a large unknown member. Prints the four peak RSS figures and, as the last line,
// the larger of the two ratios ours / nlohmann's.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json_file.hpp"
#include "tarvek-station/src/config/station_config.hpp"

extern char** environ;

namespace {

constexpr std::size_t TARGET_BYTES = 100u * 1000 * 1000;

const char* HEAD = R"({
  "devices": {
    "main": {"driver": "zwo-asi", "library": "/opt/zwo/libASICamera2.so", "serial": "1f2e3d4c"},
    "filter_wheel": {"driver": "zwo-efw", "library": "/opt/zwo/libEFWFilter.so", "names": [)";
const char* SITE = R"(]}
  },
  "site": {"longitude_east": 100.5, "storage": "/var/lib/tarvek", "centering_tolerance_px": 20.0,
           "calibration_nudge_degrees": 0.5, "recentre_fraction": 0.25},
  "link": {"host": "hub.tarvek.invalid", "port": 14568, "site": "station-01", "identity": "/etc/tarvek/identity.json"})";

void write_text(const std::filesystem::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// Valid: about 9 million filter names, all of which the wheel's record keeps.
std::string valid_document() {
  std::string s = HEAD;
  s.reserve(TARGET_BYTES + 4096);
  char name[32];
  for (std::size_t k = 0; s.size() < TARGET_BYTES; ++k) {
    std::snprintf(name, sizeof name, "%s\"F%07zu\"", k ? "," : "", k);
    s += name;
  }
  return s + SITE + "\n}\n";
}

// Invalid: a small valid configuration plus one unknown member holding 50 million zeros.
std::string invalid_document() {
  std::string s = std::string(HEAD) + "\"L\"" + SITE + ",\n  \"zz_notes\": [";
  s.reserve(TARGET_BYTES + 4096);
  s += "0";
  while (s.size() < TARGET_BYTES) s += ",0";
  return s + "]\n}\n";
}

// Runs this program as a child that loads `file` one way; returns its peak RSS in KiB, or -1
// when the child did not end as expected (exit code `want`).
long child_peak_kib(const char* self, const char* how, const std::string& file, int want) {
  const char* argv[] = {self, "--child", how, file.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != want) {
    std::fprintf(stderr, "child %s %s ended with status %d\n", how, file.c_str(), status);
    return -1;
  }
  return ru.ru_maxrss;
}

int child(const char* how, const char* file) {
  if (std::strcmp(how, "ours") == 0) {
    auto config = tarvek::station::load_station_config(file);
    if (!config) {
      // The one failure expected: the unknown member, not the memory.
      const std::string text = tarvek::error_chain_text(config.error());
      if (text.rfind("unknown field `zz_notes`", 0) == 0) return 1;
      std::fprintf(stderr, "%s\n", text.c_str());
      return 3;
    }
    return config->devices.filter_wheel ? 0 : 2;
  }
  auto bytes = tarvek::read_file_bytes(file);
  if (!bytes) return 2;
  auto doc = nlohmann::json::parse(*bytes);
  return doc.is_object() ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3]);

  char tmpl[] = "/tmp/tarvek-config-memory-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  const auto valid = (dir / "valid.json").string();
  const auto invalid = (dir / "invalid.json").string();
  write_text(valid, valid_document());
  write_text(invalid, invalid_document());

  const char* self = "/proc/self/exe";
  char path[4096];
  ssize_t n = readlink(self, path, sizeof path - 1);
  if (n <= 0) return 1;
  path[n] = '\0';

  struct Row {
    const char* name;
    std::string file;
    int ours_exit;
  };
  const Row rows[] = {{"valid", valid, 0}, {"large unknown member", invalid, 1}};
  double worst = 0;
  bool ok = true;
  for (const auto& r : rows) {
    long ours = child_peak_kib(path, "ours", r.file, r.ours_exit);
    long theirs = child_peak_kib(path, "nlohmann", r.file, 0);
    if (ours < 0 || theirs <= 0) {
      ok = false;
      continue;
    }
    double ratio = static_cast<double>(ours) / static_cast<double>(theirs);
    worst = std::max(worst, ratio);
    std::printf("%s (%ju bytes): load_station_config peak %.1f MiB, nlohmann::json::parse peak %.1f MiB, ratio %.3f\n",
                r.name, static_cast<std::uintmax_t>(std::filesystem::file_size(r.file)), ours / 1024.0,
                theirs / 1024.0, ratio);
  }
  std::filesystem::remove_all(dir);
  if (!ok) return 1;
  std::printf("ratio ours/nlohmann (larger of the two): %.3f\n", worst);
  return 0;
}
