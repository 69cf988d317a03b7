// Requests against real peers on loopback: our HTTP/1.1 test server (client certificate
// required, fault modes) and nghttpd for HTTP/2 (client certificate required).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/error.hpp"
#include "tarvek-link/src/pfx/identity.hpp"
#include "tarvek-link/src/pfx/test_anchors.hpp"
#include "tarvek-station/src/station/web/pool.hpp"
#include "tarvek-station/src/station/web/request.hpp"
#include "tarvek-station/src/station/web/timing.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/https/https_server.hpp"
#include "tests/support/https/nghttpd.hpp"
#include "tests/support/pki/pki.hpp"

namespace web = tarvek::station::web;
namespace th = tarvek::test::https;
using tarvek::error_chain_text;
using namespace std::chrono_literals;

namespace {

// What all tests in the program have in common: certificates, served files and the trust anchor.
// The member order matters, because pki and docroot are built from dir, which must exist first and
// be removed last.
struct Shared {
  tarvek::test::TempDir dir;
  tarvek::test::pki::Pki pki{dir.path() / "pki"};
  std::filesystem::path docroot = dir.path() / "docs";
  Shared() {
    auto anchors = tarvek::link::read_pem_certificates(pki.root().cert_pem);
    if (!anchors) throw std::runtime_error(error_chain_text(anchors.error()));
    // From here on the client accepts server certificates issued by the test root. The fixture
    // calls shared() in SetUp, so this happens before a test sends its first request.
    tarvek::link::add_test_trust_anchors(std::move(*anchors));
    // The same bytes as pattern(300000), so the HTTP/2 tests can compare a served file with a
    // computed string.
    std::string file(300000, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(th::pattern_byte(i));
    tarvek::test::write_file(docroot / "file.bin", file);
  }
};

Shared& shared() {
  static Shared s;  // its folder goes when the test program ends
  return s;
}

// A load failure is recorded without ending the test, and the request then goes out with no client
// certificate; look for this message first when a server refuses a request.
std::optional<tarvek::link::SiteIdentity> identity() {
  auto id = tarvek::link::load_site_identity(shared().pki.client_pem_identity_json());
  if (!id) ADD_FAILURE() << error_chain_text(id.error());
  return id ? std::optional(std::move(*id)) : std::nullopt;
}

th::ServerOptions server_options(bool alpn = true, bool require_certificate = true) {
  auto& s = shared();
  return th::ServerOptions{s.pki.server_chain_pem(), s.pki.server().key_pem, s.pki.root().cert_pem, alpn,
                           require_certificate, s.docroot};
}

// The counters belong to the whole process and keep growing from test to test, so tests compare a
// value taken before with one taken after.
web::CounterValues counters() { return web::https_counters().read(); }

std::string text(const web::Bytes& b) { return std::string(b.begin(), b.end()); }

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(th::pattern_byte(i));
  return s;
}

// Success becomes an empty string, so one comparison covers both outcomes and prints the error
// text when it fails.
std::string err(const tarvek::Result<void>& r) { return r ? "" : error_chain_text(r.error()); }

// Rows of pool_status for one host:port.
std::vector<nlohmann::json> kept(const std::string& host_port) {
  std::vector<nlohmann::json> out;
  // Held in a named variable because the loop walks a reference into it; a temporary could be
  // destroyed before the first row is read.
  const nlohmann::json status = web::pool_status();
  for (const auto& row : status["kept"])
    if (row["host"] == host_port) out.push_back(row);
  return out;
}

using tarvek::test::eventually;

// The timing is global to the process. It is set back to the defaults both before and after each
// test, so shortened limits cannot leak into the next one, even when a test stops at a failed
// ASSERT.
struct HttpsFixture : ::testing::Test {
  void SetUp() override {
    shared();
    web::set_https_timing(web::HttpsTiming{});
  }
  void TearDown() override { web::set_https_timing(web::HttpsTiming{}); }
};

struct Http1Test : HttpsFixture {
  std::unique_ptr<th::HttpsServer> server;
  std::string base;
  void SetUp() override {
    HttpsFixture::SetUp();
    start(true);
  }
  // Can be called again to replace the server. The new one is constructed before the old one is
  // destroyed, so base has to be rebuilt from the new port.
  void start(bool require_certificate) {
    server = std::make_unique<th::HttpsServer>(server_options(true, require_certificate));
    base = "https://localhost:" + std::to_string(server->port());
  }
  tarvek::Result<web::HttpsResponse> get(const std::string& path, std::uint64_t limit = 1 << 20) {
    return web::http_request(base + path, "GET", "", {}, identity(), limit, {});
  }
};

}  // namespace

