// TLS client settings: an OpenSSL context (HTTPS) and GnuTLS credentials (the QUIC link).
#include "tarvek-link/src/pfx/tls_config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "tarvek-link/src/pfx/anchors.hpp"
#include "tarvek-link/src/pfx/ossl.hpp"

namespace tarvek::link {
namespace {

// TLS 1.3 only; QUIC has no room for the middlebox-compatibility records.
constexpr const char* LINK_PRIORITY = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
// Matches the range make_ssl_ctx sets for Use::Web, TLS 1.2 and 1.3.
constexpr const char* WEB_PRIORITY = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

Error gnutls_error(int rc) { return Error(gnutls_strerror(rc)); }

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// ------------------------------------------------------------------ OpenSSL

// Verification is never skipped: a leaf checked on a connection that was given no name to
// check it against is refused, instead of being accepted for any name.
int verify_requires_name(int ok, X509_STORE_CTX* x) {
  // OpenSSL's own verdict comes first: a failure is passed on and not turned into success.
  // Certificates above the leaf (depth other than 0) carry no host name, so they need no further
  // test.
  if (!ok) return 0;
  if (X509_STORE_CTX_get_error_depth(x) != 0) return 1;
  // prepare_openssl leaves either a host or an IP address in these parameters, so finding one of
  // them proves that a name check was configured. The address text is allocated for us and has to
  // be freed.
  X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(x);
  if (X509_VERIFY_PARAM_get0_host(p, 0) != nullptr) return 1;
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(p)) {
    OPENSSL_free(ip);
    return 1;
  }
  // Without an error code set here, the failed handshake would have no verification error
  // explaining the refusal.
  X509_STORE_CTX_set_error(x, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

// The DER of PKCS#1 and SEC1 is read as a fixed key type, RSA or EC, whereas PKCS#8 names its
// algorithm inside and is unwrapped first. A wrong key_form therefore ends as a null key and the
// error below.
Result<ossl::PkeyPtr> openssl_key(const SiteIdentity& id) {
  const unsigned char* p = id.key.data();
  const long len = static_cast<long>(id.key.size());
  ossl::PkeyPtr key;
  switch (id.key_form) {
    case KeyForm::Pkcs8: {
      ossl::P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
      if (p8) key.reset(EVP_PKCS82PKEY(p8.get()));
      break;
    }
    case KeyForm::Pkcs1: key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len)); break;
    case KeyForm::Sec1: key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len)); break;
  }
  if (!key) return fail(ossl::error("invalid private key"));
  return key;
}

// The leaf must go in first: SSL_CTX_add1_chain_cert attaches to the context's current
// certificate, which SSL_CTX_use_certificate selects. The key follows, so the last check can
// compare it with the leaf.
Result<void> openssl_identity(SSL_CTX* ctx, const SiteIdentity& id) {
  if (id.chain.empty()) return fail("no certificate in the identity");
  for (std::size_t k = 0; k < id.chain.size(); ++k) {
    const unsigned char* p = id.chain[k].data();
    ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(id.chain[k].size())));
    if (!x) return fail(ossl::error("invalid certificate"));
    // Both calls take their own reference, so `x` may be released at the end of each round.
    int ok = k == 0 ? SSL_CTX_use_certificate(ctx, x.get()) : SSL_CTX_add1_chain_cert(ctx, x.get());
    if (ok != 1) return fail(ossl::error());
  }
  TRY(ossl::PkeyPtr key, openssl_key(id));
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return fail(ossl::error());
  if (SSL_CTX_check_private_key(ctx) != 1) return fail(ossl::error());
  return {};
}

// Each name is preceded by its length in one byte: "mqtt" becomes 4 and the four letters, 5 bytes
// in all, and "http/1.1" becomes 9 bytes. A name must thus be 1 to 255 bytes long.
std::string alpn_wire(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    out.push_back(static_cast<char>(n.size()));
    out += n;
  }
  return out;
}

