// Typed record reading on top of the JSON reader.
//
// A record declares its members once and is read with the same rules from text (file order,
// repeated keys refused, errors with line and column) and from a generic value (keys ascending,
// no positions):
//
//   struct LinkConfig {
//     std::string host;
//     std::uint16_t port = 0;
//     static constexpr std::string_view record_name = "struct LinkConfig";
//     static auto record_fields() {
//       using R = LinkConfig;
//       return std::tuple{json::req("host", &R::host), json::req("port", &R::port)};
//     }
//   };
//   Result<LinkConfig> c = json::from_text<LinkConfig>(text);   // or json::from_value(value)
//
// Members: req (must be present), opt (a std::optional: absent or null is none; the array form
// still needs its element), def (absent takes a default, and may be left off the end of the
// array form). `static constexpr json::Unknown record_unknown = json::Unknown::Skip;` makes a
// record skip keys it does not declare (the default refuses them). A type of its own reading
// specialises json::Reader<T> with `static Result<T> read(const Ctx&, const Node&)`.
//
// Messages: "missing field `x`", "unknown field `x`, expected one of `a`, `b`, `c`",
// "duplicate field `x`", "invalid type: floating point `14568.0`, expected u16",
// "invalid value: integer `70000`, expected u16", "invalid length 1, expected struct Config with
// 7 elements", "unknown variant `x`, expected `a` or `b`".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tarvek::json {

// How the value at hand is being read.
struct Ctx {
  std::string_view text;   // the document, when read from text
  bool from_text = false;  // positions in errors, repeated keys refused
  // Set inside a tagged record (see config's device records): its values are read from a
  // buffered copy, and an array with elements beyond the wanted ones reports
  // "invalid length N, expected K elements in sequence" rather than "fewer elements in array".
  bool buffered = false;
};

// An error about a value: the message, plus " at line L column C" when read from text.
Error value_error(const Ctx& c, std::string message, std::size_t offset);
// The fault recorded in a broken node (see Node::broken).
Error broken_error(const Ctx& c, const Node& n);
// Fails with the first fault anywhere inside n (for values that are skipped, not read).
Result<void> check_complete(const Ctx& c, const Node& n);

// "null", "boolean `true`", "integer `5`", "floating point `5.0`", "string \"x\"", "sequence", "map".
std::string describe(const Node& n);
// `a` / `a` or `b` / one of `a`, `b`, `c`
std::string name_list(const std::vector<std::string_view>& names);

Error invalid_type(const Ctx& c, const Node& n, std::string_view expected);
Error invalid_value(const Ctx& c, const Node& n, std::string_view expected);
Error invalid_length(const Ctx& c, const Node& n, std::size_t len, std::string_view expected);
Error unknown_variant(const Ctx& c, const Node& n, std::string_view found,
                      const std::vector<std::string_view>& variants);

// Number texts as the reader's messages show them: 5.0, 0.1, 1e300 written out in full.
std::string display_f64(double v);
// The short form used when a record is shown as text: 5.0, 0.1, 1e300, 1e-7.
std::string debug_f64(double v);

template <class T, class Enable = void>
struct Reader;

// A reader that declares `static constexpr bool reads_shallow = true;` takes shallow nodes
// (values read from a generic value, see Node::source) through the helpers below. Every other
// reader is handed its node with one level made (expand_level), so it may look at its items,
// members and text directly.
template <class T>
constexpr bool reads_shallow() {
  if constexpr (requires { Reader<T>::reads_shallow; }) return Reader<T>::reads_shallow;
  else return false;
}

template <class T>
Result<T> read(const Ctx& c, const Node& n) {
  if constexpr (!reads_shallow<T>()) {
    if (n.is_shallow()) return Reader<T>::read(c, expand_level(n));
  }
  return Reader<T>::read(c, n);
}

// The children of a node, made one at a time when it is shallow.
std::size_t item_count(const Node& n);
// Item k: a reference into n, or into `holder` when n is shallow.
const Node& item_at(const Node& n, std::size_t k, Node& holder);
// Calls each(key, key_end, value) for every member in order until it returns false; tells
// whether every member was visited.
template <class F>
bool each_member(const Node& n, F&& each) {
  if (n.is_shallow()) {
    if (!n.source->is_object()) return true;
    for (auto it = n.source->begin(); it != n.source->end(); ++it) {
      Node value = shallow_node(it.value());
      if (!each(std::string_view(it.key()), std::size_t{0}, value)) return false;
    }
    return true;
  }
  for (const auto& m : n.members) {
    if (!each(std::string_view(m.key), m.key_end, m.value)) return false;
  }
  return true;
}