// The first GET opens a connection and gives it back to the pool; the second takes it from there.
// That makes one opened, one reused and none resent, and the server agrees with a count of one.
TEST_F(Http1Test, TwoGetsReuseOneConnection) {
  auto before = counters();
  for (int i = 0; i < 2; ++i) {
    auto r = get("/bytes/1000");
    ASSERT_TRUE(r) << error_chain_text(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(text(r->body), pattern(1000));
  }
  auto after = counters();
  EXPECT_EQ(server->connections(), 1);
  EXPECT_EQ(after.opened_http1 - before.opened_http1, 1u);
  EXPECT_EQ(after.reused - before.reused, 1u);
  EXPECT_EQ(after.resent - before.resent, 0u);
  auto rows = kept("localhost:" + std::to_string(server->port()));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["protocol"], "http/1.1");
  EXPECT_EQ(rows[0]["idle_seconds"], 0u);
}

// The first GET opens connection one. The second takes it from the pool, the server drops it, and
// the request goes out again on connection two: one reused, one resent, two opened. The caller
// sees only the successful answer.
TEST_F(Http1Test, PooledConnectionTheServerClosedIsResentOnANewOne) {
  server->set_drop_reused(true);
  auto before = counters();
  ASSERT_TRUE(get("/bytes/10"));
  auto r = get("/bytes/20");
  ASSERT_TRUE(r) << error_chain_text(r.error());
  EXPECT_EQ(text(r->body), pattern(20));
  auto after = counters();
  EXPECT_EQ(after.reused - before.reused, 1u);
  EXPECT_EQ(after.resent - before.resent, 1u);
  EXPECT_EQ(after.opened_http1 - before.opened_http1, 2u);
  EXPECT_EQ(server->connections(), 2);
}

// A POST is sent again as well, although HTTP does not count it as idempotent, and its body has to
// go out in full the second time. The counters are read after the first GET, so they cover the
// POST alone.
TEST_F(Http1Test, PostIsResentToo) {
  server->set_drop_reused(true);
  ASSERT_TRUE(get("/bytes/1"));
  auto before = counters();
  auto r = web::http_request(base + "/echo", "POST", "", web::Bytes{'h', 'i'}, identity(), 1 << 20, {});
  ASSERT_TRUE(r) << error_chain_text(r.error());
  EXPECT_NE(text(r->body).find("\n\nhi"), std::string::npos);
  EXPECT_EQ(counters().resent - before.resent, 1u);
  EXPECT_EQ(server->requests(), 3);  // the first GET, the dropped POST, the POST again
}

TEST_F(Http1Test, ConnectionClosedWhileIdleLeavesTheStatusAndIsNotReused) {
  server->set_close_after_answer(true);
  auto host = "localhost:" + std::to_string(server->port());
  ASSERT_TRUE(get("/bytes/10"));
  // The client must notice the close by itself, with no request to trigger it. Without this wait
  // the next GET could still pick up the dying connection and count as reused and resent.
  EXPECT_TRUE(eventually([&] { return kept(host).empty(); }));
  auto before = counters();
  ASSERT_TRUE(get("/bytes/10"));
  auto after = counters();
  EXPECT_EQ(after.reused - before.reused, 0u);
  EXPECT_EQ(after.resent - before.resent, 0u);
  EXPECT_EQ(after.opened_http1 - before.opened_http1, 1u);
}

// The echo shows the request as the server received it, so the comparison fixes the header order
// too: the client's own headers, then the caller's, then the length computed from the two-byte
// body.
TEST_F(Http1Test, CallerHeadersHostAndClientCertificateArrive) {
  auto r = web::http_request(base + "/echo?x=1", "POST",
                             "Content-Type: application/json\r\nx-tarvek-site-id: site-test\r\n",
                             web::Bytes{'{', '}'}, identity(), 1 << 20, {});
  ASSERT_TRUE(r) << error_chain_text(r.error());
  std::string want = "client /CN=site-test\n"
                     "POST /echo?x=1\n"
                     "user-agent: tarvek-station\n"
                     "host: localhost:" + std::to_string(server->port()) + "\n"
                     "content-type: application/json\n"
                     "x-tarvek-site-id: site-test\n"
                     "content-length: 2\n"
                     "\n{}";
  EXPECT_EQ(text(r->body), want);
}

