// The index fetch is apart from the index reading so that the reading builds without the
// HTTPS client (the fuzz target compiles it alone).
#include "tarvek-station/src/components/index.hpp"
#include "tarvek-station/src/station/web/request.hpp"

namespace tarvek::station::components {

Result<IndexedRelease> fetch_components_index(const std::string& downloads_base, std::string_view name,
                                              const std::optional<std::string>& version) {
  const std::string url = downloads_base + "components.json";
  TRY(auto answer, web::http_request(url, "GET", "", {}, std::nullopt, INDEX_LIMIT, {}));
  if (answer.status != 200) return fail("download answered HTTP " + std::to_string(answer.status));
  const std::string_view text(reinterpret_cast<const char*>(answer.body.data()), answer.body.size());
  // The generic reading gives the syntax error; the releases are then read from the text.
  TRY(json::Json index, json::parse_generic(text));
  TRY(std::string files_base, index_files_base(index, downloads_base));
  TRY(Release release, parse_components_index_text(text, name, version));
  return IndexedRelease{std::move(release), std::move(files_base)};
}

}  // namespace tarvek::station::components
