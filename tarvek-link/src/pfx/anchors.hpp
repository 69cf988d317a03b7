// Trust anchors as the two TLS libraries hold them.
#pragma once

#include <memory>

#include "common/error.hpp"
#include "tarvek-link/src/pfx/ossl.hpp"
#include "tarvek-link/src/pfx/tls_config.hpp"

namespace tarvek::link::detail {

// One list of anchors that the OpenSSL store and the GnuTLS credentials of the same settings
// share, rather than each keeping a copy.
using SharedAnchors = std::shared_ptr<const TrustAnchors>;

// An OpenSSL store of the anchors, which decodes an anchor into its cache when a verification
// looks for its subject name. Fails with OpenSSL's error on a certificate it refuses.
Result<ossl::StorePtr> make_openssl_store(SharedAnchors anchors);

// The store of builtin_trust_anchors(), built once and rebuilt only when test anchors are
// added; one reference is the caller's. `anchors`, when given, receives the list it holds.
Result<ossl::StorePtr> default_openssl_store(SharedAnchors* anchors = nullptr);

}  // namespace tarvek::link::detail
