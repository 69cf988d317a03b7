// TLS client settings as built, without a peer.
#include <gtest/gtest.h>
#include <gnutls/gnutls.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tarvek-link/src/pfx/test_anchors.hpp"
#include "tarvek-link/src/pfx/tls_config.hpp"
#include "tests/pfx/fixtures.hpp"

namespace tarvek::test {
namespace {

using link::TlsClientConfig;

// Throws instead of asserting, because the fatal gtest assertions work only in functions that
// return void; gtest reports the exception as a failure of the calling test.
link::SiteIdentity pfx_identity() {
  auto id = link::load_site_identity(shared_pki().client_identity_json());
  if (!id) throw std::runtime_error(text_of(id.error()));
  return std::move(*id);
}

// Lets GnuTLS itself parse the priority string and returns the protocol versions it enables, in
// order of preference. A string it rejects gives an empty vector, which no expected list here
// equals. The list belongs to the priority object, so it is copied before that is freed.
std::vector<unsigned> gnutls_versions(const char* priority) {
  gnutls_priority_t p = nullptr;
  std::vector<unsigned> out;
  if (gnutls_priority_init(&p, priority, nullptr) < 0) return out;
  const unsigned* list = nullptr;
  int n = gnutls_priority_protocol_list(p, &list);
  for (int k = 0; k < n; ++k) out.push_back(list[k]);
  gnutls_priority_deinit(p);
  return out;
}

TEST(PfxTlsConfig, BuiltinAnchorsAreEmbeddedRootCertificates) {
  auto anchors = link::builtin_trust_anchors();
  ASSERT_GE(anchors.size(), 100u);
  for (const auto& der : anchors) {
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy rather than
    // the vector's own pointer.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    // X509_check_ca gives 0 for a certificate that may not act as a CA and a positive value for
    // the accepted kinds of CA.
    EXPECT_GT(X509_check_ca(x), 0);
    X509_free(x);
  }
  // A fresh list every time: what a caller does with one does not reach the next.
  anchors.clear();
  EXPECT_EQ(link::builtin_trust_anchors().size(), link::builtin_trust_anchors().size());
  EXPECT_FALSE(link::builtin_trust_anchors().empty());
}

TEST(PfxTlsConfig, LinkIsTls13OnlyWithMqtt) {
  auto cfg = link::link_tls_config(std::nullopt, pfx_identity());
  ASSERT_TRUE(cfg) << text_of(cfg.error());
  const TlsClientConfig& c = **cfg;
  EXPECT_EQ(c.use(), TlsClientConfig::Use::Link);
  EXPECT_EQ(c.alpn(), std::vector<std::string>{"mqtt"});
  EXPECT_TRUE(c.has_client_certificate());
  ASSERT_NE(c.gnutls_credentials(), nullptr);
  // Compares the whole list, so a further enabled version fails the test just as a missing TLS 1.3
  // does.
  EXPECT_EQ(gnutls_versions(c.gnutls_priority()), std::vector<unsigned>{GNUTLS_TLS1_3});
  EXPECT_NE(std::string(c.gnutls_priority()).find("%DISABLE_TLS13_COMPAT_MODE"), std::string::npos);
  ASSERT_NE(c.openssl_ctx(), nullptr);
  // Equal minimum and maximum pin the OpenSSL context to one version, matching the GnuTLS list
  // above.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(c.openssl_ctx()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(c.openssl_ctx()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(c.openssl_ctx()), SSL_VERIFY_PEER);
}

TEST(PfxTlsConfig, WebIsTls13Then12WithHttp11) {
  for (bool with_identity : {true, false}) {
    SCOPED_TRACE(with_identity ? "with identity" : "without identity");
    auto cfg = link::web_tls_config(with_identity ? std::optional(pfx_identity()) : std::nullopt);
    ASSERT_TRUE(cfg) << text_of(cfg.error());
    const TlsClientConfig& c = **cfg;
    EXPECT_EQ(c.use(), TlsClientConfig::Use::Web);
    EXPECT_EQ(c.alpn(), std::vector<std::string>{"http/1.1"});
    EXPECT_EQ(c.has_client_certificate(), with_identity);
    // Asks the OpenSSL context itself whether a certificate is loaded, so has_client_certificate()
    // is checked against what the library would really present.
    EXPECT_EQ(SSL_CTX_get0_certificate(c.openssl_ctx()) != nullptr, with_identity);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(c.openssl_ctx()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(c.openssl_ctx()), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(c.openssl_ctx()), SSL_VERIFY_PEER);
  }
  // An identity is optional for the link settings too: the build succeeds and simply reports no
  // client certificate.
  auto link = link::link_tls_config(std::nullopt, std::nullopt);
  ASSERT_TRUE(link);
  EXPECT_FALSE((*link)->has_client_certificate());
}

// Covers the client key in its traditional and PKCS#8 PEM files, an RSA key in traditional form,
// and the default identity file. Each must survive loading and then both builds, since a key form
// might load and still be refused when the TLS libraries import it.
TEST(PfxTlsConfig, EveryKeyFormIsAccepted) {
  auto& pki = scratch_pki();
  pki::LeafOptions rsa;
  rsa.key = pki::KeyType::Rsa;
  const auto rsa_leaf = pki.make_leaf("cfg-rsa", pki.intermediate(), rsa);
  const std::filesystem::path jsons[] = {
      pki.write_pem_identity("cfg-sec1.json", pki.client().cert_pem, pki.client().key_traditional_pem),
      pki.write_pem_identity("cfg-pkcs8.json", pki.client().cert_pem, pki.client().key_pem),
      pki.write_pem_identity("cfg-pkcs1.json", rsa_leaf.cert_pem, rsa_leaf.key_traditional_pem),
      pki.client_identity_json(),
  };
  for (const auto& json : jsons) {
    SCOPED_TRACE(json.string());
    auto id = link::load_site_identity(json);
    ASSERT_TRUE(id) << text_of(id.error());
    // The identity is passed as an lvalue and not moved, because the link build below needs it
    // intact.
    auto web = link::web_tls_config(*id);
    EXPECT_TRUE(web) << text_of(web.error());
    auto lnk = link::link_tls_config(std::nullopt, *id);
    EXPECT_TRUE(lnk) << text_of(lnk.error());
  }
}

// Each case copies a working identity and spoils one part of it, so a refusal can have only that
// cause. Both builds must report the problem themselves instead of leaving it to a later
// handshake.
TEST(PfxTlsConfig, AnIdentityTheTlsClientCannotUseFailsTheBuild) {
  const auto good = pfx_identity();
  auto other = link::load_site_identity(shared_pki().client_pem_identity_json());
  ASSERT_TRUE(other);
  const auto server = link::load_site_identity(
      scratch_pki().write_pem_identity("cfg-server.json", shared_pki().server().cert_pem, shared_pki().server().key_pem));
  ASSERT_TRUE(server);

  struct Case {
    const char* name;
    link::SiteIdentity id;
  };
  std::vector<Case> cases;
  {
    link::SiteIdentity id = good;
    id.key = server->key;  // another certificate's key
    cases.push_back({"key of another certificate", std::move(id)});
  }
  {
    link::SiteIdentity id = good;
    id.key = SecretBytes(std::vector<unsigned char>{0x30, 0x03, 0x02, 0x01, 0x00});
    cases.push_back({"key bytes that are no key", std::move(id)});
  }
  {
    link::SiteIdentity id = good;
    // The declared form is binding: the build must fail rather than detect the real encoding from
    // the bytes.
    id.key_form = link::KeyForm::Pkcs1;  // the bytes are PKCS#8
    cases.push_back({"key in another form than said", std::move(id)});
  }
  {
    link::SiteIdentity id = good;
    id.chain[0] = link::Der{1, 2, 3};
    cases.push_back({"leaf that is no certificate", std::move(id)});
  }
  {
    link::SiteIdentity id = good;
    id.chain.clear();
    cases.push_back({"no certificate", std::move(id)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto web = link::web_tls_config(c.id);
    // Fatal on purpose: the next line reads the error, which exists only if the build failed.
    ASSERT_FALSE(web);
    EXPECT_FALSE(text_of(web.error()).empty());
    auto lnk = link::link_tls_config(std::nullopt, c.id);
    ASSERT_FALSE(lnk);
    EXPECT_FALSE(text_of(lnk.error()).empty());
  }
}

TEST(PfxTlsConfig, CallerAnchorsMustBeCertificates) {
  // One undecodable anchor must fail the whole build, not be skipped, or the caller would verify
  // against fewer anchors than it passed.
  auto bad = link::link_tls_config(link::TrustAnchors{link::Der{9, 9, 9}}, std::nullopt);
  EXPECT_FALSE(bad);
  auto good = link::link_tls_config(link::TrustAnchors{der_of(shared_pki().root())}, std::nullopt);
  EXPECT_TRUE(good) << text_of(good.error());
}

// The store decodes an anchor when a verification first asks for its name, and verifications
// run on several threads at once (HTTPS requests): each must find the anchor, whichever thread
// loaded it, and the certificates the store took must go with it (the sanitizer build checks).
TEST(PfxTlsConfig, VerificationsOnManyThreadsShareTheStoreTheyFill) {
  const auto& pki = shared_pki();
  const auto read_cert = [](const std::filesystem::path& path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
    X509* x = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!x) throw std::runtime_error("cannot read " + path.string());
    return std::unique_ptr<X509, decltype(&X509_free)>(x, X509_free);
  };
  // The leaf chains through the intermediate to the shared root and must be accepted. The stranger
  // comes from the scratch PKI, whose root is not among the anchors, and must be refused.
  auto leaf = read_cert(pki.server().cert_pem);
  auto intermediate = read_cert(pki.intermediate().cert_pem);
  auto stranger = read_cert(scratch_pki().server().cert_pem);
  // sk_X509_free releases only the stack, not its elements. The certificate pushed below stays
  // owned by its unique_ptr; freeing the elements as well would release it twice.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                       [](STACK_OF(X509)* s) { sk_X509_free(s); });
  sk_X509_push(untrusted.get(), intermediate.get());

  // Each round builds new settings and so a new store, which gives the threads another chance to
  // race on the first load of an anchor.
  for (int round = 0; round < 3; ++round) {
    auto anchors = link::builtin_trust_anchors();
    auto root = link::read_pem_certificates(pki.root().cert_pem);
    ASSERT_TRUE(root);
    anchors.insert(anchors.end(), root->begin(), root->end());
    auto cfg = link::link_tls_config(std::move(anchors), pfx_identity());
    ASSERT_TRUE(cfg) << text_of(cfg.error());
    // A borrowed pointer: the store lives as long as the context held by cfg, and the threads
    // using it are joined before cfg goes out of scope.
    X509_STORE* store = SSL_CTX_get_cert_store((*cfg)->openssl_ctx());
    const auto verify = [&](X509* cert) {
      // A verification context serves one verification at a time, so each call makes its own; the
      // store is what the threads share.
      std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                          X509_STORE_CTX_free);
      // X509_V_OK is 0, so -1 cannot pass for success. It matches neither expected result, and a
      // setup failure therefore lowers the counts checked below.
      if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cert, untrusted.get()) != 1) return -1;
      return X509_verify_cert(ctx.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
    };
    std::atomic<int> accepted{0}, refused_unknown{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int k = 0; k < 10; ++k) {
          if (verify(leaf.get()) == X509_V_OK) ++accepted;
          // Counts only this exact reason, so a refusal for something else, such as a damaged
          // store entry, is noticed too.
          if (verify(stranger.get()) == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) ++refused_unknown;
        }
      });
    }
    for (auto& t : threads) t.join();
    // 8 threads times 10 passes make 80 verifications of each certificate; one wrong answer on one
    // thread breaks the equality.
    EXPECT_EQ(accepted.load(), 80);
    EXPECT_EQ(refused_unknown.load(), 80);
  }
}

