// The TLS settings against a real server: `openssl s_server` on loopback.
#include <mutex>

#include <gtest/gtest.h>

#include "tarvek-link/src/pfx/test_anchors.hpp"
#include "tarvek-link/src/pfx/tls_config.hpp"
#include "tests/pfx/fixtures.hpp"
#include "tests/pfx/tls_client.hpp"
#include "tests/support/pki/openssl_server.hpp"

namespace tarvek::test {
namespace {

using pki::OpensslServer;

// The web settings always use the built-in anchors; the test CA joins them, as it does in
// tarvek-agent-testing.
void trust_test_root() {
  // Adding appends to a process-wide list, so the root must go in only once however many tests
  // ask. If the callable throws, the flag stays unset and the next caller tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    auto root = link::read_pem_certificates(shared_pki().root().cert_pem);
    if (!root) throw std::runtime_error(text_of(root.error()));
    link::add_test_trust_anchors(*root);
  });
}

// Throws on failure because a function returning a value cannot use the fatal gtest assertions.
link::SiteIdentity identity() {
  auto id = link::load_site_identity(shared_pki().client_identity_json());
  if (!id) throw std::runtime_error(text_of(id.error()));
  return std::move(*id);
}

link::TlsClientConfigPtr web(bool with_identity = true) {
  // Has to come before the build: web_tls_config takes no anchors from its caller, so the test
  // root can reach it only through the built-in list.
  trust_test_root();
  auto cfg = link::web_tls_config(with_identity ? std::optional(identity()) : std::nullopt);
  if (!cfg) throw std::runtime_error(text_of(cfg.error()));
  return *cfg;
}

// Without anchors the settings use the built-in list, which by then includes the test root. With
// anchors, only those given count, which lets a test leave the shared root out.
link::TlsClientConfigPtr link_cfg(std::optional<link::TrustAnchors> anchors = std::nullopt) {
  trust_test_root();
  auto cfg = link::link_tls_config(std::move(anchors), identity());
  if (!cfg) throw std::runtime_error(text_of(cfg.error()));
  return *cfg;
}

