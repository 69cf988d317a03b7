// The built-in public web roots, and the anchors tests add to them.
#include <mutex>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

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
  detail::SharedAnchors store_anchors;  // the list behind `store`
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

namespace {

// The anchors behind a store, as DER with the hash of each subject name. The store decodes an
// anchor only when a verification asks for its name (a decoded certificate costs some 6 KB and
// a verification needs one or two of the list), as a store reading a folder of hashed files
// does.
struct LazyAnchors {
  struct Hash {
    unsigned long subject = 0;
    bool known = false;
  };
  SharedAnchors ders;
  std::vector<Hash> hashes;  // one for each of `ders`
};

// Puts every anchor whose subject is `name` into the store's cache and hands one of them out.
// OpenSSL takes its own reference to what a lookup hands out; like the folder lookup, this one
// keeps none, the store's cache holding the certificates. Leaves OpenSSL's error queue as it was.
int load_anchors_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr || ret == nullptr) return 0;
  const auto* set = static_cast<const LazyAnchors*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (set == nullptr || store == nullptr) return 0;
  ERR_set_mark();
  int hashed = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
  bool matched = false;
  for (std::size_t k = 0; k < set->ders->size(); ++k) {
    if (hashed && set->hashes[k].known && set->hashes[k].subject != hash) continue;
    const Der& der = (*set->ders)[k];
    const unsigned char* p = der.data();
    ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x || X509_NAME_cmp(X509_get_subject_name(x.get()), name) != 0) continue;
    // The store takes its own reference; one that is there already (another verification may
    // have just loaded it) is not added twice.
    if (X509_STORE_add_cert(store, x.get()) == 1) matched = true;
  }
  int found = 0;
  if (matched && X509_STORE_lock(store) == 1) {
    X509_OBJECT* cached =
        X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* cert = cached ? X509_OBJECT_get0_X509(cached) : nullptr;
    if (cert && X509_OBJECT_set1_X509(ret, cert) == 1) {
      X509_free(cert);  // the reference set1 took: the cache keeps the certificate
      found = 1;
    }
    X509_STORE_unlock(store);
  }
  ERR_pop_to_mark();
  return found;
}

void free_lazy_anchors(X509_LOOKUP* lookup) {
  delete static_cast<LazyAnchors*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

// One method for every store, made once and kept for the life of the process.
X509_LOOKUP_METHOD* lazy_anchor_method() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("tarvek trust anchors");
    if (m && (X509_LOOKUP_meth_set_get_by_subject(m, load_anchors_by_subject) != 1 ||
              X509_LOOKUP_meth_set_free(m, free_lazy_anchors) != 1)) {
      X509_LOOKUP_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

}  // namespace

Result<ossl::StorePtr> make_openssl_store(SharedAnchors anchors) {
  ERR_clear_error();
  if (!anchors) anchors = std::make_shared<const TrustAnchors>();
  // Every anchor is decoded once here, so one that OpenSSL refuses fails the build as before.
  auto set = std::make_unique<LazyAnchors>();
  set->hashes.reserve(anchors->size());
  for (const auto& der : *anchors) {
    const unsigned char* p = der.data();
    ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) return fail(ossl::error("invalid trust anchor"));
    LazyAnchors::Hash h;
    int hashed = 0;
    h.subject = X509_NAME_hash_ex(X509_get_subject_name(x.get()), nullptr, nullptr, &hashed);
    h.known = hashed == 1;
    ERR_clear_error();
    set->hashes.push_back(h);
  }
  set->ders = std::move(anchors);
  ossl::StorePtr store(X509_STORE_new());
  if (!store) return fail(ossl::error());
  X509_LOOKUP_METHOD* method = lazy_anchor_method();
  if (method == nullptr) return fail(ossl::error());
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), method);  // owned by the store
  if (lookup == nullptr) return fail(ossl::error());
  if (X509_LOOKUP_set_method_data(lookup, set.get()) != 1) return fail(ossl::error());
  set.release();  // the lookup's now: free_lazy_anchors deletes it with the store
  return store;
}

Result<ossl::StorePtr> default_openssl_store(SharedAnchors* anchors) {
  auto& t = test_anchors();
  std::unique_lock lock(t.mutex);
  if (!t.store || t.store_generation != t.generation) {
    TrustAnchors all = builtin_der();
    all.insert(all.end(), t.anchors.begin(), t.anchors.end());
    auto shared = std::make_shared<const TrustAnchors>(std::move(all));
    const std::uint64_t generation = t.generation;
    lock.unlock();
    TRY(ossl::StorePtr fresh, make_openssl_store(shared));
    lock.lock();
    t.store = std::move(fresh);
    t.store_anchors = std::move(shared);
    t.store_generation = generation;
  }
  if (X509_STORE_up_ref(t.store.get()) != 1) return fail(ossl::error());
  if (anchors) *anchors = t.store_anchors;
  return ossl::StorePtr(t.store.get());
}

}  // namespace detail
}  // namespace tarvek::link
