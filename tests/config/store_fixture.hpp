// A component store laid out in a temporary folder.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/helpers.hpp"

namespace tarvek::test {

// Lays out component files under one temporary folder. Paths grow from storage() to component(),
// and activate() and add_file() create the folders they need before writing, so the two can be
// called in either order.
class StoreFixture {
 public:
  std::filesystem::path storage() const { return dir_ / "storage"; }
  std::filesystem::path component(const std::string& name) const {
    return storage() / "station" / "components" / name;
  }
  // Marks `version` active and creates its folder.
  void activate(const std::string& name, const std::string& version) {
    std::filesystem::create_directories(component(name) / version);
    // Both names go into the path and the version into the JSON text as they are, so a version
    // holding a quote or backslash would break the document.
    write_file(component(name) / "active.json", R"({"version": ")" + version + R"(", "previous": null})");
  }
  void add_file(const std::string& name, const std::string& version, const std::string& relative) {
    auto p = component(name) / version / relative;
    std::filesystem::create_directories(p.parent_path());
    write_file(p, "x");
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

}  // namespace tarvek::test
