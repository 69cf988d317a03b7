// The node's status and snapshot, the data disk as it comes and goes, and the link hook.
#include <gtest/gtest.h>

#include "src/node/node_status.hpp"
#include "tests/node_role/role_fixture.hpp"

namespace tarvek::agent::test {
namespace {

TEST(NodeStatus, AFreshNode) {
  RoleFixture f;
  const json::Json s = node::build_node_status(*f.handle.runner);
  EXPECT_EQ(s.at("node"), true);
  EXPECT_EQ(s.at("queue"), json::Json::array());
  EXPECT_TRUE(s.at("running").is_null());
  EXPECT_TRUE(s.at("stage").is_null());
  EXPECT_EQ(s.at("data").at("path"), f.context().config.data);
  EXPECT_EQ(s.at("data").at("ready"), true);
  EXPECT_TRUE(s.at("data").at("free_bytes").is_number_unsigned());
  EXPECT_EQ(s.size(), 6u);
}

TEST(NodeStatus, ShowsTheRunningJobTheStageAndOnlyActiveJobs) {
  RoleFixture f;
  node::Job queued = node::new_job(ID_A, "lights", "s1", "m31");
  node::Job ended = node::new_job(ID_B, "masters", "s1", "m31");
  ended.state = node::JobState::Done;
  ended.ended = 1.5;
  ASSERT_TRUE(node::save_jobs(node::jobs_file(f.data()), {ended, queued}));
  f.handle.runner->set_running_id(ID_A);
  f.handle.runner->set_stage(J(R"({"step":"stack","done":3})"));
  const json::Json s = node::build_node_status(*f.handle.runner);
  EXPECT_EQ(s.at("running"), ID_A);
  EXPECT_EQ(s.at("stage"), J(R"({"step":"stack","done":3})"));
  EXPECT_EQ(s.at("queue"), J(R"([{"job":")" + ID_A + R"(","kind":"lights","site":"s1","project":"m31","state":"queued"}])"));

  // A damaged jobs.json is an empty queue.
  tarvek::test::write_file(node::jobs_file(f.data()), "[{\"id\":");
  EXPECT_EQ(node::build_node_status(*f.handle.runner).at("queue"), json::Json::array());
}

TEST(NodeStatus, AMissingVolumeIsNotReadyAndItsFolderIsNotMadeUntilItAppears) {
  RoleFixture f;
  const auto volume = f.dir / "Volumes" / "Disk1";
  const auto frames = volume / "frames";
  f.context().config.data = frames.string();
  for (int i = 0; i < 2; ++i) {
    const json::Json s = node::build_node_status(*f.handle.runner);
    EXPECT_EQ(s.at("data").at("ready"), false);
    EXPECT_TRUE(s.at("data").at("free_bytes").is_null());
    EXPECT_EQ(s.at("data").at("path"), frames.string());
    EXPECT_FALSE(std::filesystem::exists(volume));
  }
  std::filesystem::create_directories(volume);
  const json::Json s = node::build_node_status(*f.handle.runner);
  EXPECT_EQ(s.at("data").at("ready"), true);
  EXPECT_TRUE(std::filesystem::is_directory(frames));
  EXPECT_TRUE(s.at("data").at("free_bytes").is_number_unsigned());
}

TEST(NodeLinkHook, RecordsTheChangeAndPublishesTheState) {
  struct Case {
    bool up;
    std::optional<std::string> text;
    const char* kind;
    const char* detail;
  };
  const Case cases[] = {
      {true, "127.0.0.7", "link_connected", R"({"host":"127.0.0.7"})"},
      {false, "router connection closed: reset", "link_lost", R"({"error":"router connection closed: reset"})"},
      {true, std::nullopt, "link_connected", R"({"host":null})"},
      {false, std::nullopt, "link_lost", R"({"error":null})"},
  };
  RoleFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + std::string(c.text.value_or("(none)")));
    f.take();
    on_node_link_change(f.handle, c.up, c.text);
    auto queued = f.take();
    ASSERT_EQ(queued.size(), 2u);
    const auto* e = std::get_if<Outbound::Event>(&queued[0].message);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->value.at("kind"), c.kind);
    EXPECT_EQ(e->value.at("detail"), J(c.detail));
    EXPECT_FALSE(e->value.contains("id"));
    const auto states = RoleFixture::states(queued);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].at("link"), c.up);
  }
}

}  // namespace
}  // namespace tarvek::agent::test
