// Fixtures shared by the identity and TLS tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tarvek-link/src/pfx/identity.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/pki/pki.hpp"

namespace tarvek::test {

// One test PKI (EC keys) per test process, made on first use and removed at exit.
const pki::Pki& shared_pki();
// A scratch PKI maker writing into its own folder, for certificates a test shapes itself.
pki::Pki& scratch_pki();

link::Der der_of(const pki::Issued& c);
std::string text_of(const Error& e);

}  // namespace tarvek::test
