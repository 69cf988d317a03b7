#include "tests/support/pki/trusted.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tarvek-link/src/pfx/test_anchors.hpp"
#include "tests/support/helpers.hpp"

namespace tarvek::test::pki {

void trust_root(const Pki& pki) {
  auto anchors = link::read_pem_certificates(pki.root().cert_pem);
  if (!anchors) {
    std::fprintf(stderr, "test PKI root: %s\n", error_chain_text(anchors.error()).c_str());
    std::abort();
  }
  link::add_test_trust_anchors(std::move(*anchors));
}

Pki& trusted_pki() {
  struct Holder {
    TempDir dir;
    Pki pki{dir.path() / "pki"};
    Holder() { trust_root(pki); }
  };
  // Kept for the whole process (threads may use it while statics are destroyed), and its files
  // removed at exit by the process that made them: a forked child that exits leaves them be.
  static Holder* holder = [] {
    auto* h = new Holder;
    static const std::filesystem::path folder = h->dir.path();
    static const pid_t maker = ::getpid();
    std::atexit([] {
      if (::getpid() != maker) return;
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
    return h;
  }();
  return holder->pki;
}

}  // namespace tarvek::test::pki
