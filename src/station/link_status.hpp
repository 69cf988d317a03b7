// The station's view of its hub link: written by the link thread when a link comes up or goes
// down, copied by the station loop, which relays it to the capture program.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"

namespace tarvek::station {

// One JSON value under a mutex that is held only to copy or replace it. Its forms:
// {"up": false} before the first link, {"host": h, "up": true} while a link is up,
// {"error": text, "up": false} after a link went down.
class LinkStatus {
 public:
  LinkStatus() : value_{{"up", false}} {}
  LinkStatus(const LinkStatus&) = delete;
  LinkStatus& operator=(const LinkStatus&) = delete;

  json::Json copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void replace(json::Json value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  json::Json value_;
};

// Up: {"host": text, "up": true}; down: {"error": text, "up": false}. An absent text is null.
void on_station_link_change(LinkStatus& status, bool up, const std::optional<std::string>& text);

}  // namespace tarvek::station
