// A verified program download (GET into memory, SHA-256, temporary file, flush, rename) of a
// 64 MiB program from the hub fake, against the command line doing the same work: curl -o of the
// same URL, sha256sum of the file and sync of the file. The last line is the time ratio
// ours / reference.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "tarvek-station/src/install/downloads.hpp"
#include "bench/support.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/hub/hub_fake.hpp"
#include "tests/support/pki/trusted.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t PROGRAM_SIZE = 64ull * 1024 * 1024;
constexpr int ROUNDS = 5;  // best of

using tarvek::bench::die;

// Best time in seconds of ROUNDS runs of f, each of which must leave the program at `out`.
template <class F>
double best_seconds(const fs::path& out, F f) {
  return tarvek::bench::best_time_to_file(ROUNDS, out, PROGRAM_SIZE, f);
}

void run(const std::string& exe, const std::vector<std::string>& args, const std::string& must_print = "") {
  tarvek::bench::run_tool(exe, args, must_print);
}

}  // namespace

int main() {
  tarvek::test::TempDir dir;
  tarvek::test::pki::Pki pki(dir.path() / "pki");
  tarvek::test::pki::trust_root(pki);

  std::string program(PROGRAM_SIZE, '\0');
  std::mt19937_64 rng(7);
  for (auto& c : program) c = static_cast<char>(rng());
  const std::string sha = tarvek::hex_lower(tarvek::platform::sha256_bytes(program));
  fs::create_directories(dir / "tree" / "tarvek-capture");
  {
    std::ofstream f(dir / "tree" / "tarvek-capture" / (sha + ".exe"), std::ios::binary);
    f.write(program.data(), static_cast<std::streamsize>(program.size()));
  }
  program.clear();
  program.shrink_to_fit();

  tarvek::station::test::FakeHub hub(pki.server_chain_pem(), pki.server().key_pem, tarvek::station::test::HubOptions{});
  hub.serve_downloads("/downloads/station/v3/", dir / "tree");
  const std::string url =
      tarvek::station::program_download_url(hub.origin() + "/downloads/station/v3/", "tarvek-capture", sha);

  // Programs land on a memory file system when there is one, so the disk's speed does not blur
  // the comparison (both sides flush the file all the same).
  const fs::path out_dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : dir.path();
  const fs::path out = out_dir / ("tarvek-bench-download-" + std::to_string(::getpid()));

  const double ours = best_seconds(out, [&] {
    auto r = tarvek::station::download_verified(url, sha, out);
    if (!r) die(tarvek::error_chain_text(r.error()));
  });
  const double reference = best_seconds(out, [&] {
    run("/usr/bin/curl", {"-sS", "--fail", "-4", "--cacert", pki.root().cert_pem.string(), "-o", out.string(), url});
    run("/usr/bin/sha256sum", {out.string()}, sha);
    run("/usr/bin/sync", {out.string()});
  });

  std::printf("verified download of a %llu MiB program to %s, best of %d runs\n",
              static_cast<unsigned long long>(PROGRAM_SIZE >> 20), out_dir.c_str(), ROUNDS);
  std::printf("%-32s %10s %10s\n", "", "seconds", "MiB/s");
  std::printf("%-32s %10.3f %10.1f\n", "download_verified", ours, 64.0 / ours);
  std::printf("%-32s %10.3f %10.1f\n", "curl -o + sha256sum + sync", reference, 64.0 / reference);
  std::printf("time ratio ours/reference: %.3f\n", ours / reference);
  return 0;
}
