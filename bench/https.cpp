// HTTPS download throughput against the curl command line program (same server, same file),
// over HTTP/2 (nghttpd) and HTTP/1.1 (our Beast test server), and the latency of a small GET on
// a pooled connection against one on a new connection. The last lines are the ratios
// ours / curl, one per protocol.
#include <sys/stat.h>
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
#include "tarvek-station/src/station/web/request.hpp"
#include "bench/support.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/https/https_server.hpp"
#include "tests/support/https/nghttpd.hpp"
#include "tests/support/pki/trusted.hpp"

namespace fs = std::filesystem;
namespace web = tarvek::station::web;
namespace th = tarvek::test::https;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t FILE_SIZE = 256ull * 1024 * 1024;
constexpr int ROUNDS = 3;       // best of
constexpr int LATENCY_GETS = 200;

using tarvek::bench::die;
using tarvek::bench::seconds_since;

// Best throughput in MiB/s of ROUNDS runs of f, which must leave FILE_SIZE bytes at `out`.
template <class F>
double best_mibps(const fs::path& out, F f) {
  return static_cast<double>(FILE_SIZE) / (1024.0 * 1024.0) / tarvek::bench::best_time_to_file(ROUNDS, out, FILE_SIZE, f);
}

double ours(const std::string& url, const fs::path& out) {
  return best_mibps(out, [&] {
    auto r = web::download_to_file(url, out, FILE_SIZE);
    if (!r) die(tarvek::error_chain_text(r.error()));
  });
}

double curl(const std::string& url, const fs::path& out, const fs::path& ca, const std::string& proto) {
  return best_mibps(out, [&] {
    auto r = tarvek::test::run_program("/usr/bin/curl", {"-sS", "--fail", proto, "--cacert", ca.string(), "-o",
                                                         out.string(), url});
    if (r.exit_code != 0) die("curl: " + r.err);
  });
}

double mean_get_ms(const std::string& url) {
  auto t = Clock::now();
  for (int i = 0; i < LATENCY_GETS; ++i) {
    auto r = web::http_request(url, "GET", "", {}, std::nullopt, 1 << 20, {});
    if (!r || r->status != 200) die(r ? "status " + std::to_string(r->status) : tarvek::error_chain_text(r.error()));
  }
  return seconds_since(t) * 1000.0 / LATENCY_GETS;
}

}  // namespace

int main() {
  tarvek::test::TempDir dir;
  tarvek::test::pki::Pki pki(dir.path() / "pki");
  tarvek::test::pki::trust_root(pki);

  // Downloads land on a memory file system when there is one, so the disk's speed (and the
  // flush that download_to_file makes) does not blur the comparison.
  fs::path out_dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : dir.path();
  fs::path out = out_dir / ("tarvek-bench-https-" + std::to_string(::getpid()));
  fs::path docroot = dir.path() / "docs";
  fs::create_directories(docroot);
  {
    std::vector<char> block(1 << 20);
    std::mt19937_64 rng(42);
    std::ofstream f(docroot / "big.bin", std::ios::binary);
    for (std::uint64_t done = 0; done < FILE_SIZE; done += block.size()) {
      for (auto& c : block) c = static_cast<char>(rng());
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  th::Nghttpd h2(th::NghttpdOptions{pki.server_chain_pem(), pki.server().key_pem, docroot, false, false, {}});
  th::HttpsServer h1(th::ServerOptions{pki.server_chain_pem(), pki.server().key_pem, pki.root().cert_pem, true,
                                       false, docroot});
  th::HttpsServer h1_closing(th::ServerOptions{pki.server_chain_pem(), pki.server().key_pem, pki.root().cert_pem,
                                               true, false, docroot});
  h1_closing.set_announce_close(true);

  const std::string h2_url = "https://localhost:" + std::to_string(h2.port()) + "/big.bin";
  const std::string h1_url = "https://localhost:" + std::to_string(h1.port()) + "/files/big.bin";
  const fs::path ca = pki.root().cert_pem;

  double h2_ours = ours(h2_url, out);
  double h2_curl = curl(h2_url, out, ca, "--http2");
  double h1_ours = ours(h1_url, out);
  double h1_curl = curl(h1_url, out, ca, "--http1.1");

  const std::string small = "/bytes/100";
  double pooled = mean_get_ms("https://localhost:" + std::to_string(h1.port()) + small);
  double fresh = mean_get_ms("https://localhost:" + std::to_string(h1_closing.port()) + small);

  std::printf("download of %llu MiB to %s, best of %d runs\n", static_cast<unsigned long long>(FILE_SIZE >> 20),
              out_dir.c_str(), ROUNDS);
  std::printf("%-10s %14s %14s\n", "protocol", "ours MiB/s", "curl MiB/s");
  std::printf("%-10s %14.1f %14.1f\n", "HTTP/2", h2_ours, h2_curl);
  std::printf("%-10s %14.1f %14.1f\n", "HTTP/1.1", h1_ours, h1_curl);
  std::printf("small GET, mean of %d (HTTP/1.1): pooled connection %.3f ms, new connection %.3f ms\n",
              LATENCY_GETS, pooled, fresh);
  std::printf("HTTP/2 throughput ratio ours/curl: %.3f\n", h2_ours / h2_curl);
  std::printf("HTTP/1.1 throughput ratio ours/curl: %.3f\n", h1_ours / h1_curl);
  return 0;
}
