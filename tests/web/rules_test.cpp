// The request front's checks and cuts, the head rules and the answer sinks, without a network.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/error.hpp"
#include "tarvek-station/src/station/web/execution.hpp"
#include "tarvek-station/src/station/web/request_internal.hpp"
#include "tarvek-station/src/station/web/tls.hpp"
#include "tests/support/helpers.hpp"

namespace web = tarvek::station::web;
using tarvek::error_chain_text;

namespace {

std::string error_of(const tarvek::Result<web::UrlParts>& r) { return r ? "" : error_chain_text(r.error()); }

}  // namespace

TEST(HttpsUrl, CutsHostPortAndPath) {
  struct Case {
    std::string url, host;
    std::uint16_t port;
    std::string path;
  } cases[] = {
      {"https://hub.example", "hub.example", 443, "/"},
      {"https://hub.example/", "hub.example", 443, "/"},
      {"https://hub.example:8443/a/b?c=1", "hub.example", 8443, "/a/b?c=1"},
      {"https://hub.example:+443/x", "hub.example", 443, "/x"},
      {"https://hub.example:0", "hub.example", 0, "/"},
      {"https://h//double#frag", "h", 443, "//double#frag"},
  };
  for (const auto& c : cases) {
    auto r = web::parse_https_url(c.url);
    ASSERT_TRUE(r) << c.url << ": " << error_chain_text(r.error());
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->path, c.path) << c.url;
  }
}

TEST(HttpsUrl, RefusesWithTheReadersTexts) {
  std::pair<std::string, std::string> cases[] = {
      {"http://hub.example/", "only https:// URLs"},
      {"HTTPS://hub.example/", "only https:// URLs"},
      {"https:/hub.example/", "only https:// URLs"},
      {"https://hub.example:/", "cannot parse integer from empty string"},
      {"https://hub.example:65536/", "number too large to fit in target type"},
      {"https://hub.example:99999x/", "number too large to fit in target type"},
      {"https://hub.example:44x/", "invalid digit found in string"},
      {"https://hub.example:+/", "invalid digit found in string"},
      {"https://hub.example:-1/", "invalid digit found in string"},
      {"https://user@hub.example/", "invalid URL host"},
      {"https://:443/", "invalid URL host"},
      {"https:///path", "invalid URL host"},
      {"https://user:password@hub.example/", "invalid digit found in string"},
  };
  for (const auto& [url, text] : cases) EXPECT_EQ(error_of(web::parse_https_url(url)), text) << url;
}

