// Extra trust anchors for tests and the tarvek-agent-testing executable, which must reach a
// local hub signed by a test CA. The product itself never calls these.
#pragma once

#include <filesystem>

#include "common/error.hpp"
#include "tarvek-link/src/pfx/tls_config.hpp"

namespace tarvek::link {

// Appends anchors to every list builtin_trust_anchors() returns from now on, for the whole
// process (so web_tls_config and link_tls_config without a list trust them too).
void add_test_trust_anchors(TrustAnchors anchors);

// Every certificate of a PEM file, as DER. A file without one fails ("no certificate in {}").
Result<TrustAnchors> read_pem_certificates(const std::filesystem::path& path);

}  // namespace tarvek::link
