// What the component tests share: a folder of published files named by their SHA-256 (as the
// hub's files base holds them), releases made from them, the index text, and a view of a
// store's folders.
#pragma once

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/crypto.hpp"
#include "tarvek-station/src/components/records.hpp"
#include "tarvek-station/src/components/release_install.hpp"
#include "tests/support/helpers.hpp"

namespace tarvek::test::components {

namespace fs = std::filesystem;
namespace sc = tarvek::station::components;

inline std::string sha_of(const std::string& content) { return hex_lower(platform::sha256_bytes(content)); }

// Published files under `dir`, each named by its SHA-256.
struct Published {
  fs::path dir;
  int downloads = 0;  // calls of download()

  sc::ComponentFile add(const std::string& path, const std::string& content) {
    const std::string sha = sha_of(content);
    write_file(dir / sha, content);
    return sc::ComponentFile{path, content.size(), sha};
  }

  // A download callable that copies the published file, as the files base would serve it.
  sc::DownloadFile download() {
    return [this](const std::string& sha, std::uint64_t, const fs::path& target) -> Result<void> {
      ++downloads;
      std::error_code ec;
      fs::copy_file(dir / sha, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail("download answered HTTP 404");
      return {};
    };
  }
};

inline sc::Release release_of(const std::string& name, const std::string& version,
                              std::vector<sc::ComponentFile> files, sc::ComponentKind kind = sc::ComponentKind::Library) {
  sc::Release r;
  r.name = name;
  r.version = version;
  r.kind = kind;
  r.files = std::move(files);
  return r;
}

// {"components": [...]} with each release in its written form, plus any extra members.
inline std::string index_text(const std::vector<sc::Release>& releases, const json::OrderedJson& extra = json::OrderedJson::object()) {
  json::OrderedJson index = extra;
  index["components"] = json::OrderedJson::array();
  for (const auto& r : releases) index["components"].push_back(sc::release_record(r));
  return json::to_pretty(index);
}

// Names in a folder, sorted.
inline std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.insert(it->path().filename().string());
  return out;
}

// Hidden names: staging folders and folders moved aside.
inline std::set<std::string> hidden_entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& n : entries(dir))
    if (n.starts_with(".")) out.insert(n);
  return out;
}

inline std::vector<std::string> strings(const json::Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarvek::test::components
