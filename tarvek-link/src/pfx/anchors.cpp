// The built-in public web roots, and the anchors tests add to them.
#include <mutex>

#include <openssl/err.h>

#include "common/text.hpp"
#include "tarvek-link/src/pfx/anchors.hpp"
#include "tarvek-link/src/pfx/identity.hpp"
#include "tarvek-link/src/pfx/secret_file.hpp"
#include "tarvek-link/src/pfx/test_anchors.hpp"

namespace tarvek::link {
namespace detail {
// Generated at build time (builtin_anchors.cmake).
extern const char* const BUILTIN_ANCHOR_PEMS[];
extern const std::size_t BUILTIN_ANCHOR_COUNT;
}  // namespace detail

namespace {

// The embedded roots, decoded afresh on every call: the few callers (the link settings once per
// role, the OpenSSL store when it is built) keep what they need, and a decoded copy kept here
// would cost some 200 KB for the life of the process. They are part of the program, so a
// failure is a build fault.
TrustAnchors builtin_der() {
  TrustAnchors out;
  out.reserve(detail::BUILTIN_ANCHOR_COUNT);
  for (std::size_t k = 0; k < detail::BUILTIN_ANCHOR_COUNT; ++k) {
    std::string_view pem(detail::BUILTIN_ANCHOR_PEMS[k]);
    auto certs = pem_certificates(
        std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(pem.data()), pem.size()));
    if (certs) out.insert(out.end(), std::make_move_iterator(certs->begin()), std::make_move_iterator(certs->end()));
  }
  return out;
}

struct TestAnchors {
  std::mutex mutex;
  TrustAnchors anchors;
  std::uint64_t generation = 0;
  // The OpenSSL store of builtin + test anchors, and the generation it was built for.
  ossl::StorePtr store;
  std::uint64_t store_generation = 0;
};

TestAnchors& test_anchors() {
  static TestAnchors t;
  return t;
}

}  // namespace

TrustAnchors builtin_trust_anchors() {
  TrustAnchors out = builtin_der();
  auto& t = test_anchors();
  std::lock_guard lock(t.mutex);
  out.insert(out.end(), t.anchors.begin(), t.anchors.end());
  return out;
}

void add_test_trust_anchors(TrustAnchors anchors) {
  auto& t = test_anchors();
  std::lock_guard lock(t.mutex);
  t.anchors.insert(t.anchors.end(), std::make_move_iterator(anchors.begin()),
                   std::make_move_iterator(anchors.end()));
  ++t.generation;
}

Result<TrustAnchors> read_pem_certificates(const std::filesystem::path& path) {
  TRY(SecretBytes bytes, read_secret_file(path));
  TRY(TrustAnchors certs, pem_certificates(std::span<const unsigned char>(bytes.data(), bytes.size())));
  if (certs.empty()) return fail("no certificate in " + path_text(path));
  return certs;
}

namespace detail {

Result<ossl::StorePtr> make_openssl_store(const TrustAnchors& anchors) {
  ERR_clear_error();
  ossl::StorePtr store(X509_STORE_new());
  if (!store) return fail(ossl::error());
  for (const auto& der : anchors) {
    const unsigned char* p = der.data();
    ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) return fail(ossl::error("invalid trust anchor"));
    // add_cert takes its own reference; a repeated anchor is not an error.
    if (X509_STORE_add_cert(store.get(), x.get()) != 1) return fail(ossl::error());
  }
  return store;
}

Result<ossl::StorePtr> default_openssl_store() {
  auto& t = test_anchors();
  std::unique_lock lock(t.mutex);
  if (!t.store || t.store_generation != t.generation) {
    TrustAnchors all = builtin_der();
    all.insert(all.end(), t.anchors.begin(), t.anchors.end());
    const std::uint64_t generation = t.generation;
    lock.unlock();
    TRY(ossl::StorePtr fresh, make_openssl_store(all));
    lock.lock();
    t.store = std::move(fresh);
    t.store_generation = generation;
  }
  if (X509_STORE_up_ref(t.store.get()) != 1) return fail(ossl::error());
  return ossl::StorePtr(t.store.get());
}

}  // namespace detail
}  // namespace tarvek::link
