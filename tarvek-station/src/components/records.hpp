// The component store's records: one published release of a component with its file list, as
// the hub's components.json lists it and as each installed version keeps it in release.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"

namespace tarvek::station::components {

// Only drivers change what installation does.
enum class ComponentKind { Library, Data, Driver };

std::string_view kind_name(ComponentKind kind);

struct ComponentFile {
  std::string path;  // inside the version folder, segments separated by "/"
  std::uint64_t bytes = 0;
  std::string sha256;  // also the file's name under the files base

  bool operator==(const ComponentFile&) const = default;

  static constexpr std::string_view record_name = "struct ComponentFile";
  static auto record_fields() {
    using R = ComponentFile;
    return std::tuple{json::req("path", &R::path), json::req("bytes", &R::bytes), json::req("sha256", &R::sha256)};
  }
};

struct Release {
  std::string name;
  std::string version;  // also the name of its version folder
  ComponentKind kind = ComponentKind::Library;
  std::vector<ComponentFile> files;
  // Carried and written back; nothing here reads them.
  std::string notes;
  std::optional<std::string> published_at;
  std::optional<std::string> signature;

  bool operator==(const Release&) const = default;

  static constexpr std::string_view record_name = "struct Release";
  static auto record_fields() {
    using R = Release;
    return std::tuple{json::req("name", &R::name),           json::req("version", &R::version),
                      json::req("kind", &R::kind),           json::req("files", &R::files),
                      json::def("notes", &R::notes),         json::opt("publishedAt", &R::published_at),
                      json::opt("signature", &R::signature)};
  }
};

// release.json's form: members in declared order, "publishedAt" null when absent, "signature"
// left out when absent.
json::OrderedJson release_record(const Release& release);

}  // namespace tarvek::station::components

namespace tarvek::json {

template <>
struct Reader<station::components::ComponentKind> {
  static Result<station::components::ComponentKind> read(const Ctx& c, const Node& n);
};

}  // namespace tarvek::json
