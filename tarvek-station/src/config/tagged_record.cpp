/*
 * Matches a tag's text exactly against the list and returns its position, which read_tagged uses
 * as the index of the variant's alternative, so tags and alternatives must keep the same order.
 */
#include "tarvek-station/src/config/tagged_record.hpp"

namespace tarvek::station {

Result<std::size_t> read_tag(const json::Ctx& c, const json::Node& tag, const std::vector<std::string_view>& tags) {
  if (tag.broken && tag.is_scalar()) return fail(json::broken_error(c, tag));
  if (tag.kind != json::Node::Kind::String) return fail(json::invalid_type(c, tag, "variant identifier"));
  const std::string_view text = json::text_of(tag);
  for (std::size_t k = 0; k < tags.size(); ++k) {
    if (tags[k] == text) return k;
  }
  return fail(json::unknown_variant(c, tag, text, tags));
}

}  // namespace tarvek::station