// A server presenting `leaf` (signed by the shared intermediate unless told otherwise) that
// requires a client certificate from the shared root.
std::vector<std::string> server_args(const pki::Issued& leaf, const pki::Issued& chain,
                                     std::vector<std::string> extra) {
  const auto& pki = shared_pki();
  // With -www the server answers a GET with a status page describing the connection. A capital
  // -Verify demands a client certificate, where -verify merely asks for one, and
  // -verify_return_error makes a failed check end the connection instead of being logged and
  // ignored.
  std::vector<std::string> args = {"-www",          "-cert",         leaf.cert_pem.string(),
                                   "-key",          leaf.key_pem.string(), "-cert_chain",
                                   chain.cert_pem.string(), "-Verify", "5",
                                   "-verify_return_error", "-CAfile", pki.root().cert_pem.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<std::string> server_args(std::vector<std::string> extra) {
  return server_args(shared_pki().server(), shared_pki().intermediate(), std::move(extra));
}

// Judges by the server's own status page, so it proves that the certificate arrived and not just
// that the client was configured with one.
bool shows_site_certificate(const TlsOutcome& o) {
  return o.page.find("Client certificate") != std::string::npos && o.page.find("site-test") != std::string::npos;
}

TEST(PfxTlsPeer, WebSpeaksTls12And13AndPresentsTheIdentity) {
  auto cfg = web();
  struct Case {
    const char* server_flag;
    const char* version;
    const char* host;
  };
  // The last case passes an address as the host, which is matched against the IP addresses in the
  // server's certificate instead of its DNS names.
  const Case cases[] = {{"-tls1_3", "TLSv1.3", "localhost"},
                        {"-tls1_2", "TLSv1.2", "localhost"},
                        {"-tls1_3", "TLSv1.3", "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server_flag) + " " + c.host);
    OpensslServer server(server_args({c.server_flag}));
    auto o = openssl_exchange(*cfg, server.port(), c.host);
    ASSERT_TRUE(o.handshake) << o.error << "\n" << server.output();
    EXPECT_EQ(o.version, c.version);
    EXPECT_TRUE(shows_site_certificate(o)) << o.error << o.page;
  }
}

TEST(PfxTlsPeer, WebWithoutIdentityOffersNoCertificate) {
  auto cfg = web(false);
  {
    // Lower-case -verify asks for a certificate but carries on without one, so the handshake
    // completes and the status page can confirm that none was sent.
    OpensslServer optional({"-www", "-cert", shared_pki().server().cert_pem.string(), "-key",
                            shared_pki().server().key_pem.string(), "-cert_chain",
                            shared_pki().intermediate().cert_pem.string(), "-verify", "5", "-tls1_3"});
    auto o = openssl_exchange(*cfg, optional.port(), "localhost");
    ASSERT_TRUE(o.handshake) << o.error;
    EXPECT_NE(o.page.find("no client certificate available"), std::string::npos) << o.page;
  }
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    OpensslServer required(server_args({version}));
    auto o = openssl_exchange(*cfg, required.port(), "localhost");
    // The handshake flag is deliberately not checked: under TLS 1.2 the refusal breaks the
    // handshake, while under TLS 1.3 the client may already have finished it. An empty page and an
    // error hold for both.
    EXPECT_TRUE(o.page.empty()) << o.page;
    EXPECT_FALSE(o.error.empty());
  }
}

TEST(PfxTlsPeer, LinkPresentsTheIdentityWhateverCaNamesTheServerHints) {
  auto& scratch = scratch_pki();
  // The server names only a CA of no relation to the site's chain, but trusts the site's root.
  const auto other_root = scratch.make_root("hint-root", pki::KeyType::Ec, "/CN=Unrelated Hint CA");
  const auto& pki = shared_pki();
  // -CAfile supplies the CA names sent with the certificate request, and -verifyCAfile the roots
  // that client certificates are checked against. A client that chose its certificate by those
  // names would find no match, send none and be refused.
  OpensslServer server({"-www", "-tls1_3", "-alpn", "mqtt", "-cert", pki.server().cert_pem.string(), "-key",
                        pki.server().key_pem.string(), "-cert_chain", pki.intermediate().cert_pem.string(),
                        "-Verify", "5", "-verify_return_error", "-CAfile", other_root.cert_pem.string(),
                        "-verifyCAfile", pki.root().cert_pem.string()});
  for (bool own_anchors : {true, false}) {
    SCOPED_TRACE(own_anchors ? "caller's anchors" : "built-in and test anchors");
    // The first pass trusts only the anchor handed in, the second the built-in list with the test
    // root added; the server is the same for both.
    auto cfg = own_anchors ? link_cfg(link::TrustAnchors{der_of(pki.root())}) : link_cfg();
    auto o = gnutls_exchange(*cfg, server.port(), "localhost");
    ASSERT_TRUE(o.handshake) << o.error << "\n" << server.output();
    // GnuTLS spells the version "TLS1.3", whereas OpenSSL says "TLSv1.3".
    EXPECT_EQ(o.version, "TLS1.3");
    EXPECT_EQ(o.alpn, "mqtt");
    EXPECT_TRUE(shows_site_certificate(o)) << o.error << o.page;
  }
}

TEST(PfxTlsPeer, LinkRefusesTls12) {
  auto cfg = link_cfg();
  OpensslServer server(server_args({"-tls1_2"}));
  auto viaGnutls = gnutls_exchange(*cfg, server.port(), "localhost");
  EXPECT_FALSE(viaGnutls.handshake);
  EXPECT_FALSE(viaGnutls.error.empty());
  auto viaOpenssl = openssl_exchange(*cfg, server.port(), "localhost");
  EXPECT_FALSE(viaOpenssl.handshake);
  // Looks for the reason as well as the failure, so a refusal over a certificate would not pass
  // for a refusal of the protocol version.
  EXPECT_NE(viaOpenssl.error.find("version"), std::string::npos) << viaOpenssl.error;
  // The same server speaks TLS 1.3 with the same settings once it is allowed to.
  OpensslServer modern(server_args({"-tls1_3"}));
  // The control: apart from the version flag the server arguments are the same, so the failures
  // above come from the version and not from certificates or identity.
  EXPECT_TRUE(gnutls_exchange(*cfg, modern.port(), "localhost").handshake);
}

TEST(PfxTlsPeer, ServersOfAnotherCaOrNameAreRefused) {
  auto& scratch = scratch_pki();  // its own root, never trusted
  const auto& pki = shared_pki();
  pki::LeafOptions other_name;
  other_name.subject = "/CN=other.example";
  other_name.dns = {"other.example"};
  other_name.client_auth = false;
  // Signed by the trusted intermediate, so the chain is valid and the name is the only thing that
  // can be refused.
  const auto wrong_name = scratch.make_leaf("peer-other-name", pki.intermediate(), other_name);
  pki::LeafOptions dns_only;
  dns_only.subject = "/CN=localhost";
  dns_only.dns = {"localhost"};
  dns_only.client_auth = false;
  const auto no_ip = scratch.make_leaf("peer-dns-only", pki.intermediate(), dns_only);

  struct Case {
    const char* name;
    // The pointers refer to the two leaves above and to the PKI fixtures, all of which outlive the
    // loop.
    const pki::Issued* leaf;
    const pki::Issued* chain;
    const char* host;
  };
  const Case cases[] = {
      {"another CA", &scratch.server(), &scratch.intermediate(), "localhost"},
      {"a certificate for another name", &wrong_name, &pki.intermediate(), "localhost"},
      {"an address the certificate does not carry", &no_ip, &pki.intermediate(), "127.0.0.1"},
      {"a name the certificate does not carry", &pki.server(), &pki.intermediate(), "hub.example"},
  };
  auto web_cfg = web();
  auto link_settings = link_cfg();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpensslServer server(server_args(*c.leaf, *c.chain, {"-tls1_3"}));
    // The host is used only for verification; the connection goes to loopback in any case, which
    // is why "hub.example" needs no name lookup.
    auto w = openssl_exchange(*web_cfg, server.port(), c.host);
    EXPECT_FALSE(w.handshake) << w.page;
    EXPECT_NE(w.error.find("certificate verify failed"), std::string::npos) << w.error;
    auto l = gnutls_exchange(*link_settings, server.port(), c.host);
    EXPECT_FALSE(l.handshake) << l.page;
    // GnuTLS gives this one text for a bad chain and for a wrong name alike, so the case name in
    // the trace is what tells them apart.
    EXPECT_EQ(l.error, "Error in the certificate verification.");
  }
}

// The OpenSSL store decodes an anchor only when a verification asks for its name; which server
// is accepted, and the text of a refusal, must be what a store holding every anchor gives.
TEST(PfxTlsPeer, TheLinkSettingsVerifyAgainstEveryAnchorOfTheirList) {
  const auto& pki = shared_pki();
  auto& scratch = scratch_pki();
  const auto pem = [](const std::filesystem::path& path) {
    auto certs = link::read_pem_certificates(path);
    if (!certs) throw std::runtime_error(text_of(certs.error()));
    return *certs;
  };
  // Concatenates the lists in the order given, so a case can place the anchor that matters behind
  // many others.
  const auto joined = [](std::vector<link::TrustAnchors> parts) {
    link::TrustAnchors out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const link::TrustAnchors root = pem(pki.root().cert_pem);
  const link::TrustAnchors intermediate = pem(pki.intermediate().cert_pem);
  const link::TrustAnchors other = pem(scratch.root().cert_pem);
  const link::TrustAnchors builtin = link::builtin_trust_anchors();
  // The server sends its leaf with the intermediate, or the leaf alone.
  const std::vector<std::string> with_chain = server_args({"-tls1_3"});
  // No -cert_chain here: the client receives no intermediate and has to find the leaf's issuer
  // among its own anchors.
  const std::vector<std::string> leaf_alone = {"-www", "-cert", pki.server().cert_pem.string(), "-key",
                                               pki.server().key_pem.string(), "-Verify", "5",
                                               "-verify_return_error", "-CAfile", pki.root().cert_pem.string(),
                                               "-tls1_3"};
  // The complete text openssl_exchange builds: the queued error, then the verify result in
  // brackets. It is compared whole, so an additional queued error would fail the case too.
  constexpr const char* NO_ISSUER =
      "error:0A000086:SSL routines::certificate verify failed [verify: unable to get local issuer certificate]";
  struct Case {
    const char* name;
    link::TrustAnchors anchors;
    const std::vector<std::string>* server;
    const char* refusal;  // nullptr: accepted
  };
  // The intermediate as sole anchor ends the chain at a certificate that is not self-signed, which
  // OpenSSL accepts only when partial chains are allowed. For the leaf sent alone, the same root
  // decides nothing by itself: with the intermediate among the anchors the chain is complete, and
  // without it the issuer is missing. The last two cases send a full chain whose root is absent.
  const std::vector<Case> cases = {
      {"the root alone", root, &with_chain, nullptr},
      {"the root after the built-in roots", joined({builtin, other, root}), &with_chain, nullptr},
      {"the intermediate as the anchor", intermediate, &with_chain, nullptr},
      {"a leaf sent alone, its issuer and the root anchors", joined({intermediate, root}), &leaf_alone, nullptr},
      {"a leaf sent alone, only the root an anchor", root, &leaf_alone, NO_ISSUER},
      {"another root", other, &with_chain, NO_ISSUER},
      {"the built-in roots", builtin, &with_chain, NO_ISSUER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies the case's anchors into new settings, so no anchor decoded for one case can help the
    // next.
    auto cfg = link_cfg(c.anchors);
    OpensslServer server(*c.server);
    // The link settings' OpenSSL context verifies as the web settings' does.
    auto o = openssl_exchange(*cfg, server.port(), "localhost");
    if (c.refusal == nullptr) {
      EXPECT_TRUE(o.handshake) << o.error;
    } else {
      EXPECT_FALSE(o.handshake);
      EXPECT_EQ(o.error, c.refusal);
    }
  }
}

// Skipping the prepare step must make the connection fail, not go through with an unchecked server
// name. The server itself is one the settings would accept for "localhost".
TEST(PfxTlsPeer, ConnectionsWithoutANameToCheckAreRefused) {
  OpensslServer server(server_args({"-tls1_3"}));
  // The pointer returned by web() is a temporary that lives until the end of this full expression,
  // so the settings remain valid throughout the exchange.
  auto w = openssl_exchange(*web(), server.port(), "localhost", {.prepare = false});
  EXPECT_FALSE(w.handshake);
  EXPECT_NE(w.error.find("certificate verify failed"), std::string::npos) << w.error;
  auto l = gnutls_exchange(*link_cfg(), server.port(), "localhost", {.prepare = false});
  EXPECT_FALSE(l.handshake);
  // Not the text seen for a bad chain or a wrong name, which ends in "certificate verification.";
  // a session that was never prepared fails with a different GnuTLS error.
  EXPECT_EQ(l.error, "Error in the certificate.");
  // An empty name is refused up front.
  auto empty = openssl_exchange(*web(), server.port(), "");
  EXPECT_FALSE(empty.handshake);
  // The message comes from prepare_openssl, so the exchange stops before SSL_connect and nothing
  // of the TLS handshake reaches the server.
  EXPECT_EQ(empty.error, "no host name to verify the server against");
}

}  // namespace
}  // namespace tarvek::test
