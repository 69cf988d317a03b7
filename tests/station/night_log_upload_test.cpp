// The night-log schedule running the station's real upload against the hub fake on loopback.
#include <gtest/gtest.h>

#include "tests/station/files_fixture.hpp"
#include "tarvek-station/src/station/nightlog/night_log_internal.hpp"
#include "tests/support/hub/hub_fake.hpp"
#include "tests/support/pki/trusted.hpp"

namespace tarvek::station::test {
namespace {

TEST(NightLogSchedule, RealUploadsAdvanceTheNightLogState) {
  FilesStation st;
  st.files.next_start = Instant::max();  // no files program here
  FakeHub hub(tarvek::test::pki::trusted_pki().server_chain_pem(), tarvek::test::pki::trusted_pki().server().key_pem, tarvek::test::pki::trusted_pki().root().cert_pem);
  const NightLogJob job{st.station / "events.jsonl", st.station / "night-log.json", hub.host(), "site-7",
                        tarvek::test::pki::trusted_pki().client_identity_json(), 0};
  st.night_log = std::make_shared<const NightLogCall>([job] { return run_night_log_job(job); });
  const auto state_seq = [&] { return read_night_log_state(st.station / "night-log.json").seq; };
  const auto finished = [&] { return eventually([&] { return !st.files.night_log_running->load(); }); };

  record_event(*st.journal, std::nullopt, "focus_done", {{"position", 1200}});
  record_event(*st.journal, std::nullopt, "link_lost", nullptr);  // counted, not sent
  st.call(T0 + 60s);
  ASSERT_TRUE(finished());
  EXPECT_EQ(state_seq(), 2u);
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0].target, "/api/v1/stations/log");
  EXPECT_EQ(hub.requests()[0].headers.at("x-tarvek-site-id"), "site-7");
  EXPECT_NE(hub.requests()[0].body.find("focus_done"), std::string::npos);

  // A refused upload leaves the state, and the next run sends it again.
  record_event(*st.journal, std::nullopt, "exposure_done", nullptr);
  hub.script({HubAnswer{503, "busy"}});
  st.call(T0 + 180s);
  ASSERT_TRUE(finished());
  EXPECT_EQ(state_seq(), 2u);
  st.call(T0 + 181s);
  auto failed = st.events_of("night_log_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].detail["error"].get<std::string>().find("(503): busy"), std::string::npos) << failed[0].detail;

  st.call(T0 + 300s);
  ASSERT_TRUE(finished());
  // The failure event itself is left out of the night log but counted.
  EXPECT_EQ(state_seq(), 4u);
  EXPECT_EQ(hub.requests().size(), 3u);
}

}  // namespace
}  // namespace tarvek::station::test
