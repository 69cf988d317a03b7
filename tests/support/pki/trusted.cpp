/*
 * Reads a test PKI's root certificate back from its PEM file and registers it as a link trust
 * anchor, aborting if the read fails; the shared PKI does this once, when first asked for.
 */
#include "tests/support/pki/trusted.hpp"

#include <cstdio>
#include <cstdlib>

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
  static Holder* holder = new Holder;
  return holder->pki;
}

}  // namespace tarvek::test::pki
