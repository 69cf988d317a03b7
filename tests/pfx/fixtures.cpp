#include "tests/pfx/fixtures.hpp"

namespace tarvek::test {

namespace {
struct Owned {
  TempDir dir;
  pki::Pki pki{dir.path()};
};
}  // namespace

const pki::Pki& shared_pki() {
  static Owned s;
  return s.pki;
}

pki::Pki& scratch_pki() {
  static Owned s;
  return s.pki;
}

link::Der der_of(const pki::Issued& c) {
  std::string bytes = read_file(c.cert_der);
  return link::Der(bytes.begin(), bytes.end());
}

std::string text_of(const Error& e) { return error_chain_text(e); }

}  // namespace tarvek::test
