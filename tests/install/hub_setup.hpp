// One test PKI per test program, its root trusted by the HTTPS client, and a hub fake that asks
// for a client certificate without requiring one (so a certificate sent by mistake is seen).
#pragma once

#include <stdexcept>

#include "tarvek-link/src/pfx/test_anchors.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/hub/hub_fake.hpp"
#include "tests/support/pki/pki.hpp"

namespace tarvek::station::test {

struct SharedPki {
  tarvek::test::TempDir dir;
  tarvek::test::pki::Pki pki{dir.path() / "pki"};
  SharedPki() {
    auto anchors = link::read_pem_certificates(pki.root().cert_pem);
    if (!anchors) throw std::runtime_error(error_chain_text(anchors.error()));
    link::add_test_trust_anchors(std::move(*anchors));
  }
};

inline SharedPki& shared_pki() {
  static SharedPki* s = new SharedPki;
  return *s;
}

inline HubOptions optional_client_certificate() {
  return HubOptions{shared_pki().pki.root().cert_pem, false};
}

}  // namespace tarvek::station::test