Result<ossl::SslCtxPtr> make_ssl_ctx(TlsClientConfig::Use use, ossl::StorePtr store,
                                     const std::optional<SiteIdentity>& id,
                                     const std::vector<std::string>& alpn) {
  ERR_clear_error();
  ossl::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(ossl::error());
  const int min = use == TlsClientConfig::Use::Link ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(ctx.get(), min) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return fail(ossl::error());
  }
  // set1 adds a reference of the context's own; the one in `store` is dropped on return, and the
  // anchors stay alive with the context.
  SSL_CTX_set1_cert_store(ctx.get(), store.get());
  // Any anchor may end a chain, as a trust anchor does, even when it is not self-signed.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // A wildcard must fill the whole label: "*.example" style names still match, "h*.example" ones
  // do not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, verify_requires_name);
  if (id) TRY_VOID(openssl_identity(ctx.get(), *id));
  const std::string wire = alpn_wire(alpn);
  // This call returns 0 on success, unlike the other setters here, hence the reversed test.
  if (SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0) {
    return fail(ossl::error());
  }
  return ctx;
}

// ------------------------------------------------------------------ GnuTLS

struct ClientCert {
  // Leaf first. retrieve_client_cert hands out a pointer to these elements, so the vector must not
  // change once the object is registered.
  std::vector<gnutls_pcert_st> pcerts;
  gnutls_privkey_t key = nullptr;

  ClientCert() = default;
  ClientCert(const ClientCert&) = delete;
  ClientCert& operator=(const ClientCert&) = delete;
  // Also runs when gnutls_client_cert gives up halfway, releasing the certificates imported so far
  // and the key if it was made. Copying is deleted because two owners would release the same
  // handles twice.
  ~ClientCert() {
    for (auto& p : pcerts) gnutls_pcert_deinit(&p);
    if (key) gnutls_privkey_deinit(key);
  }
};

// The trust anchors as the settings keep them: their DER (shared with the OpenSSL store) and
// each one's encoded subject and issuer names, which tell whether a server's chain can lead to
// it.
struct AnchorList {
  struct Names {
    Der subject;
    Der issuer;
  };
  detail::SharedAnchors ders;
  std::vector<Names> names;  // one for each of `ders`
};

// What a session's credentials stand for: the client certificate they hand out and the anchors
// their trust list is filled from.
struct CredEntry {
  const ClientCert* client = nullptr;
  const AnchorList* anchors = nullptr;
};

// The retrieve callback and the handshake hook have no user pointer: they find what they need
// by the session's credentials.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<const void*, CredEntry>& registry() {
  static std::unordered_map<const void*, CredEntry> r;
  return r;
}

std::optional<CredEntry> entry_of(gnutls_session_t session, void** cred_out = nullptr) {
  void* cred = nullptr;
  if (gnutls_credentials_get(session, GNUTLS_CRD_CERTIFICATE, &cred) < 0) return std::nullopt;
  if (cred_out) *cred_out = cred;
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(cred);
  if (it == registry().end()) return std::nullopt;
  return it->second;
}

int retrieve_client_cert(gnutls_session_t session, const gnutls_datum_t*, int,
                         const gnutls_pk_algorithm_t*, int, gnutls_pcert_st** pcert,
                         unsigned int* pcert_length, gnutls_privkey_t* key) {
  *pcert_length = 0;
  void* cred = nullptr;
  if (gnutls_credentials_get(session, GNUTLS_CRD_CERTIFICATE, &cred) < 0) return -1;
  auto entry = entry_of(session);
  if (!entry || !entry->client) return 0;
  // The server's CA names are only a hint: the site has one identity and always offers it.
  // GnuTLS neither copies nor frees these; they live as long as the settings.
  *pcert = const_cast<gnutls_pcert_st*>(entry->client->pcerts.data());
  *pcert_length = static_cast<unsigned>(entry->client->pcerts.size());
  *key = entry->client->key;
  return 0;
}

