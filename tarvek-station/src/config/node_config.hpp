// The node role's configuration file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "common/record.hpp"

namespace tarvek::station {

inline std::string default_node_role() { return "node"; }

struct NodeConfig {
  std::string host;                     // hub host, for the link and the hub's HTTPS interface
  std::uint16_t port = 0;               // the hub router's port
  std::string site;                     // the node's site id
  std::string identity;                 // path of identity.json
  std::string data;                     // data folder; the journal lives in its folder "node"
  std::string role;                     // reported in the node's state
  std::optional<std::string> workers;   // stack worker folder; none means the agent's own folder

  static constexpr std::string_view record_name = "struct Config";
  // The file may carry members for other readers (such as "link").
  static constexpr json::Unknown record_unknown = json::Unknown::Skip;
  static auto record_fields() {
    using R = NodeConfig;
    return std::tuple{json::req("host", &R::host),         json::req("port", &R::port),
                      json::req("site", &R::site),
                      json::req("identity", &R::identity).with(&json::read_path_text),
                      json::req("data", &R::data).with(&json::read_path_text),
                      json::def("role", &R::role, &default_node_role),
                      json::def("workers", &R::workers).with(&json::read_optional_path_text)};
  }
};

}  // namespace tarvek::station
