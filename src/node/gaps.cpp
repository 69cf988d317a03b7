/*
 * Sorts held groups into released and still held by comparing each one with the gaps in the hub's
 * answer. A group stays held as soon as one gap agrees on night, filter and exposure, so an empty
 * list of gaps releases them all. The helpers settle how loosely each value may be written: the
 * night is compared strictly, the filter as trimmed text and the exposure as a number.
 */
#include "src/node/gaps.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include "src/node/summary.hpp"

namespace tarvek::node {

namespace {

bool is_integer(const json::Json& v) { return v.is_number_integer(); }  // signed or unsigned

bool integers_equal(const json::Json& a, const json::Json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<std::int64_t>() == b.get<std::int64_t>();
  // One unsigned, one signed: equal only when the signed one is not negative.
  const json::Json& u = a.is_number_unsigned() ? a : b;
  // The sign is tested before the cast because a negative value would wrap: -1 would become
  // 18446744073709551615 and could equal a real unsigned number.
  const json::Json& s = a.is_number_unsigned() ? b : a;
  const auto sv = s.get<std::int64_t>();
  return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A filter that is not a text counts as empty, so a group without one matches a gap whose filter
// is blank.
std::string filter_of(const json::Json& group) {
  const json::Json& f = member_or_null(group, "filter");
  return f.is_string() ? std::string(trim(f.get_ref<const std::string&>())) : std::string();
}

}  // namespace

bool json_equal_strict(const json::Json& a, const json::Json& b) {
  // This stands before the type comparison because signed and unsigned integers have different
  // types there, and 5 stored either way must be equal. 5 and 5.0 are not.
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal_strict(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Keys are unique within an object, so equal sizes and finding each key of one side in the
    // other are enough.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal_strict(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;  // null, boolean, string
}

std::optional<double> exposure_seconds(const json::Json& group) {
  const json::Json& e = member_or_null(group, "exposure_s");
  if (e.is_number()) return e.get<double>();
  if (!e.is_string()) return std::nullopt;
  std::string_view t = trim(e.get_ref<const std::string&>());
  // A leading "+" is allowed once; the reader below takes a "-" itself.
  if (!t.empty() && t.front() == '+') {
    // std::from_chars takes no leading "+", so "+30" is read as "30". "+-30" is refused here, as
    // it would otherwise pass as -30.
    t.remove_prefix(1);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) return std::nullopt;
  }
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // The whole text must be used up: "30s" stops at the "s" and gives none, and so does an empty
  // text.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

bool is_same_group(const json::Json& gap, const json::Json& held) {
  if (!json_equal_strict(member_or_null(gap, "night"), member_or_null(held, "night"))) return false;
  if (filter_of(gap) != filter_of(held)) return false;
  const auto a = exposure_seconds(gap);
  const auto b = exposure_seconds(held);
  // A missing or unreadable exposure on either side means no match. 300 and 300.0004 match, 300
  // and 300.002 do not.
  return a && b && std::fabs(*a - *b) < 0.001;
}

void classify_held_group(const json::Json& group, const json::Json& answer, HeldPartition& into) {
  const json::Json& gaps = member_or_null(answer, "gaps");
  if (gaps.is_array()) {
    for (const auto& gap : gaps) {
      if (is_same_group(gap, group)) {
        into.still_held.push_back(group);
        return;
      }
    }
  }
  into.released.push_back(group);
}

HeldPartition partition_held_groups(const json::Json& held, const json::Json& answer) {
  HeldPartition out;
  // Anything but an array gives two empty arrays.
  if (!held.is_array()) return out;
  for (const auto& g : held) classify_held_group(g, answer, out);
  return out;
}

}  // namespace tarvek::node