TEST_F(Http1Test, ClientCertificateIsPresentedAndRequired) {
  auto r = web::http_request(base + "/echo", "GET", "", {}, identity(), 1 << 20, {});
  ASSERT_TRUE(r) << error_chain_text(r.error());
  // 21 characters are exactly the first line of the echo with its newline, so a longer subject
  // that merely begins the same way would fail.
  EXPECT_EQ(text(r->body).substr(0, 21), "client /CN=site-test\n");
  // Without the identity the server refuses the connection; the error is the TLS client's.
  auto anonymous = web::http_request(base + "/echo", "GET", "", {}, std::nullopt, 1 << 20, {});
  ASSERT_FALSE(anonymous);
  // The exact wording belongs to the TLS library, so only one word of it is checked.
  EXPECT_NE(error_chain_text(anonymous.error()).find("certificate"), std::string::npos)
      << error_chain_text(anonymous.error());
}

// The limit is inclusive: 100000 bytes pass and 100001 fail. The file column tells when a failure
// strikes. One found in the answer's head leaves no target, while a body that ends early leaves
// the target behind, so callers cannot take an existing file for a complete download.
TEST_F(Http1Test, DownloadChecksTheAnnouncedLength) {
  start(false);  // downloads go without the identity
  tarvek::test::TempDir dir;
  struct Case {
    std::string path;
    std::uint64_t limit;
    std::string error;  // "" for success; "*" for any error of the connection layer
    bool file;
  } cases[] = {
      {"/bytes/100000", 100000, "", true},
      {"/bytes/100001", 100000, "download larger than 100000 bytes", false},
      {"/short/1000", 100000, "*", true},
      {"/nolength/100", 100000, "download without Content-Length", false},
      {"/badlength", 100000, "*", false},
      {"/status/404", 100000, "download answered HTTP 404", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own target, so a file left by an earlier case cannot satisfy the
    // existence check.
    auto target = dir / ("f" + std::to_string(n++));
    auto r = web::download_to_file(base + c.path, target, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << error_chain_text(r.error());
      EXPECT_EQ(tarvek::test::read_file(target), pattern(100000));
    } else if (c.error == "*") {
      EXPECT_FALSE(r) << c.path;
    } else {
      EXPECT_EQ(err(r), c.error) << c.path;
    }
    EXPECT_EQ(std::filesystem::exists(target), c.file) << c.path;
  }
}

// A body of exactly the limit is accepted and one byte more is an error. The last progress value
// is the total received. An HTTP error status such as 503 is still a successful result here, with
// its status and body, unlike in download_to_file.
TEST_F(Http1Test, SizeLimitsAndStatus) {
  std::vector<std::uint64_t> progress;
  auto ok = web::http_request(base + "/bytes/10", "GET", "", {}, identity(), 10,
                              [&](std::uint64_t n) { progress.push_back(n); });
  ASSERT_TRUE(ok) << error_chain_text(ok.error());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 10u);
  auto big = web::http_request(base + "/bytes/11", "GET", "", {}, identity(), 10, {});
  ASSERT_FALSE(big);
  EXPECT_EQ(error_chain_text(big.error()), "answer larger than 10 bytes");
  auto status = web::http_request(base + "/status/503", "GET", "", {}, identity(), 100, {});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 503);
  EXPECT_EQ(text(status->body), "status 503");
}

// Two separate limits are tested: 1 s for the head of an answer on a new connection, and 300 ms
// for the next piece of a body. Each has its own error text.
TEST_F(Http1Test, AnswerHeadAndBodyTimeLimits) {
  web::HttpsTiming t;
  t.answer_new_seconds = 1;
  t.body_frame = 300ms;
  web::set_https_timing(t);
  auto before = counters();
  auto start = std::chrono::steady_clock::now();
  auto head = get("/stall-head");
  ASSERT_FALSE(head);
  EXPECT_EQ(error_chain_text(head.error()), "no answer within 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // A new connection is not tried again.
  EXPECT_EQ(counters().resent, before.resent);
  EXPECT_EQ(counters().reused, before.reused);
  EXPECT_EQ(server->connections(), 1);
  // Here the head arrives and the body then stalls, so the body limit applies instead of the head
  // limit.
  auto body = get("/stall-body/1000");
  ASSERT_FALSE(body);
  EXPECT_EQ(error_chain_text(body.error()), "the answer stopped");
}

TEST_F(Http1Test, StoppingAfterTheHeadDropsTheConnection) {
  // The body is large so that the transfer is still under way when the callback refuses the head.
  // The callback's own error becomes the result of the exchange.
  auto r = web::https_exchange(base + "/bytes/5000000", "GET", "", nullptr, identity(), [](web::AnswerPart& p) {
    if (std::holds_alternative<web::AnswerHead>(p)) return tarvek::Result<void>(tarvek::fail("enough"));
    return tarvek::Result<void>{};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), "enough");
  auto host = "localhost:" + std::to_string(server->port());
  // The task ends at its next hand-over and does not give the connection back.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(kept(host).empty());
}

TEST_F(HttpsFixture, RefusedPortFailsAtOnce) {
  int port = tarvek::test::free_port();
  auto start = std::chrono::steady_clock::now();
  auto r = web::http_get("https://127.0.0.1:" + std::to_string(port) + "/", 100, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), "Connection refused (os error 111)");
  // Staying under a second shows that the refusal was returned directly and not retried until a
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(HttpsFixture, SilentTlsPeerTimesOut) {
  // A listener that never accepts: the TCP connect succeeds, the TLS handshake gets no answer.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind chooses one and getsockname reads it back for the URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes incoming connections into the listen queue without any accept call, which
  // is what gets the client as far as the handshake.
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  web::HttpsTiming t;
  t.tls_handshake = 300ms;
  web::set_https_timing(t);
  auto r = web::http_get("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", 100, {});
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), "TLS handshake timed out");
}

