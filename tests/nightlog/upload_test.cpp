// Uploads against a hub on loopback that requires the site's client certificate.
#include <gtest/gtest.h>

#include "tarvek-station/src/station/nightlog/night_log_internal.hpp"
#include "tests/support/hub/hub_fake.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/pki/trusted.hpp"

namespace tarvek::station::test {
namespace {

using tarvek::test::read_file;
using tarvek::test::TempDir;
using tarvek::test::write_file;

// Night 2024-03-10 at longitude 0 begins at this second, 2024-03-11 one day later.
constexpr std::int64_t N10 = 1710072000;
// One night's length: adding it to a time gives the same moment of the next night, so N10 + DAY +
// 5 is 1710158405, five seconds into 2024-03-11.
constexpr std::int64_t DAY = 86400;

// A journal line with an integer t (so that the body keeps it an integer).
std::string ev(std::uint64_t seq, std::int64_t t, const std::string& kind, const std::string& rest = "") {
  // rest is pasted as it is between t and kind, so it must be empty or begin with a comma. The
  // members are not in ascending order here, which lets the byte comparison of a body show that
  // the upload sorts them.
  return "{\"seq\":" + std::to_string(seq) + ",\"t\":" + std::to_string(t) + rest + ",\"kind\":\"" + kind + "\"}\n";
}

// Each test gets its own folder and hub, so request counts start at zero and night-log.json is
// absent until a test writes it or an upload succeeds.
struct Station {
  TempDir dir;
  FakeHub hub{tarvek::test::pki::trusted_pki().server_chain_pem(), tarvek::test::pki::trusted_pki().server().key_pem, tarvek::test::pki::trusted_pki().root().cert_pem};

  // At the default longitude 0 the nights change at 12:00 UTC, which is what N10 relies on.
  Result<void> upload(double lon = 0) {
    return upload_night_log(dir / "events.jsonl", dir / "night-log.json", lon, hub.host(), "site-7",
                            tarvek::test::pki::trusted_pki().client_identity_json());
  }
  std::string state() { return read_file(dir / "night-log.json"); }
};

json::Json body_of(const HubRequest& r) { return *json::parse_generic(r.body); }

std::vector<std::uint64_t> seqs_in(const HubRequest& r) {
  std::vector<std::uint64_t> out;
  // The parsed body needs a name: before C++23, looping over body_of(r)["events"] directly would
  // leave the range pointing into a destroyed temporary.
  const json::Json body = body_of(r);
  for (const auto& e : body["events"]) out.push_back(e["seq"].get<std::uint64_t>());
  return out;
}

TEST(NightLogUpload, TwoNightsAcceptedOneRequestEachInDateOrder) {
  Station st;
  // File order is not date order: the later night comes first.
  write_file(st.dir / "events.jsonl", ev(1, N10 + DAY + 5, "later") + ev(2, N10 + 10, "earlier", ",\"id\":\"c1\"") +
                                          ev(3, N10 + 20, "link_lost") + ev(4, N10 + 30, "earlier2"));
  auto r = st.upload();
  ASSERT_TRUE(r) << error_chain_text(r.error());
  auto reqs = st.hub.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/api/v1/stations/log");
    EXPECT_EQ(q.headers.at("x-tarvek-site-id"), "site-7");
    EXPECT_EQ(q.headers.at("content-type"), "application/json");
    EXPECT_EQ(q.client_subject, "/CN=site-test");
  }
  // Byte for byte: members of each event in ascending order, "events" before "night".
  EXPECT_EQ(reqs[0].body, "{\"events\":[{\"id\":\"c1\",\"kind\":\"earlier\",\"seq\":2,\"t\":1710072010},"
                          "{\"kind\":\"earlier2\",\"seq\":4,\"t\":1710072030}],\"night\":\"2024-03-10\"}");
  EXPECT_EQ(reqs[1].body, "{\"events\":[{\"kind\":\"later\",\"seq\":1,\"t\":1710158405}],\"night\":\"2024-03-11\"}");
  // The state is the highest seq covered, not the last one sent: the second request carried seq 1
  // alone, yet 4 is stored.
  EXPECT_EQ(st.state(), "{\n  \"seq\": 4\n}");