TEST(HttpsHeaders, SplitsTrimsAndKeepsOrder) {
  auto r = web::parse_header_text("Content-Type: application/json\r\n\r\nX-Tarvek-Site-Id:  s1 \r\nx-a: 1\r\nX-A: 2\r\n");
  ASSERT_TRUE(r) << error_chain_text(r.error());
  web::HeaderList want = {{"content-type", "application/json"}, {"x-tarvek-site-id", "s1"}, {"x-a", "1"}, {"x-a", "2"}};
  EXPECT_EQ(*r, want);

  auto empty = web::parse_header_text("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Unicode white space (no-break space, ideographic space) is trimmed too; high bytes inside stay.
  auto uni = web::parse_header_text("\xC2\xA0x-n\xE3\x80\x80: \xC2\xA0v\xC3\xA9w\xE3\x80\x80");
  ASSERT_TRUE(uni) << error_chain_text(uni.error());
  EXPECT_EQ(*uni, (web::HeaderList{{"x-n", "v\xC3\xA9w"}}));

  // Only the first colon splits.
  auto colon = web::parse_header_text("x-url: https://a:1/b");
  ASSERT_TRUE(colon);
  EXPECT_EQ((*colon)[0].second, "https://a:1/b");
}

TEST(HttpsHeaders, RefusesBadLines) {
  std::pair<std::string, std::string> cases[] = {
      {"x-ok: 1\r\nno colon here", "bad header line \"no colon here\""},
      {"say \"hi\" \\ \t\x01\x7f", "bad header line \"say \\\"hi\\\" \\\\ \\t\\u{1}\\u{7f}\""},
      {"a\nb", "bad header line \"a\\nb\""},
      {": value", "invalid HTTP header name"},
      {"bad name: v", "invalid HTTP header name"},
      {"x(y): v", "invalid HTTP header name"},
      {"x-a: one\ntwo", "failed to parse header value"},
      {"x-a: one\rtwo", "failed to parse header value"},
      {"x-a: del\x7f", "failed to parse header value"},
      {std::string("x-a: nul\0x", 10), "failed to parse header value"},
  };
  for (const auto& [text, msg] : cases) {
    auto r = web::parse_header_text(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(error_chain_text(r.error()), msg) << text;
  }
  EXPECT_EQ(web::quoted(std::string("\0\r", 2)), "\"\\0\\r\"");
  EXPECT_EQ(web::quoted("\xC2\x85"), "\"\\u{85}\"");
  EXPECT_EQ(web::quoted("it's é"), "\"it's é\"");
}

TEST(HttpsMethod, TokensOnly) {
  for (std::string m : {"GET", "POST", "PUT", "DELETE", "PATCH", "PROPFIND", "get", "X-CUSTOM!"})
    EXPECT_TRUE(web::check_method(m)) << m;
  for (std::string m : {"", "GE T", "G(T", "GET\r\n"}) {
    auto r = web::check_method(m);
    ASSERT_FALSE(r) << m;
    EXPECT_EQ(error_chain_text(r.error()), "invalid HTTP method");
  }
}

TEST(HttpsPrepare, ChecksRunInOrderAndNothingIsConnected) {
  // The URL is checked before the headers, the headers before the method.
  auto r1 = web::prepare_request("http://x/", "BAD METHOD", "no colon", nullptr, std::nullopt);
  ASSERT_FALSE(r1);
  EXPECT_EQ(error_chain_text(r1.error()), "only https:// URLs");
  auto r2 = web::prepare_request("https://x/", "BAD METHOD", "no colon", nullptr, std::nullopt);
  ASSERT_FALSE(r2);
  EXPECT_EQ(error_chain_text(r2.error()), "bad header line \"no colon\"");
  auto r3 = web::prepare_request("https://x/", "BAD METHOD", "a: b", nullptr, std::nullopt);
  ASSERT_FALSE(r3);
  EXPECT_EQ(error_chain_text(r3.error()), "invalid HTTP method");
  // And a refused request never reaches https_exchange's connection.
  auto r4 = web::https_exchange("https://127.0.0.1:1/", "GET", "bad", nullptr, std::nullopt,
                                [](web::AnswerPart&) { return tarvek::Result<void>{}; });
  ASSERT_FALSE(r4);
  EXPECT_EQ(error_chain_text(r4.error()), "bad header line \"bad\"");
}

TEST(HttpsPrepare, KeyAndTlsSettings) {
  auto r = web::prepare_request("https://hub.example:8443/p?q", "POST", "a: b", nullptr, std::nullopt);
  ASSERT_TRUE(r) << error_chain_text(r.error());
  EXPECT_EQ(r->key.host, "hub.example");
  EXPECT_EQ(r->key.port, 8443);
  EXPECT_FALSE(r->key.client_certificate);
  EXPECT_EQ(r->path, "/p?q");
  ASSERT_TRUE(r->body);
  EXPECT_TRUE(r->body->empty());
  EXPECT_EQ(r->tls->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_FALSE(r->tls->config->has_client_certificate());
}

TEST(HttpsContentLength, OnlyPlainDecimal) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-42", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"4 2", std::nullopt},
      {" 42", std::nullopt},
      {"0x2a", std::nullopt},
      {"42\x80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(web::parse_content_length(c.value), c.want) << c.value;
}

TEST(HttpsAnswerTimeout, GrowsWithTheBody) {
  web::HttpsTiming t;  // the system's values
  struct Case {
    std::uint64_t body;
    bool pooled;
    std::uint64_t want;
  } cases[] = {{0, true, 20},      {0, false, 60},      {49999, true, 20},
               {50000, true, 21},  {50000, false, 61},  {1000000, true, 40},
               {1000000, false, 80}};
  for (const auto& c : cases) EXPECT_EQ(web::answer_timeout_seconds(c.body, c.pooled, t), c.want) << c.body;
}

TEST(HttpsTiming, DefaultsAreTheSystemsWaits) {
  web::HttpsTiming t;
  EXPECT_EQ(t.connect_deadline, std::chrono::seconds(90));
  EXPECT_EQ(t.connect_attempt, std::chrono::seconds(5));
  EXPECT_EQ(t.connect_pause, std::chrono::seconds(1));
  EXPECT_EQ(t.tls_handshake, std::chrono::seconds(30));
  EXPECT_EQ(t.answer_pooled_seconds, 20u);
  EXPECT_EQ(t.answer_new_seconds, 60u);
  EXPECT_EQ(t.body_frame, std::chrono::seconds(60));
  EXPECT_EQ(t.pool_max_idle, std::chrono::seconds(600));
  EXPECT_EQ(t.h2_ping_interval, std::chrono::seconds(20));
  EXPECT_EQ(t.h2_ping_timeout, std::chrono::seconds(10));
  EXPECT_EQ(t.keepalive_idle, std::chrono::seconds(20));
  EXPECT_EQ(t.keepalive_interval, std::chrono::seconds(5));
}

TEST(HttpsRequestHead, Http1AndHttp2) {
  web::PreparedRequest req;
  req.method = "POST";
  req.path = "/a?b";
  req.headers = {{"user-agent", "mine"}, {"host", "other"}, {"x-a", "1"}};
  struct Case {
    std::uint16_t port;
    bool h2;
    std::string target;
    web::HeaderList headers;
  } cases[] = {
      {443, false, "/a?b",
       {{"user-agent", "tarvek-station"}, {"host", "hub"}, {"user-agent", "mine"}, {"host", "other"}, {"x-a", "1"}}},
      {8443, false, "/a?b",
       {{"user-agent", "tarvek-station"}, {"host", "hub:8443"}, {"user-agent", "mine"}, {"host", "other"}, {"x-a", "1"}}},
      {443, true, "https://hub:443/a?b",
       {{"user-agent", "tarvek-station"}, {"user-agent", "mine"}, {"host", "other"}, {"x-a", "1"}}},
      {8443, true, "https://hub:8443/a?b",
       {{"user-agent", "tarvek-station"}, {"user-agent", "mine"}, {"host", "other"}, {"x-a", "1"}}},
  };
  for (const auto& c : cases) {
    req.key.host = "hub";
    req.key.port = c.port;
    auto h = web::build_request_head(req, c.h2);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->method, "POST");
    EXPECT_EQ(h->target, c.target);
    EXPECT_EQ(h->headers, c.headers) << c.port << " " << c.h2;
  }
  // HTTP/2 has no connection-specific headers: such a head cannot be built.
  req.headers = {{"connection", "keep-alive"}};
  EXPECT_FALSE(web::build_request_head(req, true));
  EXPECT_TRUE(web::build_request_head(req, false));
  req.headers = {{"te", "trailers"}};
  EXPECT_TRUE(web::build_request_head(req, true));
}

TEST(HttpsCollect, LimitProgressAndNoAnswer) {
  struct Case {
    std::vector<std::string> pieces;
    std::uint64_t limit;
    std::string error;
    std::vector<std::uint64_t> progress;
  } cases[] = {
      {{"12345", "67890"}, 10, "", {5, 10}},
      {{"12345", "678901"}, 10, "answer larger than 10 bytes", {5}},
      {{}, 10, "", {}},
  };
  for (const auto& c : cases) {
    web::CollectState st;
    st.limit = c.limit;
    std::vector<std::uint64_t> seen;
    st.progress = [&](std::uint64_t n) { seen.push_back(n); };
    web::AnswerPart head = web::AnswerHead{201, std::nullopt};
    ASSERT_TRUE(web::collect_answer_chunk(st, head));
    std::string err;
    for (const auto& p : c.pieces) {
      web::AnswerPart d = web::AnswerData{web::Bytes(p.begin(), p.end())};
      auto r = web::collect_answer_chunk(st, d);
      if (!r) {
        err = error_chain_text(r.error());
        break;
      }
    }
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(seen, c.progress);
    if (err.empty()) {
      auto resp = web::finish_collect(st);
      ASSERT_TRUE(resp);
      EXPECT_EQ(resp->status, 201);
    }
  }
  web::CollectState none;
  auto r = web::finish_collect(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), "no answer");
}

TEST(HttpsDownloadSink, HeadRulesAndLengthCheck) {
  tarvek::test::TempDir dir;
  struct Case {
    std::string name;
    std::vector<web::AnswerPart> parts;
    std::string error;     // from the sink or from finish_download
    bool file_exists;
  };
  auto head = [](std::uint16_t s, std::optional<std::uint64_t> n) { return web::AnswerPart(web::AnswerHead{s, n}); };
  auto data = [](std::string s) { return web::AnswerPart(web::AnswerData{web::Bytes(s.begin(), s.end())}); };
  std::vector<Case> cases = {
      {"ok", {head(200, 5), data("ab"), data("cde")}, "", true},
      {"status", {head(404, 5)}, "download answered HTTP 404", false},
      {"nolength", {head(200, std::nullopt)}, "download without Content-Length", false},
      {"toolarge", {head(200, 101)}, "download larger than 100 bytes", false},
      {"atlimit", {head(200, 100), data(std::string(100, 'x'))}, "", true},
      {"short", {head(200, 5), data("ab")}, "download ended after 2 of 5 bytes", true},
      {"long", {head(200, 1), data("ab")}, "download ended after 2 of 1 bytes", true},
      {"datafirst", {data("ab")}, "no answer", false},
      {"nothing", {}, "no answer", false},
  };
  for (auto& c : cases) {
    web::DownloadState st;
    st.limit = 100;
    st.target = dir / c.name;
    std::string err;
    for (auto& p : c.parts) {
      auto r = web::write_download_chunk(st, p);
      if (!r) {
        err = error_chain_text(r.error());
        break;
      }
    }
    tarvek::Result<void> exchange = err.empty() ? tarvek::Result<void>{} : tarvek::fail(err);
    auto r = web::finish_download(st, exchange);
    EXPECT_EQ(r ? "" : error_chain_text(r.error()), c.error) << c.name;
    EXPECT_EQ(std::filesystem::exists(st.target), c.file_exists) << c.name;
  }
  EXPECT_EQ(tarvek::test::read_file(dir / "ok"), "abcde");
}

TEST(HttpsDownloadSink, EmptiesAnExistingFileAndReportsCreateFailures) {
  tarvek::test::TempDir dir;
  tarvek::test::write_file(dir / "f", "old contents that are longer");
  web::DownloadState st;
  st.limit = 100;
  st.target = dir / "f";
  web::AnswerPart h = web::AnswerHead{200, 3};
  web::AnswerPart d = web::AnswerData{web::Bytes{'n', 'e', 'w'}};
  ASSERT_TRUE(web::write_download_chunk(st, h));
  ASSERT_TRUE(web::write_download_chunk(st, d));
  ASSERT_TRUE(web::finish_download(st, {}));
  EXPECT_EQ(tarvek::test::read_file(dir / "f"), "new");

  web::DownloadState missing;
  missing.limit = 100;
  missing.target = dir / "no-such-folder" / "f";
  auto r = web::write_download_chunk(missing, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), "No such file or directory (os error 2)");
}

TEST(HttpsServerName, DnsNamesAndIpAddresses) {
  for (std::string ok : {"localhost", "hub.example.org", "hub.example.org.", "a-b.c_d.e", "127.0.0.1", "::1", "x1"})
    EXPECT_TRUE(web::valid_server_name(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", ".", "a..b", "-a.b", "a-.b", "bad name", "bad!", "[::1]", std::string(64, 'a') + ".b"})
    EXPECT_FALSE(web::valid_server_name(bad)) << bad;
}
