// The node's start-up before its threads: what stops it, and that nothing is recorded then.
#include <gtest/gtest.h>

#include "tarvek-station/src/station/journal/journal.hpp"
#include "tests/node_role/role_fixture.hpp"
#include "tests/support/pki/pki.hpp"

namespace tarvek::agent::test {
namespace {

struct Startup {
  tarvek::test::TempDir dir;
  std::filesystem::path data = dir / "data";

  std::string config(const std::string& site, const std::string& identity) const {
    return json::to_compact(json::Json{{"host", "127.0.0.1"},
                                       {"port", 4433},
                                       {"site", site},
                                       {"identity", identity},
                                       {"data", data.string()},
                                       {"link", {{"ignored", true}}}});
  }
  std::string error(const std::string& text) const {
    auto s = start_node((dir / "node.json").string(), text);
    return s ? std::string("started") : error_chain_text(s.error());
  }
};

TEST(NodeStartup, ASiteThatIsNoSiteIdStopsItBeforeTheJournalOpens) {
  for (const std::string& site : std::vector<std::string>{"+", "#", "a/b", "", std::string(65, 's'), "node 1"}) {
    SCOPED_TRACE(site);
    Startup s;
    EXPECT_EQ(s.error(s.config(site, "identity.json")), "node configuration site is not a valid site id");
    EXPECT_FALSE(std::filesystem::exists(s.data));
  }
}

TEST(NodeStartup, AConfigurationThatDoesNotReadNamesTheFileTwice) {
  Startup s;
  const std::string path = (s.dir / "node.json").string();
  const std::string err = s.error(R"({"host":"h","port":1})");
  EXPECT_EQ(err.rfind("read " + path + ": parse " + path + ": ", 0), 0u) << err;
  EXPECT_NE(err.find("missing field `site`"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(s.data));
}

TEST(NodeStartup, AnIdentityThatDoesNotLoadRecordsNothing) {
  Startup s;
  const std::string err = s.error(s.config("node-1", (s.dir / "missing.json").string()));
  EXPECT_NE(err.find("missing.json"), std::string::npos) << err;
  auto journal = station::open_journal(s.data / "node", {});
  ASSERT_TRUE(journal);
  auto page = station::events_after(*journal, 0, 1000);
  ASSERT_TRUE(page);
  for (const auto& e : page->events) EXPECT_NE(e.kind, "started");
}

TEST(NodeStartup, RecordsStartedAndForwardsItBeforeTheLinkRuns) {
  Startup s;
  tarvek::test::pki::Pki pki(s.dir / "pki");
  auto started = start_node((s.dir / "node.json").string(), s.config("node-1", pki.client_identity_json().string()));
  ASSERT_TRUE(started) << error_chain_text(started.error());
  EXPECT_EQ(started->options.host, "127.0.0.1");
  EXPECT_EQ(started->options.port, 4433);
  EXPECT_EQ(started->options.user_name, "station:node-1");
  EXPECT_EQ(started->options.password, "");
  EXPECT_EQ(started->handle.context->config.role, "node");
  EXPECT_FALSE(started->handle.context->link_up.load());
  EXPECT_TRUE(started->tls);

  std::vector<json::Json> events;
  for (;;) {
    auto p = started->receiver.poll();
    if (p.kind != OutboundReceiver::Poll::Kind::Item) break;
    auto* e = std::get_if<Outbound::Event>(&p.item->message);
    ASSERT_TRUE(e);
    events.push_back(e->value);
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("kind"), "started");
  EXPECT_EQ(events.back().at("detail"), J(R"({"agent":"0.2.16","data":")" + s.data.string() + R"(","role":"node"})"));
  EXPECT_FALSE(events.back().contains("id"));
}

}  // namespace
}  // namespace tarvek::agent::test