TEST(PfxTestAnchors, ReadAndAppendedToTheBuiltinOnes) {
  const auto& pki = shared_pki();
  auto read = link::read_pem_certificates(pki.client_chain_pem());
  ASSERT_TRUE(read) << text_of(read.error());
  // The chain file holds the client certificate and then the intermediate, and the reader must
  // keep that order.
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0], der_of(pki.client()));
  EXPECT_EQ((*read)[1], der_of(pki.intermediate()));

  auto none = link::read_pem_certificates(pki.client().key_pem);
  // A PEM file holding only a key is an error and not an empty list, so a wrong path cannot
  // silently yield no anchors.
  ASSERT_FALSE(none);
  EXPECT_EQ(text_of(none.error()), "no certificate in " + pki.client().key_pem.string());
  EXPECT_FALSE(link::read_pem_certificates(pki.dir() / "missing.pem"));

  // Taken before the addition, so the check is a difference of one and does not depend on how many
  // anchors are built in.
  const auto before = link::builtin_trust_anchors();
  auto root = link::read_pem_certificates(pki.root().cert_pem);
  ASSERT_TRUE(root);
  // The addition outlasts this call: later calls of builtin_trust_anchors() in the same process
  // return the root as well, as its last element here.
  link::add_test_trust_anchors(*root);
  const auto after = link::builtin_trust_anchors();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.back(), der_of(pki.root()));
}

}  // namespace
}  // namespace tarvek::test