// ------------------------------------------------------------------ scalars

template <>
struct Reader<std::string> {
  static constexpr bool reads_shallow = true;
  static Result<std::string> read(const Ctx& c, const Node& n);
};

// A file-system path, held exactly as written. A text holding NUL is refused ("invalid value:
// ..., expected path string without NUL"): the system would read the name only up to it, so the
// path used would not be the path written.
template <>
struct Reader<std::filesystem::path> {
  static constexpr bool reads_shallow = true;
  static Result<std::filesystem::path> read(const Ctx& c, const Node& n);
};

// A path kept as a text member (for `Field::with`): read as a string, NUL refused the same way
// ("invalid value: ..., expected a string without NUL").
Result<std::string> read_path_text(const Ctx& c, const Node& n);
// The same for an optional member: absent or null is none.
Result<std::optional<std::string>> read_optional_path_text(const Ctx& c, const Node& n);

template <>
struct Reader<bool> {
  static constexpr bool reads_shallow = true;
  static Result<bool> read(const Ctx& c, const Node& n);
};

template <>
struct Reader<double> {
  static constexpr bool reads_shallow = true;
  static Result<double> read(const Ctx& c, const Node& n);
};

template <>
struct Reader<float> {
  static constexpr bool reads_shallow = true;
  static Result<float> read(const Ctx& c, const Node& n);
};

template <>
struct Reader<Json> {
  static constexpr bool reads_shallow = true;
  static Result<Json> read(const Ctx& c, const Node& n);
};

// The value itself, positions kept (any complete value).
template <>
struct Reader<Node> {
  static constexpr bool reads_shallow = true;
  static Result<Node> read(const Ctx& c, const Node& n);
};

// Integers; `expected` is the type's name in messages ("u16").
Result<std::uint64_t> read_unsigned(const Ctx& c, const Node& n, std::uint64_t max, std::string_view expected);
Result<std::int64_t> read_signed(const Ctx& c, const Node& n, std::int64_t min, std::int64_t max,
                                 std::string_view expected);

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <class T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr bool reads_shallow = true;
  static Result<T> read(const Ctx& c, const Node& n) {
    if constexpr (std::is_unsigned_v<T>) {
      TRY(auto v, read_unsigned(c, n, std::numeric_limits<T>::max(), integer_name<T>()));
      return static_cast<T>(v);
    } else {
      TRY(auto v, read_signed(c, n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>()));
      return static_cast<T>(v);
    }
  }
};

// ------------------------------------------------------------------ containers

