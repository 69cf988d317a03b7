// Connecting to the QUIC test router: the CONNECT we send, the CONNACK rules, time limits,
// certificates, and how a dropped client closes.
#include <gtest/gtest.h>

#include <variant>

#include "tarvek-link/src/wire/ids.hpp"
#include "tarvek-link/src/wire/mqtt.hpp"
#include "tests/client/link_fixture.hpp"

namespace tarvek::link::testing {
namespace {

using test::QuicRouter;
using test::RouterScript;

// run() drives `io` for at most 10 s, well over the 3 s connect_timeout of quick_timing(), so a
// connect that times out comes back as an error in the Result and not as run()'s exception. `host`
// is both where the client connects and the name checked against the server's certificate.
Result<LinkClient> connect(asio::io_context& io, const QuicRouter& router, LinkTiming timing = quick_timing(),
                           TlsClientConfigPtr tls = site_tls(), std::string host = "127.0.0.1") {
  return run(io, LinkClient::connect_with_timeout(options_for(router.port(), std::move(host)), std::move(tls), timing));
}

// The first packet a client sent on its stream.
mqtt::Packet first_client_packet(const QuicRouter& router) {
  // Decodes from the start of the client's bytes, so later packets in the same buffer are ignored.
  // Bytes that are empty, cut short or malformed throw, which fails the calling test.
  auto bytes = router.last_client_bytes();
  auto d = mqtt::decode_packet(bytes);
  if (!std::holds_alternative<mqtt::Decoded>(d)) throw std::runtime_error("no whole packet from the client");
  return std::get<mqtt::Decoded>(d).packet;
}

TEST(LinkConnect, SendsTheConnectOfTheProfileAndANewClientIdEachTime) {
  // Declared before the clients so that it is destroyed after them; their work runs on it.
  asio::io_context io;
  QuicRouter router(router_options());
  auto first = connect(io, router);
  ASSERT_TRUE(first) << error_chain_text(first.error());
  // Read before the second connection is made, so the bytes can only be the first client's.
  auto packet = first_client_packet(router);
  ASSERT_TRUE(std::holds_alternative<mqtt::Connect>(packet));
  const auto& c = std::get<mqtt::Connect>(packet);
  EXPECT_TRUE(c.clean_start);
  // None of the shortened values in quick_timing() is 30 s, so the keep-alive that is sent does
  // not follow the test's timing.
  EXPECT_EQ(c.keep_alive, 30);
  ASSERT_TRUE(c.user_name.has_value());
  EXPECT_EQ(*c.user_name, "station:site-test");
  EXPECT_FALSE(c.password.has_value()) << "an empty password is not sent";
  EXPECT_FALSE(c.will.has_value());
  EXPECT_EQ(c.properties, mqtt::Properties{});
  EXPECT_EQ(c.client_id, first->client_id());
  EXPECT_TRUE(is_canonical_uuid(c.client_id));
  // In the 8-4-4-4-12 layout, index 14 (8+1+4+1) is the version digit, 4 for a random UUID. Index
  // 19 (14+4+1) opens the fourth group and carries the variant, whose top bits 10 leave only 8, 9,
  // a or b.
  EXPECT_EQ(c.client_id[14], '4');
  EXPECT_NE(std::string("89ab").find(c.client_id[19]), std::string::npos);
  EXPECT_EQ(first->close_reason(), "still open");

  auto second = connect(io, router);
  ASSERT_TRUE(second) << error_chain_text(second.error());
  EXPECT_NE(second->client_id(), first->client_id());
}

TEST(LinkConnect, APasswordIsSentOnlyWhenNotEmpty) {
  asio::io_context io;
  QuicRouter router(router_options());
  auto o = options_for(router.port());
  // options_for() fills in a user name. Clearing it and setting a password turns the previous test
  // round: each field is left out on its own when empty, and a password can go out without a user
  // name.
  o.user_name.clear();
  o.password = "secret";
  auto client = run(io, LinkClient::connect_with_timeout(o, site_tls(), quick_timing()));
  ASSERT_TRUE(client) << error_chain_text(client.error());
  const auto c = std::get<mqtt::Connect>(first_client_packet(router));
  EXPECT_FALSE(c.user_name.has_value());
  ASSERT_TRUE(c.password.has_value());
  EXPECT_EQ(text_of(*c.password), "secret");
}

// One answer of the router to CONNECT and what the client makes of it. `error` is compared with
// the whole error chain text, so a changed wording anywhere in the chain fails the case.
struct ReplyCase {
  const char* name;
  std::vector<std::uint8_t> reply;  // the router's answer to CONNECT
  const char* error;                // nullptr: the connection is made
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of the struct's bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class LinkConnectReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(LinkConnectReply, FirstPacketDecides) {
  asio::io_context io;
  RouterScript script;
  script.connect_reply = GetParam().reply;
  QuicRouter router(router_options(), script);
  auto client = connect(io, router);
  if (GetParam().error == nullptr) {
    ASSERT_TRUE(client) << error_chain_text(client.error());
  } else {
    ASSERT_FALSE(client);
    EXPECT_EQ(error_chain_text(client.error()), GetParam().error);
  }
}

// Three kinds of refusal are kept apart. A CONNACK with a known failure code gives the code's
// name; a well-formed packet of another type (0xD0 is PINGRESP, 0x90 is SUBACK) gives "did not
// acknowledge"; bytes that do not decode give "invalid MQTT packet". The unknown reason code 0x42
// falls in the last kind and is shown in decimal, 66. The names become test names, so they must be
// unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkConnectReply,
    ::testing::Values(
        ReplyCase{"NotAuthorized", test::connack_bytes(0x87), "router refused the connection: NotAuthorized"},
        ReplyCase{"BadUserNamePassword", test::connack_bytes(0x86),
                  "router refused the connection: BadUserNamePassword"},
        ReplyCase{"ServerBusy", test::connack_bytes(0x89), "router refused the connection: ServerBusy"},
        ReplyCase{"PingRespFirst", {0xD0, 0x00}, "router did not acknowledge the connection"},
        ReplyCase{"SubAckFirst", {0x90, 0x04, 0x00, 0x01, 0x00, 0x00}, "router did not acknowledge the connection"},
        ReplyCase{"SessionPresentAccepted", test::connack_bytes(0x00, true), nullptr},
        ReplyCase{"UnknownReasonCode", test::connack_bytes(0x42),
                  "invalid MQTT packet: InvalidConnectReturnCode(66)"},
        ReplyCase{"ReservedPacketType", {0x00, 0x00}, "invalid MQTT packet: InvalidPacketType(0)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The router sends both packets as one block. Bytes left over after the CONNACK must stay in the
// client's input and be decoded as the next packet; if connecting threw them away, next_message()
// would wait until run() gives up.
TEST(LinkConnect, ConnackAndPublishInOneReadDeliverThePublishFirst) {
  asio::io_context io;
  RouterScript script;
  auto reply = test::connack_bytes(0);
  auto pub = test::publish_bytes("tarvek/v3/site-test/command", "{\"id\":\"x\"}");
  reply.insert(reply.end(), pub.begin(), pub.end());
  script.connect_reply = reply;
  QuicRouter router(router_options(), script);
  auto client = connect(io, router);
  ASSERT_TRUE(client) << error_chain_text(client.error());
  auto m = run(io, client->next_message());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->topic, Topic::command("site-test"));
  EXPECT_EQ(text_of(m->payload), "{\"id\":\"x\"}");
}

TEST(LinkConnect, ARouterThatNeverAnswersTimesOutAndKeepsNothing) {
  asio::io_context io;
  RouterScript script;
  script.connect_reply = std::vector<std::uint8_t>{};  // silence
  QuicRouter router(router_options(), script);
  auto timing = quick_timing();
  // Below the 3 s of quick_timing(), so the upper bound of 2 s further down also proves that this
  // value was used and not the helper's default.
  timing.connect_timeout = 400ms;
  const auto start = std::chrono::steady_clock::now();
  auto client = connect(io, router, timing);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(client);
  EXPECT_EQ(error_chain_text(client.error()), "connect timed out");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 2s);
  // The abandoned attempt closed its connection.
  EXPECT_TRUE(router.wait_until([&] { return router.live_connections() == 0 || router.last_peer_close(); }));
  // The io_context makes progress only while a helper drives it, and run() stopped as soon as the
  // connect had its result. Pumping gives the abandoned connection the turns it may still need to
  // send its close; the assertion after it decides.
  pump_until(io, [&] { return router.last_peer_close().has_value(); });
  ASSERT_TRUE(router.last_peer_close());
}

// quick_timing() overwrites all six fields, so tests built on it would not notice a changed
// default. The values also depend on each other: the silence limit spans three ping intervals, and
// the idle timeout of 45 s lies beyond it, so silence is noticed first.
TEST(LinkConnect, TheDefaultTimingIsTheSystems) {
  LinkTiming t;
  EXPECT_EQ(t.connect_timeout, 15s);
  EXPECT_EQ(t.subscribe_timeout, 10s);
  EXPECT_EQ(t.ping_interval, 10s);
  EXPECT_EQ(t.silence_limit, 30s);
  EXPECT_EQ(t.idle_timeout, 45s);
  EXPECT_EQ(t.quic_keep_alive, 10s);
}

TEST(LinkConnect, AClientCertificateFromAnotherCaIsRefused) {
  asio::io_context io;
  QuicRouter router(router_options());
  // The router accepts client certificates under the test root, while this identity was issued by
  // the unrelated second root. The client trusts the server as usual, so the refusal comes from
  // the router and reaches the client as a TLS alert.
  auto client = connect(io, router, quick_timing(), tls_from(TestPki::get().other_identity));
  ASSERT_FALSE(client);
  const std::string text = error_chain_text(client.error());
  EXPECT_NE(text.find("TLS alert"), std::string::npos) << text;
  EXPECT_GE(router.handshakes_failed(), 1);
}

TEST(LinkConnect, ARouterThatDoesNotSpeakMqttIsRefusedInTheHandshake) {
  asio::io_context io;
  auto o = router_options();
  // The certificates are good on both sides; only the ALPN protocol differs, so the handshake
  // fails before any MQTT byte is exchanged.
  o.alpn = "hq-interop";
  QuicRouter router(o);
  auto client = connect(io, router);
  ASSERT_FALSE(client);
  EXPECT_NE(error_chain_text(client.error()).find("no_application_protocol"), std::string::npos)
      << error_chain_text(client.error());
}

TEST(LinkConnect, AServerCertificateFromAnotherCaIsRefused) {
  asio::io_context io;
  auto o = router_options();
  auto& p = TestPki::get();
  // The router presents a certificate that the link's anchors do not vouch for.
  test::pki::LeafOptions lo;
  // The address matches the host that connect() uses, which leaves the unknown issuer as the only
  // ground for refusal.
  lo.ips = {"127.0.0.1"};
  static const auto rogue = p.pki.make_leaf("rogue-server", p.other_root, lo);
  o.cert_chain_pem = rogue.cert_pem;
  o.key_pem = rogue.key_pem;
  QuicRouter router(o);
  auto client = connect(io, router);
  ASSERT_FALSE(client);
  EXPECT_NE(error_chain_text(client.error()).find("TLS handshake failed"), std::string::npos)
      << error_chain_text(client.error());
  EXPECT_EQ(router.handshakes_completed(), 0);
}

// The link's settings keep their anchors compact and give a handshake only those that the
// server's chain can lead to; which server is accepted, and the text of a refusal, must be
// what verification against the whole list gives.
TEST(LinkConnect, TheServerIsVerifiedAgainstEveryAnchorAsOneList) {
  auto& p = TestPki::get();
  // Throws because the ASSERT macros return from the enclosing function without a value and so
  // cannot be used in a lambda that returns one.
  const auto pem = [](const std::filesystem::path& path) {
    auto certs = read_pem_certificates(path);
    if (!certs) throw std::runtime_error(error_chain_text(certs.error()));
    return *certs;
  };
  // Keeps the order of the parts, so a case can put the anchor that matters behind all the
  // built-in ones.
  const auto joined = [](std::vector<TrustAnchors> parts) {
    TrustAnchors out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const TrustAnchors root = pem(p.pki.root().cert_pem);
  const TrustAnchors intermediate = pem(p.pki.intermediate().cert_pem);
  const TrustAnchors other = pem(p.other_root.cert_pem);
  const TrustAnchors builtin = builtin_trust_anchors();
  // Makes sure that the cases with built-in roots really search a long list; with an empty one
  // they would still pass and prove little.
  ASSERT_GT(builtin.size(), 100u);

  test::pki::LeafOptions lo;
  lo.dns = {"elsewhere.example"};
  static const auto elsewhere = p.pki.make_leaf("verify-elsewhere", p.pki.intermediate(), lo);
  // The intermediate is sent along so that the chain leads to the root and only the name is wrong.
  const auto elsewhere_chain =
      p.pki.concat("verify-elsewhere-chain.pem", {elsewhere.cert_pem, p.pki.intermediate().cert_pem});

  constexpr const char* UNKNOWN_ISSUER =
      "TLS handshake failed: The certificate is NOT trusted. The certificate issuer is unknown.";
  struct Case {
    const char* name;
    TrustAnchors anchors;
    std::filesystem::path chain;  // what the router presents
    std::filesystem::path key;
    const char* refusal;          // nullptr: accepted
  };
  // The leaf is signed by the intermediate, and the intermediate by the root. Sent alone, the leaf
  // is accepted when the intermediate is itself an anchor, but with only the root as anchor the
  // link between them is missing and the issuer counts as unknown.
  const std::vector<Case> cases = {
      {"the root alone", root, p.pki.server_chain_pem(), p.pki.server().key_pem, nullptr},
      {"the root after the built-in roots", joined({builtin, other, root}), p.pki.server_chain_pem(),
       p.pki.server().key_pem, nullptr},
      {"the intermediate as the anchor", intermediate, p.pki.server_chain_pem(), p.pki.server().key_pem, nullptr},
      {"a leaf sent alone, its issuer and the root anchors", joined({intermediate, root}), p.pki.server().cert_pem,
       p.pki.server().key_pem, nullptr},
      {"a leaf sent alone, only the root an anchor", root, p.pki.server().cert_pem, p.pki.server().key_pem,
       UNKNOWN_ISSUER},
      {"another root", other, p.pki.server_chain_pem(), p.pki.server().key_pem, UNKNOWN_ISSUER},
      {"the built-in roots", builtin, p.pki.server_chain_pem(), p.pki.server().key_pem, UNKNOWN_ISSUER},
      {"a certificate for another name", joined({builtin, root}), elsewhere_chain, elsewhere.key_pem,
       "TLS handshake failed: The certificate is NOT trusted. The name in the certificate does not match the "
       "expected."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded anew for each case because link_tls_config() takes the identity by move.
    auto id = load_site_identity(p.pki.client_identity_json());
    ASSERT_TRUE(id) << error_chain_text(id.error());
    auto tls = link_tls_config(c.anchors, std::move(*id));
    ASSERT_TRUE(tls) << error_chain_text(tls.error());
    auto o = router_options();
    o.cert_chain_pem = c.chain;
    o.key_pem = c.key;
    QuicRouter router(o);
    asio::io_context io;
    auto client = connect(io, router, quick_timing(), *tls);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(client) << error_chain_text(client.error());
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(error_chain_text(client.error()), c.refusal);
      EXPECT_EQ(router.handshakes_completed(), 0);
    }
  }
}

TEST(LinkConnect, AHostNameIsTheServerNameThatIsChecked) {
  asio::io_context io;
  QuicRouter router(router_options());
  // The test certificate must carry "localhost" as well as the loopback address for this to
  // connect.
  auto client = connect(io, router, quick_timing(), site_tls(), "localhost");
  ASSERT_TRUE(client) << error_chain_text(client.error());
  // A name that the certificate does not carry is refused, even at the right address.
  auto& p = TestPki::get();
  test::pki::LeafOptions lo;
  lo.dns = {"elsewhere.example"};
  static const auto other = p.pki.make_leaf("elsewhere", p.pki.intermediate(), lo);
  auto o = router_options();
  // A complete chain to the trusted root, so the missing name alone causes the refusal.
  o.cert_chain_pem = p.pki.concat("elsewhere-chain.pem", {other.cert_pem, p.pki.intermediate().cert_pem});
  o.key_pem = other.key_pem;
  QuicRouter wrong(o);
  auto refused = connect(io, wrong, quick_timing(), site_tls(), "127.0.0.1");
  ASSERT_FALSE(refused);
}

TEST(LinkConnect, DroppingTheClientClosesWithCodeZeroAndClientClosed) {
  asio::io_context io;
  QuicRouter router(router_options());
  {
    auto client = connect(io, router);
    ASSERT_TRUE(client) << error_chain_text(client.error());
  }
  // The client was destroyed at the end of the block while nothing was driving `io`; its close can
  // go out only now that the loop runs again.
  ASSERT_TRUE(pump_until(io, [&] { return router.last_peer_close().has_value(); }));
  auto close = *router.last_peer_close();
  // An application close carries the client's own code and reason, unlike one raised by the QUIC
  // transport.
  EXPECT_TRUE(close.application);
  EXPECT_EQ(close.code, 0u);
  EXPECT_EQ(close.reason, "client closed");
  // No MQTT DISCONNECT went out before the close.
  auto bytes = router.last_client_bytes();
  std::size_t pos = 0;
  // Walks all the client's bytes packet by packet, each step advancing by the decoded packet's
  // full size. The assertion stops the walk at a partial packet, so the bytes must end on a packet
  // boundary.
  while (pos < bytes.size()) {
    auto d = mqtt::decode_packet(std::span(bytes).subspan(pos));
    ASSERT_TRUE(std::holds_alternative<mqtt::Decoded>(d));
    EXPECT_FALSE(std::holds_alternative<mqtt::Disconnect>(std::get<mqtt::Decoded>(d).packet));
    pos += std::get<mqtt::Decoded>(d).size;
  }
}

}  // namespace
}  // namespace tarvek::link::testing