// Without prepare_gnutls (or the caller's own gnutls_session_set_verify_cert) a session has
// no name to check the server against: refuse it rather than accept any name.
int refuse_unnamed_session(gnutls_session_t) { return GNUTLS_E_CERTIFICATE_ERROR; }

Der take_datum(gnutls_datum_t& d) {
  Der out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d = {nullptr, 0};
  return out;
}

// Every anchor is parsed once here, so one that GnuTLS refuses fails the build as before; only
// its DER and names are kept.
Result<AnchorList> gnutls_anchors(detail::SharedAnchors anchors) {
  AnchorList out;
  out.names.reserve(anchors->size());
  for (const auto& der : *anchors) {
    gnutls_x509_crt_t crt = nullptr;
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    int rc = gnutls_x509_crt_init(&crt);
    if (rc >= 0) rc = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER);
    gnutls_datum_t subject{nullptr, 0}, issuer{nullptr, 0};
    if (rc >= 0) rc = gnutls_x509_crt_get_raw_dn(crt, &subject);
    if (rc >= 0) rc = gnutls_x509_crt_get_raw_issuer_dn(crt, &issuer);
    if (crt) gnutls_x509_crt_deinit(crt);
    if (rc < 0) {
      gnutls_free(subject.data);
      gnutls_free(issuer.data);
      return fail(gnutls_error(rc));
    }
    out.names.push_back({take_datum(subject), take_datum(issuer)});
  }
  out.ders = std::move(anchors);
  return out;
}

// The anchors that a verification of `peers` can look at: GnuTLS finds an anchor only by the
// subject or issuer name of a certificate in the chain, or by the issuer name of an anchor it
// has found. Their order is the order of the full list.
std::vector<std::size_t> anchors_for(const AnchorList& anchors, const gnutls_datum_t* peers, unsigned n) {
  std::vector<Der> names;
  for (unsigned k = 0; k < n; ++k) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) continue;
    if (gnutls_x509_crt_import(crt, &peers[k], GNUTLS_X509_FMT_DER) >= 0) {
      gnutls_datum_t d{nullptr, 0};
      if (gnutls_x509_crt_get_raw_dn(crt, &d) >= 0) names.push_back(take_datum(d));
      if (gnutls_x509_crt_get_raw_issuer_dn(crt, &d) >= 0) names.push_back(take_datum(d));
    }
    gnutls_x509_crt_deinit(crt);
  }
  const auto& all = anchors.names;
  std::vector<bool> chosen(all.size(), false);
  for (std::size_t looked = 0; looked < names.size(); ++looked) {
    for (std::size_t k = 0; k < all.size(); ++k) {
      if (chosen[k] || all[k].subject != names[looked]) continue;
      chosen[k] = true;
      names.push_back(all[k].issuer);
    }
  }
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (chosen[k]) out.push_back(k);
  }
  return out;
}

// Runs once the server's certificates are in and before GnuTLS verifies them: gives the
// session's credentials the trust list of the anchors that chain can lead to.
int fill_trust_list(gnutls_session_t session, unsigned int htype, unsigned int when, unsigned int incoming,
                    const gnutls_datum_t*) {
  if (htype != GNUTLS_HANDSHAKE_CERTIFICATE_VERIFY || when != GNUTLS_HOOK_POST || !incoming) return 0;
  void* cred = nullptr;
  auto entry = entry_of(session, &cred);
  if (!entry || !entry->anchors) return 0;
  unsigned n = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &n);
  gnutls_x509_trust_list_t list = nullptr;
  int rc = gnutls_x509_trust_list_init(&list, 0);
  if (rc < 0) return rc;
  for (std::size_t k : anchors_for(*entry->anchors, peers, peers ? n : 0)) {
    const Der& der = (*entry->anchors->ders)[k];
    gnutls_x509_crt_t crt = nullptr;
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    rc = gnutls_x509_crt_init(&crt);
    if (rc >= 0) rc = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER);
    if (rc < 0) {
      if (crt) gnutls_x509_crt_deinit(crt);
      gnutls_x509_trust_list_deinit(list, 1);
      return rc;
    }
    // The list takes the certificate over.
    rc = gnutls_x509_trust_list_add_cas(list, &crt, 1, 0);
    if (rc < 0) {
      gnutls_x509_trust_list_deinit(list, 1);
      return rc;
    }
  }
  // The credentials are this session's own; they own the list now.
  gnutls_certificate_set_trust_list(static_cast<gnutls_certificate_credentials_t>(cred), list, 0);
  return 0;
}