  // Nothing new: no request, state unchanged.
  ASSERT_TRUE(st.upload());
  EXPECT_EQ(st.hub.requests().size(), 2u);
}

TEST(NightLogUpload, ARefusedNightStopsTheRunAndKeepsTheState) {
  // 201 is a success code in HTTP, yet it counts as a refusal here just as 503 does.
  for (int status : {503, 201}) {
    SCOPED_TRACE(status);
    Station st;
    // This compact form differs from the indented one an upload writes, so comparing the text
    // below also catches a rewrite with the same seq.
    write_file(st.dir / "night-log.json", "{\"seq\": 1}");
    // Seq 1 is already covered by the state, but seq 2 is new in the same night, so the request
    // must hold both.
    write_file(st.dir / "events.jsonl", ev(1, N10, "old") + ev(2, N10 + 1, "a") + ev(3, N10 + DAY, "b"));
    // This answer serves the first request; the later ones are accepted, which the second upload
    // below depends on. The byte 0xFF is not valid UTF-8 and comes back in the error text as
    // U+FFFD, the bytes EF BF BD.
    st.hub.script({HubAnswer{status, "try later \xff!"}});
    auto r = st.upload();
    ASSERT_FALSE(r);
    EXPECT_EQ(error_chain_text(r.error()),
              "hub refused the 2024-03-10 log (" + std::to_string(status) + "): try later \xEF\xBF\xBD!");
    ASSERT_EQ(st.hub.requests().size(), 1u);  // the second night was not sent
    EXPECT_EQ(seqs_in(st.hub.requests()[0]), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(st.state(), "{\"seq\": 1}");

    // The next run sends both nights again, whole.
    ASSERT_TRUE(st.upload());
    auto reqs = st.hub.requests();
    // The hub's list keeps growing across runs: one refused request plus two accepted ones.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(seqs_in(reqs[1]), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(seqs_in(reqs[2]), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(st.state(), "{\n  \"seq\": 3\n}");
  }
}

TEST(NightLogUpload, AnAnswerOverTheLimitFailsTheRun) {
  Station st;
  write_file(st.dir / "events.jsonl", ev(1, N10, "a"));
  // One byte over the limit of 65536 and with status 200, so the size alone makes the run fail.
  st.hub.script({HubAnswer{200, std::string(65'537, 'x')}});
  auto r = st.upload();
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(r.error()), "answer larger than 65536 bytes");
  EXPECT_FALSE(std::filesystem::exists(st.dir / "night-log.json"));
}

TEST(NightLogUpload, OneNewLineSendsItsWholeNightAgain) {
  Station st;
  std::string log;
  // The times run from N10 + 1 to N10 + 500, so all these lines fall in the night of 2024-03-10.
  for (std::uint64_t s = 1; s <= 500; ++s) log += ev(s, N10 + static_cast<std::int64_t>(s), "frame_saved");
  log += ev(501, N10 + DAY + 1, "other_night");
  write_file(st.dir / "events.jsonl", log);
  ASSERT_TRUE(st.upload());
  ASSERT_EQ(st.hub.requests().size(), 2u);

  // The added line follows the other night's line in the file, but its time, 900 seconds past N10,
  // puts it in the first night.
  write_file(st.dir / "events.jsonl", log + ev(502, N10 + 900, "frame_saved"));
  ASSERT_TRUE(st.upload());
  auto reqs = st.hub.requests();
  ASSERT_EQ(reqs.size(), 3u);  // only the touched night
  auto seqs = seqs_in(reqs[2]);
  // The 500 old lines plus the new one. Seq 501 belongs to the other night, so index 500 holds
  // 502.
  ASSERT_EQ(seqs.size(), 501u);
  for (std::uint64_t s = 1; s <= 500; ++s) EXPECT_EQ(seqs[s - 1], s);
  EXPECT_EQ(seqs[500], 502u);
  EXPECT_EQ(body_of(reqs[2])["night"], "2024-03-10");
  EXPECT_EQ(st.state(), "{\n  \"seq\": 502\n}");
}

TEST(NightLogUpload, DroppedKindsAndQueryOpsStayOut) {
  Station st;
  const auto op = [](const std::string& o) { return ",\"detail\":{\"op\":\"" + o + "\"}"; };
  // Kept are 1, 4, 6 and 9: an op that is not a query, "Mount.Read" because case matters,
  // "upgrade" although "upgrade_done" is dropped, and a command without detail. The garbage line
  // is passed over without failing the run.
  write_file(st.dir / "events.jsonl",
             ev(1, N10, "command", op("mount.park")) + ev(2, N10, "command", op("mount.read")) +
                 ev(3, N10, "reply", op("station.state")) + ev(4, N10, "reply", op("Mount.Read")) +
                 ev(5, N10, "night_log_failed") + ev(6, N10, "upgrade") + ev(7, N10, "upgrade_done") +
                 ev(8, N10, "raw_") + ev(9, N10, "command") + ev(10, N10, "tunnel_up") + "garbage\n" +
                 "{\"seq\":11,\"kind\":42}\n");
  ASSERT_TRUE(st.upload(0));
  auto reqs = st.hub.requests();
  // Line 11 has no t: it belongs to 1969-12-31 and is sent on its own, first.
  ASSERT_EQ(reqs.size(), 2u);
  // Second 0 is midnight of 1970-01-01, before noon and so in the night that began the day before.
  // The body gets no t added, and the numeric kind stays a number.
  EXPECT_EQ(reqs[0].body, "{\"events\":[{\"kind\":42,\"seq\":11}],\"night\":\"1969-12-31\"}");
  EXPECT_EQ(seqs_in(reqs[1]), (std::vector<std::uint64_t>{1, 4, 6, 9}));
  EXPECT_EQ(st.state(), "{\n  \"seq\": 11\n}");
}

TEST(NightLogUpload, AnIdentityTheHubDoesNotKnowIsRefusedByTheHandshake) {
  Station st;
  TempDir other;
  tarvek::test::pki::Pki stranger(other.path());  // another CA: the hub does not accept its client
  write_file(st.dir / "events.jsonl", ev(1, N10, "a"));
  // Called directly because st.upload() has the trusted identity built in.
  auto r = upload_night_log(st.dir / "events.jsonl", st.dir / "night-log.json", 0, st.hub.host(), "site-7",
                            stranger.client_identity_json());
  ASSERT_FALSE(r);
  EXPECT_TRUE(st.hub.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(st.dir / "night-log.json"));
}

}  // namespace
}  // namespace tarvek::station::test