TEST_F(HttpsFixture, NoAgreedProtocolIsHttp1AndAnIpNameIsChecked) {
  th::HttpsServer server(server_options(false));
  auto before = counters();
  auto r = web::http_request("https://127.0.0.1:" + std::to_string(server.port()) + "/bytes/5", "GET", "", {},
                             identity(), 100, {});
  ASSERT_TRUE(r) << error_chain_text(r.error());
  EXPECT_EQ(counters().opened_http1 - before.opened_http1, 1u);
  EXPECT_EQ(kept("127.0.0.1:" + std::to_string(server.port())).size(), 1u);
}

// Needs a separate program, because what is tested is a process returning from main while the
// runtime's threads still exist. A crash on the way out would show in the exit code, and a
// complaint on standard error in the last check.
TEST_F(HttpsFixture, RuntimeThreadsAreNamedAndExitIsClean) {
  int port = tarvek::test::free_port();
  auto run = tarvek::test::run_program(WEB_EXIT_PROBE, {std::to_string(port)});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("Connection refused"), std::string::npos) << run.out;
  // The newline in the search text makes the whole thread name match, so a longer name beginning
  // with "https" would not do.
  EXPECT_NE(run.out.find("thread https\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

// ---- HTTP/2 over nghttpd ----

namespace {

struct Http2Test : HttpsFixture {
  std::unique_ptr<th::Nghttpd> server;
  std::string base;
  // Called by each test and not by SetUp, since the tests need different flags and certificate
  // rules.
  void start(bool verbose = false, std::vector<std::string> extra = {}, bool require_certificate = true) {
    auto& s = shared();
    server = std::make_unique<th::Nghttpd>(th::NghttpdOptions{s.pki.server_chain_pem(), s.pki.server().key_pem,
                                                              s.docroot, verbose, require_certificate,
                                                              std::move(extra)});
    base = "https://localhost:" + std::to_string(server->port());
  }
  void SetUp() override {
    HttpsFixture::SetUp();
    // Skipping inside SetUp keeps the test body from running, so server stays null without harm.
    if (!th::have_program("/usr/sbin/nghttpd")) GTEST_SKIP() << "nghttpd is not installed";
  }
};

}  // namespace

// Three requests in a row give one opened connection and two reuses. The 300000-byte body is
// larger than HTTP/2's default flow control window of 65535 bytes, so it also exercises a transfer
// of many frames.
TEST_F(Http2Test, RequestsShareOneConnection) {
  start();
  auto before = counters();
  for (int i = 0; i < 3; ++i) {
    auto r = web::http_request(base + "/file.bin", "GET", "", {}, identity(), 1 << 20, {});
    ASSERT_TRUE(r) << error_chain_text(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(text(r->body), pattern(300000));
  }
  auto after = counters();
  EXPECT_EQ(after.opened_h2 - before.opened_h2, 1u);
  EXPECT_EQ(after.reused - before.reused, 2u);
  auto rows = kept("localhost:" + std::to_string(server->port()));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["protocol"], "h2");
}

TEST_F(Http2Test, ConcurrentRequestsOnOneConnection) {
  start();
  // Opens the connection before the threads start. Otherwise several of them could find the pool
  // empty at once and each open one, and the final check for zero new connections would not hold.
  ASSERT_TRUE(web::http_request(base + "/file.bin", "GET", "", {}, identity(), 1 << 20, {}));
  auto before = counters();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      auto r = web::http_request(base + "/file.bin", "GET", "", {}, identity(), 1 << 20, {});
      if (r && r->body.size() == 300000) ++good;
    });
  // The threads use base and good by reference, so they must all have ended before the result is
  // read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 4);
  EXPECT_EQ(counters().opened_h2 - before.opened_h2, 0u);
}