// Derives the public key from the private one and compares both as DER, so a key that belongs to
// another certificate is found while the settings are built and not in a handshake. Each step runs
// only if those before it succeeded; the null datums make the frees below harmless after an early
// failure.
Result<void> same_public_key(gnutls_privkey_t key, gnutls_pubkey_t cert_key) {
  gnutls_pubkey_t pub = nullptr;
  int rc = gnutls_pubkey_init(&pub);
  if (rc >= 0) rc = gnutls_pubkey_import_privkey(pub, key, 0, 0);
  gnutls_datum_t a{nullptr, 0}, b{nullptr, 0};
  if (rc >= 0) rc = gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &a);
  if (rc >= 0) rc = gnutls_pubkey_export2(cert_key, GNUTLS_X509_FMT_DER, &b);
  bool same = rc >= 0 && a.size == b.size && std::equal(a.data, a.data + a.size, b.data);
  gnutls_free(a.data);
  gnutls_free(b.data);
  if (pub) gnutls_pubkey_deinit(pub);
  if (rc < 0) return fail(gnutls_error(rc));
  if (!same) return fail(gnutls_error(GNUTLS_E_CERTIFICATE_KEY_MISMATCH));
  return {};
}

Result<std::shared_ptr<ClientCert>> gnutls_client_cert(const SiteIdentity& id) {
  if (id.chain.empty()) return fail("no certificate in the identity");
  auto cc = std::make_shared<ClientCert>();
  cc->pcerts.reserve(id.chain.size());
  for (const auto& der : id.chain) {
    gnutls_pcert_st p{};
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    int rc = gnutls_pcert_import_x509_raw(&p, &d, GNUTLS_X509_FMT_DER, 0);
    if (rc < 0) return fail(gnutls_error(rc));
    cc->pcerts.push_back(p);
  }

  gnutls_x509_privkey_t xkey = nullptr;
  int rc = gnutls_x509_privkey_init(&xkey);
  if (rc < 0) return fail(gnutls_error(rc));
  gnutls_datum_t d{const_cast<unsigned char*>(id.key.data()), static_cast<unsigned>(id.key.size())};
  rc = id.key_form == KeyForm::Pkcs8
           ? gnutls_x509_privkey_import_pkcs8(xkey, &d, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN)
           : gnutls_x509_privkey_import(xkey, &d, GNUTLS_X509_FMT_DER);
  if (rc >= 0) rc = gnutls_privkey_init(&cc->key);
  if (rc >= 0) rc = gnutls_privkey_import_x509(cc->key, xkey, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE);
  if (rc < 0) {
    gnutls_x509_privkey_deinit(xkey);
    return fail(gnutls_error(rc));
  }
  TRY_VOID(same_public_key(cc->key, cc->pcerts.front().pubkey));
  return cc;
}

// ------------------------------------------------------------------ the settings

class Config final : public TlsClientConfig {
 public:
  Config(Use use, std::vector<std::string> alpn) : use_(use), alpn_(std::move(alpn)) {}
  ~Config() override {
    if (cred_) {
      {
        // Unregistered before the handle is freed: new credentials could get the same address, and
        // a late erase would then remove their entry. client_ is destroyed after this body, so the
        // certificate outlives both steps.
        std::lock_guard lock(registry_mutex());
        registry().erase(cred_);
      }
      gnutls_certificate_free_credentials(cred_);
    }
  }

