// The calibration-gap check and the node's POST against a hub on loopback that requires the
// site's client certificate.
#include <gtest/gtest.h>

#include "src/node/gaps.hpp"
#include "common/clock.hpp"
#include "src/node/hub_post.hpp"
#include "tests/node/loop_fixture.hpp"
#include "tests/support/hub/hub_fake.hpp"
#include "tests/support/pki/trusted.hpp"

namespace tarvek::node::test {
namespace {

using station::test::FakeHub;
using station::test::HubAnswer;

// The base class is built first and the hub before the constructor body runs, so the context and
// the hub's address both exist when the config is filled in.
struct HubNode : NodeFixture {
  FakeHub hub{tarvek::test::pki::trusted_pki().server_chain_pem(), tarvek::test::pki::trusted_pki().server().key_pem, tarvek::test::pki::trusted_pki().root().cert_pem};
  HubNode() {
    context->config.host = hub.host();
    context->config.identity = tarvek::test::pki::trusted_pki().client_identity_json().string();
  }
};

// The two groups differ in filter, and B has its exposure as a string and no frames, so the check
// meets both shapes.
const char* GROUP_A = R"({"night":20240310,"filter":"Ha","exposure_s":300,"frames":["a1","a2"]})";
const char* GROUP_B = R"({"night":20240310,"filter":"OIII","exposure_s":"300"})";

// held is raw JSON text pasted into the result, so a caller can pass a list, an empty one or
// something that is no list. The plan is there to be compared with that of a released job.
Job finished_with_held(const std::string& id, const std::string& held) {
  Job j = job(id, "done", "m31");
  j.result = J(R"({"stack":{},"held":)" + held + "}");
  j.plan = J(R"({"exclude":[],"references":["r.fits"],"id":"plan-7"})");
  return j;
}

TEST(PostJson, SendsTheSiteAndReturnsAnyStatusWithTheAnswer) {
  HubNode n;
  // Answers are used up in order, one per request: the first for the 418 checks, the other two for
  // the loop.
  n.hub.script({HubAnswer{418, R"({"error":"teapot"})"}, HubAnswer{200, "not json"}, HubAnswer{200, ""}});
  auto a = post_json(n.context->config, "/api/v1/x", J(R"({"b":[1,2],"a":"z"})"));
  ASSERT_TRUE(a) << error_chain_text(a.error());
  // An HTTP error status is not a failure of the call: the Result holds a value, and the caller
  // must look at status itself.
  EXPECT_EQ(a->status, 418);
  EXPECT_EQ(a->answer, J(R"({"error":"teapot"})"));
  for (int i = 0; i < 2; ++i) {
    auto b = post_json(n.context->config, "/api/v1/x", nullptr);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 200);
    // Neither "not json" nor an empty answer is an error; both come back as null.
    EXPECT_TRUE(b->answer.is_null());
  }
  auto reqs = n.hub.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/x");
  EXPECT_EQ(reqs[0].body, R"({"a":"z","b":[1,2]})");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(reqs[0].headers.at("x-tarvek-site-id"), "node-1");
  EXPECT_EQ(reqs[0].client_subject, "/CN=site-test");
  // A null payload is still sent as a body, the JSON text null.
  EXPECT_EQ(reqs[1].body, "null");

  // The identity is read for every request: a missing one fails before anything is sent.
  n.context->config.identity = (n.dir / "missing.json").string();
  EXPECT_FALSE(post_json(n.context->config, "/api/v1/x", nullptr));
  EXPECT_EQ(n.hub.requests().size(), 3u);
}

TEST(GapCheck, ReleasesTheGroupsWhoseGapClosed) {
  HubNode n;
  Job other = job("later", "queued", "m31");  // an unended lights job of the same project
  n.write_jobs({job("plain", "done", "m1"), finished_with_held("fin", std::string("[") + GROUP_A + "," + GROUP_B + "]"), other});
  n.hub.script({HubAnswer{200, std::string(R"({"gaps":[)") + GROUP_B + "]}"}});
  run_gap_check(*n.runner, 1710000000);

  auto reqs = n.hub.requests();
  ASSERT_EQ(reqs.size(), 1u) << "only the job with held groups is asked about";
  EXPECT_EQ(reqs[0].target, "/api/v1/stations/calibration/gaps");
  EXPECT_EQ(reqs[0].body, R"({"site":"site-a"})");

  const JobList jobs = n.read_jobs();
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[1].state, JobState::Done);
  EXPECT_EQ(jobs[1].result, J(std::string(R"({"stack":{},"held":[)") + GROUP_B + "]}"));
  const Job& rel = jobs[3];
  EXPECT_EQ(rel.id, "fin-1710000000");
  EXPECT_EQ(rel.kind, "lights");
  EXPECT_EQ(rel.site, "site-a");
  EXPECT_EQ(rel.project, "m31");
  EXPECT_EQ(rel.state, JobState::Queued);
  EXPECT_EQ(rel.plan, jobs[1].plan);
  EXPECT_FALSE(rel.ended);
  EXPECT_TRUE(rel.result.is_null());
  EXPECT_FALSE(rel.preset);

