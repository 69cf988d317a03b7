// Where each outbound message is published and the forms of the station's link status.
#include <gtest/gtest.h>

#include "src/station/link_status.hpp"
#include "src/agent/outbound.hpp"
#include "tests/station/station_fixture.hpp"

namespace tarvek::station::test {
namespace {

using agent::Outbound;

// The site name fills the third part of every topic here. A reply's topic also ends in the client
// name handed to Outbound::reply, so "ops-7" gives reply/ops-7.
TEST(Outbound, EachKindGoesToItsTopicOfTheSite) {
  const struct {
    Outbound message;
    const char* topic;
  } cases[] = {
      {Outbound::event(J(R"({"seq":1,"kind":"k","t":2})")), "tarvek/v3/site-a/event"},
      {Outbound::state(J(R"({"agent":{}})")), "tarvek/v3/site-a/state"},
      {Outbound::reply("ops-7", J(R"({"id":"i","status":"done"})")), "tarvek/v3/site-a/reply/ops-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(agent::outbound_topic(c.message, "site-a").render(), c.topic);
  }
  // Payloads are compact JSON with sorted members: seq, kind, t goes in and kind, seq, t comes
  // out. The reply's client name stays out of its payload.
  EXPECT_EQ(agent::outbound_payload(cases[0].message), R"({"kind":"k","seq":1,"t":2})");
  EXPECT_EQ(agent::outbound_payload(cases[2].message), R"({"id":"i","status":"done"})");
}

TEST(LinkStatus, StartsDownAndFollowsTheLinksChanges) {
  LinkStatus status;
  EXPECT_EQ(json::to_compact(status.copy()), R"({"up":false})");
  on_station_link_change(status, true, "hub.example");
  EXPECT_EQ(json::to_compact(status.copy()), R"({"host":"hub.example","up":true})");
  on_station_link_change(status, false, "router connection closed: gone");
  EXPECT_EQ(json::to_compact(status.copy()), R"({"error":"router connection closed: gone","up":false})");
  on_station_link_change(status, true, std::nullopt);
  EXPECT_EQ(json::to_compact(status.copy()), R"({"host":null,"up":true})");
}

}  // namespace
}  // namespace tarvek::station::test
