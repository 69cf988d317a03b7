// The node's own ops; "stack.run" asks a hub on loopback that requires the site's certificate.
#include <gtest/gtest.h>

#include "src/node/stack_ops.hpp"
#include "tests/node_role/role_fixture.hpp"
#include "tests/support/hub/hub_fake.hpp"
#include "tests/support/pki/trusted.hpp"

namespace tarvek::agent::test {
namespace {

using station::test::FakeHub;
using station::test::HubAnswer;

struct OpsFixture : RoleFixture {
  FakeHub hub{tarvek::test::pki::trusted_pki().server_chain_pem(), tarvek::test::pki::trusted_pki().server().key_pem, tarvek::test::pki::trusted_pki().root().cert_pem};
  OpsFixture() {
    context().config.host = hub.host();
    context().config.identity = tarvek::test::pki::trusted_pki().client_identity_json().string();
  }
  node::OpResult<json::Json> op(const std::string& op, const std::string& args, const std::string& id = ID_A) {
    return node::handle_node_command(*handle.runner, command(id, op, J(args)));
  }
  node::JobList jobs() { return node::load_jobs(data()); }
};

// "done: {result}", "refused: {message}" or "failed: {chain}".
std::string outcome(const node::OpResult<json::Json>& r) {
  if (r) return "done: " + json::to_compact(*r);
  return (node::is_refusal(r.error()) ? "refused: " : "failed: ") + node::op_error_text(r.error());
}

const char* MIXED = R"({"frames":[{"type":"LIGHT","bytes":100},{"type":"LIGHT","bytes":"7"},
  {"type":"DARK","bytes":20},{"type":"light","bytes":-5},{"bytes":2.5},7]})";
const char* NO_LIGHTS = R"({"frames":[{"type":"DARK","bytes":10},{"type":"FLAT","bytes":20}]})";
const char* ONLY_LIGHTS = R"({"frames":[{"type":"LIGHT","bytes":10}]})";
const char* PLAN = R"({"exclude":["a.fits"],"references":["r-1_x.fits",""],"id":"plan-7"})";