// The file fits a limit of exactly 300000 bytes and fails one byte below it. http_get treats a 404
// as an error, where http_request would hand back the status.
TEST_F(Http2Test, DownloadAndMissingFile) {
  start(false, {}, false);  // downloads go without the identity
  tarvek::test::TempDir dir;
  ASSERT_EQ(err(web::download_to_file(base + "/file.bin", dir / "f", 300000)), "");
  EXPECT_EQ(tarvek::test::read_file(dir / "f"), pattern(300000));
  EXPECT_EQ(err(web::download_to_file(base + "/file.bin", dir / "g", 299999)), "download larger than 299999 bytes");
  auto missing = web::http_get(base + "/nothing-here", 1 << 20, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_chain_text(missing.error()), "download answered HTTP 404");
}

TEST_F(Http2Test, AbsoluteTargetAndCallerHeaders) {
  // The checks below read the server's log, which needs the verbose flag; --echo-upload makes the
  // server return the posted body.
  start(true, {"--echo-upload"});
  // The last header has no line ending here, while the HTTP/1.1 test ends its list with one; both
  // forms must work. The log is searched for "content-type" in lower case because HTTP/2 requires
  // lower-case field names.
  auto r = web::http_request(base + "/echo?a=1", "POST", "x-tarvek-site-id: site-test\r\nContent-Type: text/plain",
                             web::Bytes{'h', 'e', 'l', 'l', 'o'}, identity(), 1 << 20, {});
  ASSERT_TRUE(r) << error_chain_text(r.error());
  EXPECT_EQ(text(r->body), "hello");
  std::string log = server->output();
  for (std::string want : std::vector<std::string>{":authority: localhost:" + std::to_string(server->port()), ":path: /echo?a=1",
                           ":scheme: https", "user-agent: tarvek-station", "x-tarvek-site-id: site-test",
                           "content-type: text/plain"})
    EXPECT_NE(log.find(want), std::string::npos) << want;
}

// Only the failure itself is checked, not its text.
TEST_F(Http2Test, ClientCertificateIsRequired) {
  start();
  auto r = web::http_request(base + "/file.bin", "GET", "", {}, std::nullopt, 1 << 20, {});
  ASSERT_FALSE(r);
}

TEST_F(Http2Test, FailedFirstRequestForgetsTheNewConnection) {
  start();
  // The server resets a stream whose announced length does not match its body.
  auto r = web::http_request(base + "/file.bin", "GET", "content-length: 5", {}, identity(), 1 << 20, {});
  ASSERT_FALSE(r);
  EXPECT_NE(error_chain_text(r.error()).find("HTTP/2 stream reset"), std::string::npos) << error_chain_text(r.error());
  // A connection whose first request failed must not be offered to anyone. This is checked twice:
  // the status lists no row for it, and asking the pool directly with the same host, port and
  // certificate yields nothing.
  EXPECT_TRUE(kept("localhost:" + std::to_string(server->port())).empty());
  EXPECT_EQ(web::connection_pool().take({"localhost", server->port(), identity()->chain.front()}).has_value(), false);
}

// The client talks to the server through a relay, so the path can go dead without either end
// closing its connection. A missing ping answer is then the only sign of trouble.
TEST_F(Http2Test, PingsKeepAnIdleConnectionAndAnUnansweredOneEndsIt) {
  start();
  web::HttpsTiming t;
  t.h2_ping_interval = 100ms;
  t.h2_ping_timeout = 300ms;
  web::set_https_timing(t);
  th::TcpRelay relay(server->port());
  auto host = "localhost:" + std::to_string(relay.port());
  auto url = "https://" + host + "/file.bin";
  ASSERT_TRUE(web::http_request(url, "GET", "", {}, identity(), 1 << 20, {}));
  // 800 ms is well past the 300 ms ping timeout, so the connection can only still be there because
  // answers reset it.
  std::this_thread::sleep_for(800ms);  // several pings, all answered
  EXPECT_EQ(kept(host).size(), 1u);
  relay.freeze();
  // A ping falls due within about 100 ms and its answer is given up after another 300 ms, so the
  // row should vanish after roughly 400 ms, well inside the 2 s limit.
  EXPECT_TRUE(eventually([&] { return kept(host).empty(); }, 2s));
}
