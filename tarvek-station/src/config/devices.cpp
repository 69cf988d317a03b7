#include "tarvek-station/src/config/devices.hpp"

#include <algorithm>

namespace tarvek::json {

Result<station::Devices> Reader<station::Devices>::read(const Ctx& c, const Node& n) {
  constexpr std::size_t members = std::tuple_size_v<decltype(station::Devices::record_fields())>;
  if (n.kind != Node::Kind::Array || n.broken || n.items.size() >= members) {
    return read_record<station::Devices>(c, n);
  }
  // A short array: the elements it has are read first, and their faults win; then the length
  // is refused, and that message never names fewer than two elements.
  Node padded = n;
  padded.items.resize(members);
  TRY_VOID(read_record<station::Devices>(c, padded));
  return fail(invalid_length(c, n, std::max<std::size_t>(n.items.size(), 2),
                             std::string(station::Devices::record_name) + " with " + std::to_string(members) +
                                 " elements"));
}

}  // namespace tarvek::json