template <class T>
struct Reader<std::optional<T>> {
  static constexpr bool reads_shallow = true;
  static Result<std::optional<T>> read(const Ctx& c, const Node& n) {
    if (n.broken && n.is_scalar()) return fail(broken_error(c, n));
    if (n.kind == Node::Kind::Null) return std::optional<T>{};
    TRY(T v, json::read<T>(c, n));
    return std::optional<T>(std::move(v));
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static constexpr bool reads_shallow = true;
  static Result<std::vector<T>> read(const Ctx& c, const Node& n) {
    if (n.kind != Node::Kind::Array) {
      if (n.broken) return fail(broken_error(c, n));
      return fail(invalid_type(c, n, "a sequence"));
    }
    std::vector<T> out;
    const std::size_t count = item_count(n);
    out.reserve(count);
    Node holder;
    for (std::size_t k = 0; k < count; ++k) {
      TRY(T v, json::read<T>(c, item_at(n, k, holder)));
      out.push_back(std::move(v));
    }
    if (n.broken) return fail(broken_error(c, n));
    return out;
  }
};

// Fails when an array has elements beyond the `expected` ones that were read.
Error too_many_elements(const Ctx& c, const Node& n, std::size_t expected);
// The same inside a buffered (tagged) record: "invalid length {given}, expected {expected}
// elements in sequence" ("1 element in sequence").
Error too_many_in_sequence(const Ctx& c, const Node& n, std::size_t given, std::size_t expected);

template <class T, std::size_t N>
struct Reader<std::array<T, N>> {
  static constexpr bool reads_shallow = true;
  static Result<std::array<T, N>> read(const Ctx& c, const Node& n) {
    std::string expected = "an array of length " + std::to_string(N);
    if (n.kind != Node::Kind::Array) {
      if (n.broken) return fail(broken_error(c, n));
      return fail(invalid_type(c, n, expected));
    }
    std::array<T, N> out{};
    const std::size_t count = item_count(n);
    Node holder;
    for (std::size_t k = 0; k < N; ++k) {
      if (k >= count) {
        if (n.broken) return fail(broken_error(c, n));
        return fail(invalid_length(c, n, k, expected));
      }
      TRY(out[k], json::read<T>(c, item_at(n, k, holder)));
    }
    if (count > N) {
      if (c.buffered) return fail(too_many_in_sequence(c, n, count, N));
      return fail(too_many_elements(c, n, N));
    }
    if (n.broken) return fail(broken_error(c, n));
    return out;
  }
};

template <class T>
struct Reader<std::map<std::string, T>> {
  static constexpr bool reads_shallow = true;
  static Result<std::map<std::string, T>> read(const Ctx& c, const Node& n) {
    if (n.kind != Node::Kind::Object) {
      if (n.broken) return fail(broken_error(c, n));
      return fail(invalid_type(c, n, "a map"));
    }
    std::map<std::string, T> out;
    std::optional<Error> err;
    each_member(n, [&](std::string_view key, std::size_t, const Node& value) {
      auto v = json::read<T>(c, value);
      if (!v) {
        err = std::move(v.error());
        return false;
      }
      out.insert_or_assign(std::string(key), std::move(*v));
      return true;
    });
    if (err) return fail(std::move(*err));
    if (n.broken) return fail(broken_error(c, n));
    return out;
  }
};

// ------------------------------------------------------------------ records

enum class Unknown { Deny, Skip };
enum class Presence { Required, Optional, Defaulted };

template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view key;
  M R::*member;
  Presence presence;
  M (*make_default)() = nullptr;                         // Defaulted: nullptr means M{}
  Result<M> (*reader)(const Ctx&, const Node&) = nullptr;  // nullptr means Reader<M>

  // The same member read by a function of its own.
  Field with(Result<M> (*r)(const Ctx&, const Node&)) const {
    Field f = *this;
    f.reader = r;
    return f;
  }
  Result<M> read_value(const Ctx& c, const Node& n) const {
    if (!reader) return json::read<M>(c, n);
    if (n.is_shallow()) return reader(c, expand_level(n));
    return reader(c, n);
  }
  M default_value() const { return make_default ? make_default() : M{}; }
};

template <class R, class M>
constexpr Field<R, M> req(std::string_view key, M R::*m) {
  return Field<R, M>{key, m, Presence::Required};
}
template <class R, class M>
constexpr Field<R, std::optional<M>> opt(std::string_view key, std::optional<M> R::*m) {
  return Field<R, std::optional<M>>{key, m, Presence::Optional};
}
template <class R, class M>
constexpr Field<R, M> def(std::string_view key, M R::*m, M (*d)() = nullptr) {
  return Field<R, M>{key, m, Presence::Defaulted, d};
}

// Options for reading a record that is one variant of a tagged union: the tag key is passed
// over in the object form, the first `item_offset` elements (the tag) in the array form, and
// `name` replaces the record's name in messages.
struct RecordOptions {
  std::string_view skip_key;
  std::size_t item_offset = 0;
  std::string_view name;
};

template <class R>
constexpr Unknown record_unknown_of() {
  if constexpr (requires { R::record_unknown; }) return R::record_unknown;
  else return Unknown::Deny;
}

Error unknown_field(const Ctx& c, std::string_view key, std::size_t key_end,
                    const std::vector<std::string_view>& expected);
Error duplicate_field(const Ctx& c, std::string_view key, std::size_t key_end);
Error missing_field(const Ctx& c, const Node& object, std::string_view key);

