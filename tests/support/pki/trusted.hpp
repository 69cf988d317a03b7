// A test PKI whose root the program's own TLS clients trust (the HTTPS client and the link), for
// tests and benchmarks that talk to a local hub signed by it.
#pragma once

#include "tests/support/pki/pki.hpp"

namespace tarvek::test::pki {

// Adds `pki`'s root to this process's trust anchors; a failure ends the program.
void trust_root(const Pki& pki);

// One test PKI per program, made on first use and trusted at once. It is never destroyed: hub
// fakes and client threads may use its files until the program ends.
Pki& trusted_pki();

}  // namespace tarvek::test::pki
