// Installing a 64-file, 256 MiB component release from the HTTP/1.1 test server into a fresh
// store, against curl fetching the same URLs in one process followed by sha256sum and sync of
// the files (ours flushes each file too). Then the keep check of the installed version against
// sha256sum of its files. Best of a few rounds each; the last line is the ratio ours / reference
// for the installation.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "tarvek-station/src/components/release_install.hpp"
#include "tests/support/fake_command_runner.hpp"
#include "bench/support.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/https/https_server.hpp"
#include "tests/support/pki/trusted.hpp"

namespace fs = std::filesystem;
namespace sc = tarvek::station::components;
namespace th = tarvek::test::https;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FILES = 64;
constexpr std::size_t FILE_SIZE = 4u * 1024 * 1024;  // 64 x 4 MiB = 256 MiB
constexpr int ROUNDS = 3;

using tarvek::bench::die;
using tarvek::bench::seconds_since;

// Each f times itself and returns the seconds, so clearing folders, building arguments and
// checking results inside it stay out of the figure.
template <class F>
double best_of(F f) {
  return tarvek::bench::best_of(ROUNDS, f);
}

tarvek::test::RunResult run(const std::string& exe, const std::vector<std::string>& args) {
  return tarvek::bench::run_tool(exe, args);
}

}  // namespace

int main() {
  tarvek::test::TempDir dir;
  tarvek::test::pki::Pki pki(dir.path() / "pki");
  tarvek::test::pki::trust_root(pki);

  // The published files, random so that nothing compresses or repeats.
  const fs::path published = dir.path() / "docs" / "components";
  fs::create_directories(published);
  sc::Release release;
  release.name = "astap-d80";
  release.version = "2024.1";
  release.kind = sc::ComponentKind::Data;
  // The fixed seed gives the same bytes, and so the same hashes, on each run of the program.
  std::mt19937_64 rng(42);
  std::string content(FILE_SIZE, '\0');
  for (int i = 0; i < FILES; ++i) {
    // Eight bytes per draw: 4194304 / 8 = 524288 draws fill the buffer exactly. With a size that
    // is not a multiple of 8, the last few bytes would stay zero in every file.
    for (std::size_t k = 0; k + 8 <= content.size(); k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(content.data() + k, &v, 8);
    }
    // The hash serves as published file name, as last part of the URL and as the digest recorded
    // in the release. The path db/d80_0.1476 and its like matter only for where a file lands once
    // installed.
    const std::string sha = tarvek::hex_lower(tarvek::platform::sha256_bytes(content));
    tarvek::test::write_file(published / sha, content);
    release.files.push_back(sc::ComponentFile{"db/d80_" + std::to_string(i) + ".1476", FILE_SIZE, sha});
  }

  th::HttpsServer server(th::ServerOptions{pki.server_chain_pem(), pki.server().key_pem, pki.root().cert_pem, true,
                                           false, dir.path() / "docs"});
  // The server is given docs as its root, so a request under /files/components/ reaches the files
  // written to docs/components above.
  const std::string files_base = "https://localhost:" + std::to_string(server.port()) + "/files/components/";

  tarvek::test::FakeCommandRunner runner;  // a data release runs no tool
  sc::InstallOptions options(runner);
  const sc::DownloadFile download = [&](const std::string& sha, std::uint64_t bytes, const fs::path& target) {
    return sc::download_component_file(files_base, sha, bytes, target);
  };
  const fs::path storage = dir.path() / "data";
  const fs::path version_folder = storage / "station" / "components" / release.name / release.version;

  // The storage is emptied before the clock starts. Otherwise the second round would find the
  // version in place and fetch nothing, which is just what the keep check measures. The last
  // round's installation stays on disk, and the keep check and its reference both need it, so they
  // must come after this.
  const double ours = best_of([&] {
    std::error_code ec;
    fs::remove_all(storage, ec);
    auto t = Clock::now();
    auto r = sc::install_component_release(storage, release, download, {}, tarvek::StopFlag(), options);
    const double s = seconds_since(t);
    if (!r) die(tarvek::error_chain_text(r.error()));
    if ((*r)["fetched_files"] != FILES) die("not every file was fetched");
    return s;
  });

  const fs::path ref = dir.path() / "curl";
  const double reference = best_of([&] {
    std::error_code ec;
    fs::remove_all(ref, ec);
    fs::create_directories(ref);
    std::vector<std::string> curl_args{"-sS", "--fail", "--http1.1", "--cacert", pki.root().cert_pem.string()};
    std::vector<std::string> targets;
    // One curl process gets an -o, target and URL triple per file: 64 x 3 = 192 arguments after
    // the 5 fixed ones. The targets are kept as well, because sha256sum and sync take the same
    // list.
    for (const auto& f : release.files) {
      targets.push_back((ref / f.sha256).string());
      curl_args.insert(curl_args.end(), {"-o", targets.back(), files_base + f.sha256});
    }
    // The three tools run one after another, so the reference is the sum of their times.
    auto t = Clock::now();
    run("/usr/bin/curl", curl_args);
    run("/usr/bin/sha256sum", targets);
    run("/usr/bin/sync", targets);
    return seconds_since(t);
  });

  // The installed version checked again: every file hashed, nothing downloaded.
  const double keep = best_of([&] {
    auto t = Clock::now();
    auto r = sc::install_component_release(storage, release, download, {}, tarvek::StopFlag(), options);
    const double s = seconds_since(t);
    if (!r) die(tarvek::error_chain_text(r.error()));
    // The storage was not cleared here, so any fetch would mean that the installed version was not
    // kept, and the time would include downloading.
    if ((*r)["fetched_files"] != 0) die("the keep check downloaded");
    return s;
  });
  std::vector<std::string> installed;
  // Release paths all start with db/, so the file name put back under db gives the installed path:
  // db/d80_0.1476 becomes db/d80_0.1476 inside the version folder.
  for (const auto& f : release.files) installed.push_back((version_folder / "db" / fs::path(f.path).filename()).string());
  const double keep_reference = best_of([&] {
    auto t = Clock::now();
    run("/usr/bin/sha256sum", installed);
    return seconds_since(t);
  });

  // 64 x 4194304 / 1048576 = 256, so an installation of 2 s prints as 128 MiB/s.
  const double mib = FILES * static_cast<double>(FILE_SIZE) / (1024.0 * 1024.0);
  std::printf("release: %d files, %.0f MiB, best of %d\n", FILES, mib, ROUNDS);
  std::printf("install (ours):                 %.3f s  (%.0f MiB/s)\n", ours, mib / ours);
  std::printf("curl + sha256sum + sync:        %.3f s  (%.0f MiB/s)\n", reference, mib / reference);
  std::printf("keep check (ours):              %.3f s\n", keep);
  std::printf("sha256sum of the installed:     %.3f s\n", keep_reference);
  // Below 1 ours is the faster: 0.9 s against 1.2 s prints 0.75.
  std::printf("keep check ratio ours / sha256sum: %.2f\n", keep / keep_reference);
  std::printf("ratio ours / reference: %.2f\n", ours / reference);
  return 0;
}
