#include "src/station/link_status.hpp"

namespace tarvek::station {

void on_station_link_change(LinkStatus& status, bool up, const std::optional<std::string>& text) {
  json::Json value = json::Json::object();
  value["up"] = up;
  value[up ? "host" : "error"] = text ? json::Json(*text) : json::Json(nullptr);
  status.replace(std::move(value));
}

}  // namespace tarvek::station