  Use use() const override { return use_; }
  const std::vector<std::string>& alpn() const override { return alpn_; }
  bool has_client_certificate() const override { return has_cert_; }
  SSL_CTX* openssl_ctx() const override { return ctx_.get(); }
  // Null for settings made by web_tls_config, which builds only the OpenSSL side; prepare_gnutls
  // refuses those.
  gnutls_certificate_credentials_t gnutls_credentials() const override { return cred_; }
  const char* gnutls_priority() const override { return use_ == Use::Link ? LINK_PRIORITY : WEB_PRIORITY; }

  Result<void> build_openssl(ossl::StorePtr store, const std::optional<SiteIdentity>& id) {
    TRY(ctx_, make_ssl_ctx(use_, std::move(store), id, alpn_));
    // Set here alone, after the context was made, so link settings report their certificate only
    // once build_openssl has run as well.
    has_cert_ = id.has_value();
    return {};
  }

  Result<void> build_gnutls(detail::SharedAnchors anchors, const std::optional<SiteIdentity>& id) {
    // The priority string is checked once here, so a session cannot fail on it later.
    gnutls_priority_t prio = nullptr;
    const char* err_pos = nullptr;
    int rc = gnutls_priority_init(&prio, gnutls_priority(), &err_pos);
    if (rc < 0) return fail(gnutls_error(rc));
    gnutls_priority_deinit(prio);

    rc = gnutls_certificate_allocate_credentials(&cred_);
    if (rc < 0) {
      cred_ = nullptr;
      return fail(gnutls_error(rc));
    }
    gnutls_certificate_set_verify_function(cred_, refuse_unnamed_session);
    TRY(AnchorList list, gnutls_anchors(std::move(anchors)));
    anchors_ = std::make_shared<const AnchorList>(std::move(list));
    if (id) {
      TRY(client_, gnutls_client_cert(*id));
      gnutls_certificate_set_retrieve_function2(cred_, retrieve_client_cert);
      std::lock_guard lock(registry_mutex());
      registry()[cred_] = CredEntry{client_.get(), nullptr};
    }
    return {};
  }

  Result<GnutlsSessionCredentials> session_credentials() const;

 private:
  Use use_;
  std::vector<std::string> alpn_;
  bool has_cert_ = false;
  ossl::SslCtxPtr ctx_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::shared_ptr<const ClientCert> client_;
  std::shared_ptr<const AnchorList> anchors_;
};

}  // namespace

// A session's own credentials: the client certificate and the anchors are shared with the
// settings (and kept alive by this state); the trust list is filled by fill_trust_list.
struct GnutlsSessionCredentials::State {
  gnutls_certificate_credentials_t cred = nullptr;
  std::shared_ptr<const ClientCert> client;
  std::shared_ptr<const AnchorList> anchors;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (!cred) return;
    {
      std::lock_guard lock(registry_mutex());
      registry().erase(cred);
    }
    gnutls_certificate_free_credentials(cred);
  }
};

GnutlsSessionCredentials::GnutlsSessionCredentials() = default;
GnutlsSessionCredentials::GnutlsSessionCredentials(std::unique_ptr<State> state) : state_(std::move(state)) {}
GnutlsSessionCredentials::GnutlsSessionCredentials(GnutlsSessionCredentials&&) noexcept = default;
GnutlsSessionCredentials& GnutlsSessionCredentials::operator=(GnutlsSessionCredentials&&) noexcept = default;
GnutlsSessionCredentials::~GnutlsSessionCredentials() = default;
gnutls_certificate_credentials_t GnutlsSessionCredentials::get() const { return state_ ? state_->cred : nullptr; }

