// The checks and the kind choice of "stack.run", over its args and the frame list the hub gave.
#include <gtest/gtest.h>

#include "src/node/stack_ops_internal.hpp"
#include "tests/node/node_fixture.hpp"

namespace tarvek::node::test {
namespace {

constexpr const char* PLAN = R"({"exclude":[],"references":["a.fits"]})";

// "ok {site} {project} {kind or -}" or the refusal.
std::string read_text(const json::Json& args) {
  auto r = read_stack_run(args, "node-1");
  if (!r) return outcome(r.error());
  return "ok " + r->site + " " + r->project + " " + r->kind.value_or("-");
}

TEST(StackRunRequest, ChecksWhatNeedsNoRequestInOrder) {
  struct Case {
    std::string args;
    std::string expected;
  };
  const Case cases[] = {
      {R"([])", "refused: site required"},
      {R"({})", "refused: site required"},
      {R"({"site":"","project":"m31"})", "refused: site required"},
      {R"({"site":7,"project":"m31"})", "refused: site required"},
      {R"({"site":"st-1"})", "refused: project required"},
      {R"({"site":"st-1","project":""})", "refused: project required"},
      // A missing project is refused before a bad site, a lights kind without a plan before it.
      {R"({"site":"bad site"})", "refused: project required"},
      {R"({"site":"bad site","project":"m31","kind":"lights"})", "refused: lights are stacked only with a confirmed plan"},
      {R"({"site":"st-1","project":"m31","kind":"lights","plan":[]})", "refused: lights are stacked only with a confirmed plan"},
      {R"({"site":"node-1","project":"m31"})", "refused: site node-1 is not a station"},
      {R"({"site":"bad site","project":"m31"})", "refused: site bad site is not a station"},
      {R"({"site":"st.1","project":"m31"})", "refused: site st.1 is not a station"},
      {R"({"site":"st-1","project":"m31"})", "ok st-1 m31 -"},
      // A kind that is not a text counts as none; an unknown one waits for the list.
      {R"({"site":"st-1","project":"m31","kind":3})", "ok st-1 m31 -"},
      {R"({"site":"st-1","project":"m31","kind":"flats"})", "ok st-1 m31 flats"},
      {std::string(R"({"site":"st-1","project":"m31","kind":"lights","plan":)") + PLAN + "}", "ok st-1 m31 lights"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(J(c.args)), c.expected) << c.args;
}

TEST(StackRunRequest, KeepsThePlanAsGiven) {
  auto r = read_stack_run(J(std::string(R"({"site":"st-1","project":"m31","plan":)") + PLAN + "}"), "node-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->plan, J(PLAN));
  auto none = read_stack_run(J(R"({"site":"st-1","project":"m31"})"), "node-1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->plan.is_null());
}

TEST(StackKind, ChosenFromTheAskedKindOrTheListedFrames) {
  const std::string two_lights_one_dark = R"([{"type":"LIGHT"},{"type":"DARK"},{"type":"LIGHT"}])";
  struct Case {
    std::optional<std::string> kind;
    std::string plan;  // "" for none
    std::string frames;
    std::string expected;  // "{kind} {frames}" or the refusal
  };
  const Case cases[] = {
      {std::nullopt, PLAN, two_lights_one_dark, "lights 2"},
      {std::nullopt, "", R"([{"type":"DARK"},{"type":"light"},7])", "masters 3"},
      {"masters", "", two_lights_one_dark, "masters 1"},
      {"lights", PLAN, two_lights_one_dark, "lights 2"},
      {"flats", PLAN, two_lights_one_dark, "refused: unknown kind flats"},
      {std::nullopt, "", "[]", "refused: project m31 of st-1 has no masters uploaded"},
      {"masters", "", R"([{"type":"LIGHT"}])", "refused: project m31 of st-1 has no masters uploaded"},
      {"lights", PLAN, R"([{"type":"DARK"}])", "refused: project m31 of st-1 has no lights uploaded"},
      // Lights found in the list need a plan as asked-for lights do; a plan must hold file names.
      {std::nullopt, "", two_lights_one_dark, "refused: lights are stacked only with a confirmed plan"},
      {"masters", R"({"exclude":["../x"],"references":[]})", two_lights_one_dark,
       "refused: plan needs exclude and references, lists of file names"},
      {"masters", R"({"exclude":[]})", two_lights_one_dark, "refused: plan needs exclude and references, lists of file names"},
      {"masters", "[]", two_lights_one_dark, "refused: plan needs exclude and references, lists of file names"},
  };
  for (const auto& c : cases) {
    StackRunRequest request{"st-1", "m31", c.plan.empty() ? json::Json(nullptr) : J(c.plan), c.kind};
    auto r = choose_stack_kind(request, J(c.frames));
    const std::string got = r ? r->kind + " " + std::to_string(r->frames) : outcome(r.error());
    EXPECT_EQ(got, c.expected) << c.kind.value_or("-") << " " << c.plan << " " << c.frames;
  }
}

}  // namespace
}  // namespace tarvek::node::test
