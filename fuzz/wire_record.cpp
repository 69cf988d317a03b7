// The wire-record readers on arbitrary text. Every record they accept must write to forms that
// read back to the same record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvek-link/src/wire/records.hpp"

using namespace tarvek::link;

namespace {

template <class R>
void check_record(const R& r) {
  if constexpr (!std::is_same_v<R, Command>) {
    auto text = R::from_text(r.to_record_text());
    if (!text || !(*text == r)) std::abort();
  }
  auto value = R::from_generic(r.to_generic());
  if (!value || !(*value == r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = Command::from_text(text)) check_record(*c);
  if (auto r = Reply::from_text(text)) check_record(*r);
  if (auto e = Event::from_text(text)) {
    // A time too large for a float reads as infinity, which is written as null.
    if (std::isfinite(e->t)) check_record(*e);
  }
  if (auto v = tarvek::json::parse_generic(text)) {
    if (auto r = Reply::from_generic(*v)) check_record(*r);
    (void)status_from_generic(*v);
  }
  return 0;
}