namespace {

Result<GnutlsSessionCredentials> Config::session_credentials() const {
  auto state = std::make_unique<GnutlsSessionCredentials::State>();
  int rc = gnutls_certificate_allocate_credentials(&state->cred);
  if (rc < 0) {
    state->cred = nullptr;
    return fail(gnutls_error(rc));
  }
  state->client = client_;
  state->anchors = anchors_;
  gnutls_certificate_set_verify_function(state->cred, refuse_unnamed_session);
  if (client_) gnutls_certificate_set_retrieve_function2(state->cred, retrieve_client_cert);
  {
    std::lock_guard lock(registry_mutex());
    registry()[state->cred] = CredEntry{client_.get(), anchors_.get()};
  }
  return GnutlsSessionCredentials(std::move(state));
}

}  // namespace

// Call before the handshake, on an SSL made from openssl_ctx(). Without it verify_requires_name
// refuses the server's leaf.
Result<void> TlsClientConfig::prepare_openssl(SSL* ssl, const std::string& host) const {
  ERR_clear_error();
  if (host.empty()) return fail("no host name to verify the server against");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip_literal(host)) {
    // An address is checked against the certificate's IP addresses and sent as no SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return fail(ossl::error());
  } else {
    // Two separate settings: the first sends the name so the server can pick its certificate, the
    // second is the name that certificate is checked against.
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return fail(ossl::error());
    if (SSL_set1_host(ssl, host.c_str()) != 1) return fail(ossl::error());
  }
  return {};
}

Result<GnutlsSessionCredentials> TlsClientConfig::prepare_gnutls(gnutls_session_t session, const char* host) const {
  const auto* self = dynamic_cast<const Config*>(this);
  if (gnutls_credentials() == nullptr || self == nullptr) return fail("these TLS settings have no GnuTLS credentials");
  if (host == nullptr || *host == '\0') return fail("no host name to verify the server against");
  const char* err_pos = nullptr;
  int rc = gnutls_priority_set_direct(session, gnutls_priority(), &err_pos);
  if (rc < 0) return fail(gnutls_error(rc));
  TRY(GnutlsSessionCredentials creds, self->session_credentials());
  rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds.get());
  if (rc < 0) return fail(gnutls_error(rc));
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CERTIFICATE_VERIFY, GNUTLS_HOOK_POST,
                                     fill_trust_list);
  if (!is_ip_literal(host)) {
    rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, host, std::strlen(host));
    if (rc < 0) return fail(gnutls_error(rc));
  }
  std::vector<gnutls_datum_t> protos;
  for (const auto& name : alpn()) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                      static_cast<unsigned>(name.size())});
  }
  if (!protos.empty()) {
    rc = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()), 0);
    if (rc < 0) return fail(gnutls_error(rc));
  }
  // Verifies the chain against the anchors and the name (an IP address is matched against the
  // certificate's addresses) during the handshake.
  gnutls_session_set_verify_cert(session, host, 0);
  return creds;
}

Result<TlsClientConfigPtr> link_tls_config(std::optional<TrustAnchors> anchors,
                                           std::optional<SiteIdentity> identity) {
  auto cfg = std::make_shared<Config>(TlsClientConfig::Use::Link, std::vector<std::string>{"mqtt"});
  // The store and the GnuTLS credentials share one list of the anchors.
  ossl::StorePtr store;
  detail::SharedAnchors list;
  if (anchors) {
    list = std::make_shared<const TrustAnchors>(std::move(*anchors));
    TRY(store, detail::make_openssl_store(list));
  } else {
    TRY(store, detail::default_openssl_store(&list));
  }
  TRY_VOID(cfg->build_gnutls(std::move(list), identity));
  TRY_VOID(cfg->build_openssl(std::move(store), identity));
  return TlsClientConfigPtr(std::move(cfg));
}

Result<TlsClientConfigPtr> web_tls_config(std::optional<SiteIdentity> identity) {
  auto cfg = std::make_shared<Config>(TlsClientConfig::Use::Web, std::vector<std::string>{"http/1.1"});
  TRY(ossl::StorePtr store, detail::default_openssl_store());
  TRY_VOID(cfg->build_openssl(std::move(store), identity));
  return TlsClientConfigPtr(std::move(cfg));
}

}  // namespace tarvek::link
