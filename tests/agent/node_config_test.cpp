// The node configuration as the node role reads it: straight from the file's text.
#include <gtest/gtest.h>

#include "platform/json_file.hpp"
#include "tarvek-station/src/config/node_config.hpp"
#include "tests/support/helpers.hpp"

using tarvek::station::NodeConfig;

namespace {

// The braces are left out so that a row can put members before or after these. The text is 92
// characters long, and the columns expected in Refusals count on it: in the row with trailing text
// the opening brace is column 1, the closing one 94 and the x 96.
const char* BASE = R"("host": "hub.example", "port": 14568, "site": "s1", "identity": "id.json", "data": "D:/node")";

// A configuration may also be an array, read by position as host, port, site, identity, data,
// role, workers. The last two may be left out, and a null for workers counts as absent.
TEST(NodeConfig, ReadsWithDefaultsAndSkipsOtherMembers) {
  struct Row {
    std::string text;
    std::string role;
    std::optional<std::string> workers;
  };
  const Row rows[] = {
      {std::string("{") + BASE + "}", "node", std::nullopt},
      {std::string("{") + BASE + R"(, "workers": null})", "node", std::nullopt},
      {std::string("{") + BASE + R"(, "role": "stacker", "workers": "W"})", "stacker", "W"},
      // Members for other readers are skipped, repeated ones too, whatever their value.
      {std::string("{\"link\": {\"a\": [1]}, \"link\": 5, \"Host\": 1, ") + BASE + "}", "node", std::nullopt},
      {R"(["h", 1, "s", "i", "d"])", "node", std::nullopt},
      {R"(["h", 1, "s", "i", "d", "r", "w"])", "r", "w"},
  };
  for (const auto& r : rows) {
    auto c = tarvek::json::from_text<NodeConfig>(r.text);
    // This has to stop the test, because the checks after it dereference the result.
    ASSERT_TRUE(c.has_value()) << r.text << ": " << c.error().message();
    EXPECT_EQ(c->role, r.role) << r.text;
    EXPECT_EQ(c->workers, r.workers) << r.text;
  }
}

TEST(NodeConfig, Refusals) {
  const std::pair<std::string, std::string> rows[] = {
      {R"({"Host": "h", "port": 1, "site": "s", "identity": "i", "data": "d"})", "missing field `host` at line 1 column 67"},
      {R"({"host": "h", "port": 1, "site": "s", "identity": "i"})", "missing field `data` at line 1 column 54"},
      {std::string("{") + BASE + R"(, "site": "again"})", "duplicate field `site` at line 1 column 101"},
      {std::string("{") + BASE + R"(, "role": null})", "invalid type: null, expected a string at line 1 column 107"},
      {R"({"host": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"host": "h", "port": 14568.0})", "invalid type: floating point `14568.0`, expected u16 at line 1 column 29"},
      {R"({"host": "h", "port": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 27"},
      {R"({"host": "h", "port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 24"},
      {R"(["h", 1, "s", "i"])", "invalid length 4, expected struct Config with 7 elements at line 1 column 18"},
      {std::string("{") + BASE + "} x", "trailing characters at line 1 column 96"},
      // Path texts: a NUL would cut the name where the system reads it.
      {R"({"host": "h", "port": 1, "site": "s", "identity": "id\u0000.json", "data": "d"})",
       "invalid value: string \"id\\0.json\", expected a string without NUL at line 1 column 65"},
      {R"({"host": "h", "port": 1, "site": "s", "identity": "i", "data": "D:/node\u0000"})",
       "invalid value: string \"D:/node\\0\", expected a string without NUL at line 1 column 78"},
      {std::string("{") + BASE + R"(, "workers": "W\u0000"})",
       "invalid value: string \"W\\0\", expected a string without NUL at line 1 column 115"},
  };
  for (const auto& [text, message] : rows) {
    auto c = tarvek::json::from_text<NodeConfig>(text);
    ASSERT_FALSE(c.has_value()) << text;
    EXPECT_EQ(c.error().message(), message) << text;
  }
}

}  // namespace
