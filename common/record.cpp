/*
 * Turns parsed JSON nodes into strings, paths, numbers, booleans and enum indexes, and words the
 * errors for values that do not fit. The scalar readers first report a syntax fault recorded in
 * the node, then check its kind, then its range or content where there is a limit. Failures go
 * through small message builders that end in value_error or broken_error, and these two add a
 * position only when the context says the value came from text. Nodes may be located or shallow,
 * so text and children are reached through text_of, item_count and item_at rather than straight
 * from the node's own fields.
 */
#include "common/record.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/text.hpp"

namespace tarvek::json {

namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero |v|:
// v = 0.DIGITS * 10^exp10 is not used; instead v = D.DDD * 10^exp.
void shortest_digits(double v, std::string& digits, int& exp) {
  // NaN and infinity must be ruled out by the caller: their text has no exponent, so stoi would
  // throw. For 14568.0, to_chars gives "1.4568e+04", which becomes digits "14568" and exp 4.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  exp = std::stoi(s.substr(e + 1));
  digits.clear();
  for (char ch : mant) {
    if (ch >= '0' && ch <= '9') digits.push_back(ch);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Digits d1 d2 ... with the decimal point after the first digit, scaled by 10^exp, in plain
// decimal notation with at least one digit after the point.
std::string plain_decimal(const std::string& digits, int exp) {
  std::string out;
  // Three cases by where the point falls: 0.001 (digits "1", exp -3) has point -2 and gives "0." +
  // "00" + "1"; 14568 (exp 4) has point 5, covers all the digits and gets ".0"; 12.5 (digits
  // "125", exp 1) has point 2 and is split into "12" and "5".
  int point = exp + 1;  // number of digits before the decimal point
  if (point <= 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string debug_string(std::string_view s) {
  // A long value is cut: a message names it, it does not repeat it.
  bool cut = false;
  std::size_t chars = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so the limit is in code points and the
    // cut below lands on a lead byte, never inside a character.
    if ((static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) continue;
    // The count is compared before it grows, so a text of exactly MAX_QUOTED_CHARS characters is
    // kept whole and only the next character causes a cut. Escapes are added afterwards, so the
    // quoted result can be longer than the limit.
    if (chars++ == MAX_QUOTED_CHARS) {
      s = s.substr(0, k);
      cut = true;
      break;
    }
  }
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", ch);
          out += buf;
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  // The ellipsis goes inside the closing quote, and is added after the loop so that it is not
  // taken for part of the value.
  if (cut) out += "\xE2\x80\xA6";
  out += "\"";
  return out;
}

// Where an error about a whole value points: just after a scalar, at the start of a container.
std::size_t value_offset(const Node& n) { return n.is_scalar() ? n.end : n.start; }

}  // namespace

std::string display_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Zero is handled apart because v < 0 is false for negative zero; only signbit can tell the two
  // apart.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string digits;
  int exp = 0;
  shortest_digits(std::fabs(v), digits, exp);
  return (v < 0 ? "-" : "") + plain_decimal(digits, exp);
}

std::string debug_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  double a = std::fabs(v);
  std::string digits;
  int exp = 0;
  shortest_digits(a, digits, exp);
  std::string sign = v < 0 ? "-" : "";
  // Plain notation covers 1e-4 up to but not including 1e16. Outside it, 1e16 gives "1e16" and
  // 1.5e-7 gives "1.5e-7": one digit, the rest after a point if there are any, and an exponent
  // without plus sign or padding.
  if (a >= 1e-4 && a < 1e16) return sign + plain_decimal(digits, exp);
  std::string out = sign + digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + "e" + std::to_string(exp);
}

Error value_error(const Ctx& c, std::string message, std::size_t offset) {
  // For a generic value the offset is ignored, so callers may pass the zero offsets of nodes that
  // have no positions.
  if (c.from_text) message += position_text(c.text, offset);
  return Error(std::move(message));
}

Error broken_error(const Ctx& c, const Node& n) {
  // Fallback for a node without a recorded fault; it carries no position, since there is no offset
  // to report.
  if (!n.broken) return Error("EOF while parsing a value");
  std::string m = n.broken->message;
  if (c.from_text) m += position_text(c.text, n.broken->offset);
  return Error(std::move(m));
}

Result<void> check_complete(const Ctx& c, const Node& n) {
  // Looking at this node alone is enough, because parse_located records a fault on every enclosing
  // value as well as on the innermost one.
  if (n.broken) return fail(broken_error(c, n));
  return {};
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Node::Kind::Integer: return "integer `" + std::to_string(n.i) + "`";
    // Uses the written-out form, so 14568.0 reads "14568.0" and shows as a float even though its
    // fraction is zero.
    case Node::Kind::Float: return "floating point `" + display_f64(n.f) + "`";
    case Node::Kind::String: return "string " + debug_string(text_of(n));
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

std::string name_list(const std::vector<std::string_view>& names) {
  auto q = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  // unknown_variant and unknown_field test for an empty list themselves, so that their message
  // does not end in a bare "expected".
  if (names.empty()) return "";
  if (names.size() == 1) return q(names[0]);
  if (names.size() == 2) return q(names[0]) + " or " + q(names[1]);
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += q(names[k]);
  }
  return out;
}

Error invalid_type(const Ctx& c, const Node& n, std::string_view expected) {
  // A scalar cut short by a syntax error has no dependable kind, so the syntax fault is reported
  // instead. A broken container still gets the type message, as its kind was known from its
  // opening bracket.
  if (n.broken && n.is_scalar()) return broken_error(c, n);
  return value_error(c, "invalid type: " + describe(n) + ", expected " + std::string(expected), value_offset(n));
}

Error invalid_value(const Ctx& c, const Node& n, std::string_view expected) {
  return value_error(c, "invalid value: " + describe(n) + ", expected " + std::string(expected), value_offset(n));
}

Error invalid_length(const Ctx& c, const Node& n, std::size_t len, std::string_view expected) {
  return value_error(c, "invalid length " + std::to_string(len) + ", expected " + std::string(expected), n.end);
}

Error too_many_elements(const Ctx& c, const Node& n, std::size_t expected) {
  if (c.from_text) {
    // A streaming reader stops at the element after the last one it wanted.
    return value_error(c, "trailing characters", n.items[expected].start + 1);
  }
  return invalid_length(c, n, item_count(n), "fewer elements in array");
}

Error too_many_in_sequence(const Ctx& c, const Node& n, std::size_t given, std::size_t expected) {
  return invalid_length(c, n, given,
                        std::to_string(expected) + (expected == 1 ? " element in sequence" : " elements in sequence"));
}

Error unknown_variant(const Ctx& c, const Node& n, std::string_view found,
                      const std::vector<std::string_view>& variants) {
  std::string m = "unknown variant `" + quoted_input(found) + "`, ";
  m += variants.empty() ? "there are no variants" : "expected " + name_list(variants);
  return value_error(c, std::move(m), value_offset(n));
}

Error unknown_field(const Ctx& c, std::string_view key, std::size_t key_end,
                    const std::vector<std::string_view>& expected) {
  std::string m = "unknown field `" + quoted_input(key) + "`, ";
  m += expected.empty() ? "there are no fields" : "expected " + name_list(expected);
  return value_error(c, std::move(m), key_end);
}

Error duplicate_field(const Ctx& c, std::string_view key, std::size_t key_end) {
  return value_error(c, "duplicate field `" + quoted_input(key) + "`", key_end);
}

Error missing_field(const Ctx& c, const Node& object, std::string_view key) {
  // Points at the end of the object, since only there is it certain that the key will not come.
  return value_error(c, "missing field `" + std::string(key) + "`", object.end);
}

Result<std::string> Reader<std::string>::read(const Ctx& c, const Node& n) {
  if (n.broken && n.is_scalar()) return fail(broken_error(c, n));
  if (n.kind != Node::Kind::String) return fail(invalid_type(c, n, "a string"));
  return std::string(text_of(n));
}

Result<std::filesystem::path> Reader<std::filesystem::path>::read(const Ctx& c, const Node& n) {
  if (n.broken && n.is_scalar()) return fail(broken_error(c, n));
  if (n.kind != Node::Kind::String) return fail(invalid_type(c, n, "path string"));
  const std::string_view text = text_of(n);
  if (text.find('\0') != std::string_view::npos) return fail(invalid_value(c, n, "path string without NUL"));
  return std::filesystem::path(std::string(text));
}

Result<std::string> read_path_text(const Ctx& c, const Node& n) {
  TRY(std::string text, Reader<std::string>::read(c, n));
  if (text.find('\0') != std::string::npos) return fail(invalid_value(c, n, "a string without NUL"));
  return text;
}

Result<std::optional<std::string>> read_optional_path_text(const Ctx& c, const Node& n) {
  // Tested before Null, because a broken scalar could otherwise pass for an absent value and hide
  // the fault.
  if (n.broken && n.is_scalar()) return fail(broken_error(c, n));
  if (n.kind == Node::Kind::Null) return std::optional<std::string>{};
  TRY(std::string text, read_path_text(c, n));
  return std::optional<std::string>(std::move(text));
}

Result<bool> Reader<bool>::read(const Ctx& c, const Node& n) {
  if (n.broken && n.is_scalar()) return fail(broken_error(c, n));
  if (n.kind != Node::Kind::Bool) return fail(invalid_type(c, n, "a boolean"));
  return n.boolean;
}

Result<double> Reader<double>::read(const Ctx& c, const Node& n) {
  if (n.broken && n.is_scalar()) return fail(broken_error(c, n));
  switch (n.kind) {
    // Integers are accepted where a double is wanted; above 2^53 the conversion may round.
    case Node::Kind::Unsigned: return static_cast<double>(n.u);
    case Node::Kind::Integer: return static_cast<double>(n.i);
    case Node::Kind::Float: return n.f;
    default: return fail(invalid_type(c, n, "f64"));
  }
}

Result<float> Reader<float>::read(const Ctx& c, const Node& n) {
  if (n.broken && n.is_scalar()) return fail(broken_error(c, n));
  switch (n.kind) {
    case Node::Kind::Unsigned: return static_cast<float>(n.u);
    case Node::Kind::Integer: return static_cast<float>(n.i);
    case Node::Kind::Float: return static_cast<float>(n.f);
    default: return fail(invalid_type(c, n, "f32"));
  }
}

namespace {
const Node* first_broken(const Node& n) {
  // The node itself is tested before its children, so a fault recorded on an enclosing value is
  // found without descending. Shallow nodes have no items or members here, so nothing below them
  // is searched.
  if (n.broken) return &n;
  for (const auto& i : n.items)
    if (auto b = first_broken(i)) return b;
  for (const auto& m : n.members)
    if (auto b = first_broken(m.value)) return b;
  return nullptr;
}
}  // namespace

// Any value is welcome, but a fault inside it still ends the reading.
Result<Json> Reader<Json>::read(const Ctx& c, const Node& n) {
  if (auto b = first_broken(n)) return fail(broken_error(c, *b));
  return node_to_json(n);
}

Result<Node> Reader<Node>::read(const Ctx& c, const Node& n) {
  if (auto b = first_broken(n)) return fail(broken_error(c, *b));
  // A shallow node only points into the generic value, so a full tree is built; the result then
  // does not depend on that value staying alive.
  if (n.is_shallow()) return node_from_json(*n.source);
  return n;
}

std::size_t item_count(const Node& n) {
  // The is_array test matters: nlohmann's size() gives 1 for a number or string and the member
  // count for an object, none of which are items.
  if (n.is_shallow()) return n.source->is_array() ? n.source->size() : 0;
  return n.items.size();
}

const Node& item_at(const Node& n, std::size_t k, Node& holder) {
  // k must be below item_count(n), as neither branch checks it. For a shallow node each call
  // overwrites `holder`, so a reference from an earlier call then shows the newer item.
  if (!n.is_shallow()) return n.items[k];
  holder = shallow_node((*n.source)[k]);
  return holder;
}

Result<std::uint64_t> read_unsigned(const Ctx& c, const Node& n, std::uint64_t max, std::string_view expected) {
  if (n.broken && n.is_scalar()) return fail(broken_error(c, n));
  if (n.kind == Node::Kind::Unsigned) {
    // For u16 (max 65535), 70000 is an invalid value here and -1 is one below, as both are
    // integers out of range. 5.0 is a Float and falls through to invalid type, even though it is
    // whole.
    if (n.u > max) return fail(invalid_value(c, n, expected));
    return n.u;
  }
  if (n.kind == Node::Kind::Integer) return fail(invalid_value(c, n, expected));
  return fail(invalid_type(c, n, expected));
}

Result<std::int64_t> read_signed(const Ctx& c, const Node& n, std::int64_t min, std::int64_t max,
                                 std::string_view expected) {
  if (n.broken && n.is_scalar()) return fail(broken_error(c, n));
  if (n.kind == Node::Kind::Unsigned) {
    // Compared as unsigned before the cast, so a number above the signed range is refused instead
    // of wrapping to a negative one. This needs max to be zero or more; min is not tested, which
    // holds as long as it is not positive.
    if (n.u > static_cast<std::uint64_t>(max)) return fail(invalid_value(c, n, expected));
    return static_cast<std::int64_t>(n.u);
  }
  if (n.kind == Node::Kind::Integer) {
    if (n.i < min || n.i > max) return fail(invalid_value(c, n, expected));
    return n.i;
  }
  return fail(invalid_type(c, n, expected));
}

Result<std::size_t> read_variant_name(const Ctx& c, const Node& n, std::string_view enum_name,
                                      const std::vector<std::string_view>& variants) {
  if (n.broken && n.is_scalar()) return fail(broken_error(c, n));
  if (n.kind != Node::Kind::String) return fail(invalid_type(c, n, "enum " + std::string(enum_name)));
  const std::string_view text = text_of(n);
  for (std::size_t k = 0; k < variants.size(); ++k) {
    // The match is exact and case-sensitive. The result is a position in `variants`, so the
    // caller's list must be in the order it maps indexes back to values.
    if (variants[k] == text) return k;
  }
  return fail(unknown_variant(c, n, text, variants));
}

}  // namespace tarvek::json
