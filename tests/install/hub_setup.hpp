// One test PKI per test program, its root trusted by the HTTPS client, and a hub fake that asks
// for a client certificate without requiring one (so a certificate sent by mistake is seen).
#pragma once

#include <stdexcept>

#include "tests/support/helpers.hpp"
#include "tests/support/hub/hub_fake.hpp"
#include "tests/support/pki/trusted.hpp"

namespace tarvek::station::test {

inline HubOptions optional_client_certificate() {
  return HubOptions{tarvek::test::pki::trusted_pki().root().cert_pem, false};
}

}  // namespace tarvek::station::test
