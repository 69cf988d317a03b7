// Records tagged by one of their keys: every device record of station.json is one variant of a
// closed set, chosen by the text of its "driver" key.
//
// A kind declares its variants once:
//
//   struct CameraConfig {
//     using Variant = std::variant<ZwoAsi, Qhy>;
//     Variant driver;
//     static constexpr std::string_view record_name = "internally tagged enum CameraConfig";
//     static constexpr std::string_view tag_key = "driver";
//     static constexpr std::array<std::string_view, 2> tags = {"zwo-asi", "qhy"};
//   };
//
// and read_tagged<CameraConfig> reads it:
//  - an object: the tag key may stand anywhere among the keys; its value must be a string naming
//    one of the tags ("invalid type: ..., expected variant identifier", "unknown variant `x`,
//    expected ..."), and those errors come before any about the variant's own keys. Without the
//    tag key: "missing field `driver`". The other keys are read by the variant's record.
//  - an array: the tag first, then the variant's values in its array form (an empty array is
//    "missing field `driver`").
//  - anything else: "invalid type: ..., expected internally tagged enum CameraConfig".
// The variant is read buffered (see json::Ctx::buffered).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"

namespace tarvek::station {

// The index of the tag that names a variant, or the tag's error.
Result<std::size_t> read_tag(const json::Ctx& c, const json::Node& tag, const std::vector<std::string_view>& tags);

template <class K>
Result<K> read_tagged(const json::Ctx& c, const json::Node& n) {
  using Variant = typename K::Variant;
  constexpr std::size_t count = std::variant_size_v<Variant>;
  static_assert(count == K::tags.size(), "one tag per variant");
  const std::vector<std::string_view> tags(K::tags.begin(), K::tags.end());
  if (n.broken && n.is_scalar()) return fail(json::broken_error(c, n));

  std::size_t index = 0;
  json::RecordOptions options;
  if (n.kind == json::Node::Kind::Object) {
    bool found = false;
    for (const auto& m : n.members) {
      if (m.key != K::tag_key) continue;
      if (found && c.from_text) return fail(json::duplicate_field(c, m.key, m.key_end));
      TRY(index, read_tag(c, m.value, tags));
      found = true;
    }
    if (n.broken) return fail(json::broken_error(c, n));
    if (!found) return fail(json::missing_field(c, n, K::tag_key));
    options.skip_key = K::tag_key;
  } else if (n.kind == json::Node::Kind::Array) {
    if (n.items.empty()) {
      if (n.broken) return fail(json::broken_error(c, n));
      return fail(json::missing_field(c, n, K::tag_key));
    }
    TRY(index, read_tag(c, n.items.front(), tags));
    options.item_offset = 1;
  } else {
    return fail(json::invalid_type(c, n, K::record_name));
  }

  json::Ctx inner = c;
  inner.buffered = true;
  Result<K> out = fail("no variant");
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == index ? [&] {
       using V = std::variant_alternative_t<I, Variant>;
       auto v = json::read_record<V>(inner, n, options);
       if (!v) out = fail(std::move(v.error()));
       else out = K{Variant(std::in_place_index<I>, std::move(*v))};
     }()
                 : void()),
     ...);
  }(std::make_index_sequence<count>{});
  return out;
}

}  // namespace tarvek::station