TEST(StackRun, ChecksInOrderAndQueuesTheJob) {
  struct Case {
    std::string args;
    int status;
    std::string answer;
    bool asks_hub;
    std::string expected;
  };
  const std::string id = ID_A;
  const Case cases[] = {
      {R"({"project":"m31"})", 200, MIXED, false, "refused: site required"},
      {R"({"site":"","project":"m31"})", 200, MIXED, false, "refused: site required"},
      {R"({"site":5,"project":"m31"})", 200, MIXED, false, "refused: site required"},
      {R"({"site":"s1","project":null})", 200, MIXED, false, "refused: project required"},
      {R"(["s1","m31"])", 200, MIXED, false, "refused: site required"},
      {R"({"site":"s1","project":"m31","kind":"lights"})", 200, MIXED, false,
       "refused: lights are stacked only with a confirmed plan"},
      // The explicit-kind check comes before the site check.
      {R"({"site":"node-1","project":"m31","kind":"lights"})", 200, MIXED, false,
       "refused: lights are stacked only with a confirmed plan"},
      {R"({"site":"node-1","project":"m31","kind":"masters"})", 200, MIXED, false, "refused: site node-1 is not a station"},
      {R"({"site":"s 1","project":"m31"})", 200, MIXED, false, "refused: site s 1 is not a station"},
      {R"({"site":"s.1","project":"m31"})", 200, MIXED, false, "refused: site s.1 is not a station"},
      {R"({"site":"s1","project":"m31","kind":"flats"})", 200, MIXED, true, "refused: unknown kind flats"},
      {R"({"site":"s1","project":"m31","kind":""})", 200, MIXED, true, "refused: unknown kind "},
      {R"({"site":"s1","project":"m31"})", 200, MIXED, true, "refused: lights are stacked only with a confirmed plan"},
      {R"({"site":"s1","project":"m31","kind":"masters"})", 200, ONLY_LIGHTS, true,
       "refused: project m31 of s1 has no masters uploaded"},
      {R"({"site":"s1","project":"m31"})", 200, R"({"frames":{}})", true,
       "refused: project m31 of s1 has no masters uploaded"},
      {R"({"site":"s1","project":"m31"})", 404, R"({"error":"no such project"})", true,
       "refused: the cloud did not list the originals (404: no such project)"},
      {R"({"site":"s1","project":"m31"})", 404, "<html>not found</html>", true,
       "refused: the cloud did not list the originals (404: )"},
      {R"({"site":"s1","project":"m31"})", 500, R"({"error":7})", true,
       "refused: the cloud did not list the originals (500: )"},
      {R"({"site":"s1","project":"m31","plan":{"exclude":["a b.fits"],"references":[]}})", 200, MIXED, true,
       "refused: plan needs exclude and references, lists of file names"},
      {R"({"site":"s1","project":"m31","kind":"masters","plan":{"exclude":[]}})", 200, MIXED, true,
       "refused: plan needs exclude and references, lists of file names"},
      {R"({"site":"s1","project":"m31","kind":"masters","plan":[]})", 200, MIXED, true,
       "refused: plan needs exclude and references, lists of file names"},
      {R"({"site":"s1","project":"m31","kind":7})", 200, NO_LIGHTS, true,
       R"(done: {"bytes":30,"frames":2,"job":")" + id + R"(","kind":"masters","plan":null,"project":"m31","site":"s1"})"},
      {R"({"site":"s1","project":"m32","kind":"masters","plan":{"exclude":[],"references":[]}})", 200, MIXED, true,
       R"(done: {"bytes":120,"frames":4,"job":")" + id + R"(","kind":"masters","plan":null,"project":"m32","site":"s1"})"},
      {std::string(R"({"site":"s1","project":"m33","plan":)") + PLAN + "}", 200, MIXED, true,
       R"(done: {"bytes":120,"frames":2,"job":")" + id + R"(","kind":"lights","plan":"plan-7","project":"m33","site":"s1"})"},
  };
  OpsFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto before = f.hub.requests().size();
    f.hub.route("POST", node::RAW_FETCH_PATH, std::vector<HubAnswer>{HubAnswer{c.status, c.answer}});
    EXPECT_EQ(outcome(f.op("stack.run", c.args)), c.expected);
    EXPECT_EQ(f.hub.requests().size(), before + (c.asks_hub ? 1 : 0));
  }
  auto reqs = f.hub.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].target, node::RAW_FETCH_PATH);
  EXPECT_EQ(reqs[0].body, R"({"project":"m31","site":"s1"})");
  EXPECT_EQ(reqs[0].headers.at("x-tarvek-site-id"), "node-1");

  auto jobs = f.jobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_TRUE(jobs[0].plan.is_null());
  EXPECT_EQ(jobs[1].plan, J(R"({"exclude":[],"references":[]})"));
  EXPECT_EQ(jobs[2].plan, J(PLAN));
  EXPECT_EQ(jobs[2].state, node::JobState::Queued);
}

TEST(StackRun, AnIdentityThatDoesNotLoadIsARefusalWithoutARequest) {
  OpsFixture f;
  f.context().config.identity = (f.dir / "missing.json").string();
  auto r = f.op("stack.run", R"({"site":"s1","project":"m31"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(node::is_refusal(r.error()));
  EXPECT_NE(node::op_error_text(r.error()).find("missing.json"), std::string::npos) << node::op_error_text(r.error());
  EXPECT_TRUE(f.hub.requests().empty());
}

TEST(StackList, ListsTheLastJobsNewestFirst) {
  OpsFixture f;
  node::JobList jobs;
  for (int i = 0; i < 120; ++i) jobs.push_back(node::new_job("job-" + std::to_string(i), "lights", "s1", "p" + std::to_string(i)));
  ASSERT_TRUE(node::save_jobs(node::jobs_file(f.data()), jobs));
  struct Case {
    const char* args;
    std::size_t count;
  };
  const Case cases[] = {{"null", 30}, {R"({"limit":0})", 0},   {R"({"limit":1000})", 120},
                        {R"({"limit":-1})", 30}, {R"({"limit":2.5})", 30}, {R"({"limit":3})", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = f.op("stack.list", c.args);
    ASSERT_TRUE(r) << outcome(r);
    const auto& listed = r->at("jobs");
    ASSERT_EQ(listed.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(listed[0], jobs.back().to_generic());
      EXPECT_EQ(listed[c.count - 1].at("id"), "job-" + std::to_string(120 - c.count));
    }
    EXPECT_EQ(r->at("state").at("queue").size(), 120u);
    EXPECT_EQ(r->at("state").at("node"), true);
  }
}

TEST(StackCancel, EndsAQueuedJobFlagsTheRunningOneAndRefusesTheRest) {
  OpsFixture f;
  node::Job queued = node::new_job("job-q", "lights", "s1", "a");
  node::Job running = node::new_job("job-r", "lights", "s1", "b");
  running.state = node::JobState::Running;
  node::Job ended = node::new_job("job-e", "lights", "s1", "c");
  ended.state = node::JobState::Done;
  ended.ended = 2.0;
  ASSERT_TRUE(node::save_jobs(node::jobs_file(f.data()), {queued, running, ended}));
  f.handle.runner->set_running_id("job-r");

  EXPECT_EQ(outcome(f.op("stack.cancel", R"({})")), "refused: job required");
  EXPECT_EQ(outcome(f.op("stack.cancel", R"({"job":"job-e"})")), "refused: no queued job job-e");
  EXPECT_EQ(outcome(f.op("stack.cancel", R"({"job":"job-x"})")), "refused: no queued job job-x");
  EXPECT_FALSE(f.handle.runner->cancel.load());

  const std::string before = tarvek::test::read_file(node::jobs_file(f.data()));
  EXPECT_EQ(outcome(f.op("stack.cancel", R"({"job":"job-r"})")), R"(done: {"cancelled":"running","job":"job-r"})");
  EXPECT_TRUE(f.handle.runner->cancel.exchange(false));
  EXPECT_EQ(tarvek::test::read_file(node::jobs_file(f.data())), before);

  EXPECT_EQ(outcome(f.op("stack.cancel", R"({"job":"job-q"})")), R"(done: {"cancelled":"queued","job":"job-q"})");
  EXPECT_FALSE(f.handle.runner->cancel.load());
  auto after = f.jobs();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].state, node::JobState::Cancelled);
  EXPECT_TRUE(after[0].ended);
  EXPECT_FALSE(after[0].error);
  EXPECT_EQ(outcome(f.op("stack.cancel", R"({"job":"job-q"})")), "refused: no queued job job-q");
}