template <class R>
Result<R> read_record(const Ctx& c, const Node& n, const RecordOptions& o = {}) {
  const auto fields = R::record_fields();
  constexpr std::size_t N = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
  const std::string_view name = o.name.empty() ? std::string_view(R::record_name) : o.name;
  if (n.broken && n.is_scalar()) return fail(broken_error(c, n));
  R out{};
  std::optional<Error> err;

  if (n.kind == Node::Kind::Object) {
    std::array<bool, N> seen{};
    each_member(n, [&](std::string_view key, std::size_t key_end, const Node& value) {
      if (!o.skip_key.empty() && key == o.skip_key) return true;
      bool found = false;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (([&] {
           const auto& f = std::get<I>(fields);
           if (found || f.key != key) return;
           found = true;
           if (seen[I] && c.from_text) {
             err = duplicate_field(c, key, key_end);
             return;
           }
           seen[I] = true;
           auto v = f.read_value(c, value);
           if (!v) err = std::move(v.error());
           else out.*(f.member) = std::move(*v);
         }()),
         ...);
      }(std::make_index_sequence<N>{});
      if (err) return false;
      if (!found) {
        if constexpr (record_unknown_of<R>() == Unknown::Deny) {
          std::vector<std::string_view> keys;
          std::apply([&](const auto&... f) { (keys.push_back(f.key), ...); }, fields);
          err = unknown_field(c, key, key_end, keys);
          return false;
        } else {
          auto complete = check_complete(c, value);
          if (!complete) {
            err = std::move(complete.error());
            return false;
          }
        }
      }
      return true;
    });
    if (err) return fail(std::move(*err));
    if (n.broken) return fail(broken_error(c, n));
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (([&] {
         const auto& f = std::get<I>(fields);
         if (err || seen[I]) return;
         if (f.presence == Presence::Required) err = missing_field(c, n, f.key);
         else if (f.presence == Presence::Defaulted) out.*(f.member) = f.default_value();
       }()),
       ...);
    }(std::make_index_sequence<N>{});
    if (err) return fail(std::move(*err));
    return out;
  }

  if (n.kind == Node::Kind::Array) {
    const std::size_t count = item_count(n);
    const std::size_t have = count > o.item_offset ? count - o.item_offset : 0;
    Node holder;
    const std::string expected = std::string(name) + " with " + std::to_string(N) + (N == 1 ? " element" : " elements");
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (([&] {
         const auto& f = std::get<I>(fields);
         if (err) return;
         if (I < have) {
           auto v = f.read_value(c, item_at(n, o.item_offset + I, holder));
           if (!v) err = std::move(v.error());
           else out.*(f.member) = std::move(*v);
           return;
         }
         if (n.broken) err = broken_error(c, n);
         else if (f.presence == Presence::Defaulted) out.*(f.member) = f.default_value();
         else err = invalid_length(c, n, I, expected);
       }()),
       ...);
    }(std::make_index_sequence<N>{});
    if (err) return fail(std::move(*err));
    if (have > N) {
      if (c.buffered) return fail(too_many_in_sequence(c, n, have, N));
      return fail(too_many_elements(c, n, o.item_offset + N));
    }
    if (n.broken) return fail(broken_error(c, n));
    return out;
  }

  return fail(invalid_type(c, n, name));
}

template <class R>
struct Reader<R, std::void_t<decltype(R::record_fields())>> {
  static constexpr bool reads_shallow = true;
  static Result<R> read(const Ctx& c, const Node& n) { return read_record<R>(c, n); }
};

// A value named by one of a fixed set of texts (a unit variant): the index of the match.
Result<std::size_t> read_variant_name(const Ctx& c, const Node& n, std::string_view enum_name,
                                      const std::vector<std::string_view>& variants);

// ------------------------------------------------------------------ entry points

// Reads T from text: members in file order, repeated keys refused, errors with positions, only
// whitespace after the document. T = Json gives the generic value.
template <class T>
Result<T> from_text(std::string_view text) {
  if constexpr (std::is_same_v<T, Json>) {
    return parse_generic(text);
  } else {
    Node root = parse_located(text);
    Ctx c{text, true};
    TRY(T v, read<T>(c, root));
    if (auto t = trailing_error(text, root)) return fail(Error(t->message + position_text(text, t->offset)));
    return v;
  }
}

// Reads T from a generic value: keys ascending, no positions. The value is read where it is:
// only the node at hand and the path down to it are made, never a copy of the whole value.
template <class T>
Result<T> from_value(const Json& v) {
  Node root = shallow_node(v);
  Ctx c{{}, false};
  return read<T>(c, root);
}

}  // namespace tarvek::json