  auto ev = n.heard->of_kind("stack_released");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].id, "fin-1710000000");
  EXPECT_EQ(ev[0].detail, J(std::string(R"({"job":"fin-1710000000","after":"fin","site":"site-a","project":"m31","groups":[)") +
                            GROUP_A + "]}"));

  // The next check asks again about B; the answer has no "gaps", so B is released too and
  // the finished job holds nothing more.
  n.hub.script({HubAnswer{200, "{}"}});
  run_gap_check(*n.runner, 1710000600);
  EXPECT_EQ(n.read_jobs()[1].result["held"], json::Json::array());
  EXPECT_EQ(n.read_jobs().back().id, "fin-1710000600");
  // An empty "held" is not asked about any more.
  run_gap_check(*n.runner, 1710001200);
  EXPECT_EQ(n.hub.requests().size(), 2u);
}

TEST(GapCheck, NothingChangesWhenTheHubFailsOrEveryGroupStaysHeld) {
  struct Case {
    std::string name;
    HubAnswer answer;
  };
  // With status 200, an empty or missing "gaps" would release both groups. The 503 and 404 cases
  // carry just such bodies, so they show that the status decides first.
  const std::vector<Case> cases = {
      {"unavailable", HubAnswer{503, R"({"gaps":[]})"}},
      {"not found", HubAnswer{404, "{}"}},
      {"all still open", HubAnswer{200, std::string(R"({"gaps":[)") + GROUP_A + "," + GROUP_B + "]}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubNode n;
    n.write_jobs({finished_with_held("fin", std::string("[") + GROUP_A + "," + GROUP_B + "]")});
    // Compared as bytes, so even a rewrite of the same jobs in another format would show.
    const std::string before = tarvek::test::read_file(n.jobs_path());
    n.hub.script({c.answer});
    run_gap_check(*n.runner, 1710000000);
    EXPECT_EQ(n.hub.requests().size(), 1u);
    EXPECT_EQ(tarvek::test::read_file(n.jobs_path()), before);
    EXPECT_TRUE(n.heard->of_kind("stack_released").empty());
  }
}

TEST(GapCheck, OnlyDoneJobsWithANonEmptyHeldList) {
  HubNode n;
  Job failed = finished_with_held("f", std::string("[") + GROUP_A + "]");
  failed.state = JobState::Failed;
  Job queued = finished_with_held("q", std::string("[") + GROUP_A + "]");
  queued.state = JobState::Queued;
  queued.ended.reset();
  Job empty = finished_with_held("e", "[]");
  Job not_list = finished_with_held("n", "{}");
  n.write_jobs({failed, queued, empty, not_list});
  run_gap_check(*n.runner, 1);
  EXPECT_TRUE(n.hub.requests().empty());
}

TEST(GapCheck, TheIdleLoopChecksAtOnceThenWaitsAndRunsTheReleasedJob) {
  LoopNode n;
  FakeHub hub{tarvek::test::pki::trusted_pki().server_chain_pem(), tarvek::test::pki::trusted_pki().server().key_pem, tarvek::test::pki::trusted_pki().root().cert_pem};
  n.context->config.host = hub.host();
  n.context->config.identity = tarvek::test::pki::trusted_pki().client_identity_json().string();
  n.write_jobs({finished_with_held("fin", std::string("[") + GROUP_A + "]")});
  n.script("default", "out {\"result\":{\"held\":[]}}\nexit 0\n");
  hub.script({HubAnswer{200, R"({"gaps":[]})"}});
  const std::uint64_t before = tarvek::unix_whole_seconds_now();
  n.start();
  ASSERT_TRUE(wait_until([&] { return n.read_jobs().size() == 2 && n.ended(n.read_jobs()[1].id); }));
  const Job released = n.read_jobs()[1];
  const std::uint64_t t = std::stoull(released.id.substr(4));
  EXPECT_EQ(released.id, "fin-" + std::to_string(t));
  EXPECT_GE(t, before);
  EXPECT_EQ(released.state, JobState::Done);
  EXPECT_EQ(n.worker_log("start").at(0)["job"]["plan"], n.read_jobs()[0].plan);
  // Many idle passes later the 600 s have not passed: no second request.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(hub.requests().size(), 1u);
  n.finish();
}

}  // namespace
}  // namespace tarvek::node::test