TEST(Stop, CancelsOnlyARunningJob) {
  OpsFixture f;
  EXPECT_EQ(outcome(f.op("stop", "null")), R"(done: {"cancelled":null})");
  EXPECT_FALSE(f.handle.runner->cancel.load());
  f.handle.runner->set_running_id("job-r");
  EXPECT_EQ(outcome(f.op("stop", R"({"ignored":1})")), R"(done: {"cancelled":"job-r"})");
  EXPECT_TRUE(f.handle.runner->cancel.load());
}

TEST(StackCompose, RefusesBadRequestsAndQueuesTheRecipeOrPreset) {
  const std::string id = ID_A;
  const std::pair<std::string, std::string> cases[] = {
      {R"({"accumulation":"m31"})", "refused: site required"},
      {R"({"site":"s1"})", "refused: accumulation required"},
      {R"({"site":"s1","accumulation":" m31"})", "refused: accumulation"},
      {R"({"site":"s1","accumulation":"m31 "})", "refused: accumulation"},
      {R"({"site":"s1","accumulation":"a/b"})", "refused: accumulation"},
      {R"({"site":"s1","accumulation":"..\\x"})", "refused: accumulation"},
      {R"({"site":"s1","accumulation":"m31","recipe":{},"preset":"deep"})", "refused: recipe or preset, not both"},
      {R"({"site":"s1","accumulation":"m31","recipe":"deep"})", "refused: recipe: an object"},
      // A preset that is not a text counts as absent.
      {R"({"site":"s1","accumulation":"m31","recipe":{"k":1},"preset":5})",
       R"(done: {"job":")" + id + R"(","kind":"compose","project":"m31","site":"s1"})"},
      {R"({"site":"s1","accumulation":"m32","recipe":null,"preset":"deep"})",
       R"(done: {"job":")" + id + R"(","kind":"compose","project":"m32","site":"s1"})"},
  };
  OpsFixture f;
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(outcome(f.op("stack.compose", args)), expected);
  }
  auto jobs = f.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].recipe, J(R"({"k":1})"));
  EXPECT_FALSE(jobs[0].preset);
  EXPECT_TRUE(jobs[1].recipe.is_null());
  EXPECT_EQ(jobs[1].preset, "deep");
  EXPECT_TRUE(f.hub.requests().empty());
}

TEST(NodeOps, OtherOpsAreNotRunHere) {
  OpsFixture f;
  for (const char* op : {"mount.park", "station.events", "stack.runs", "Stop"}) {
    EXPECT_EQ(outcome(f.op(op, "null")), std::string("refused: a post-processing node does not run ") + op);
  }
}

}  // namespace
}  // namespace tarvek::agent::test
