// The one strict JSON reader of the program.
//
// Two ways in:
//  - parse_generic: text -> nlohmann::json (objects sorted by key; a repeated key keeps its last
//    value). Used for generic documents.
//  - parse_located: text -> Node, a tree that keeps members in file order (repeats included)
//    and the byte offsets of every value, so the record reader (common/record.hpp) can report
//    " at line L column C" and refuse duplicate fields.
//
// Both refuse a byte-order mark, anything but whitespace after the document ("trailing
// characters"), and nesting deeper than MAX_DEPTH ("recursion limit exceeded"). Error texts end
// with " at line L column C": line from 1, column = bytes consumed on that line (an empty file is
// line 1 column 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace tarvek::json {

using Json = nlohmann::json;           // generic documents: keys ascending
using OrderedJson = nlohmann::ordered_json;  // records: declared order

inline constexpr int MAX_DEPTH = 128;

// A syntax error found while reading text: message without position, and the byte count that
// the position is reported at.
struct SyntaxError {
  std::string message;
  std::size_t offset = 0;
};

struct Member;

// One value of a document read with parse_located.
struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Integer, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;  // Unsigned: a non-negative integer
  std::int64_t i = 0;   // Integer: a negative integer
  double f = 0;         // Float: a number with a fraction or an exponent, or too large for 64 bits
  std::string str;
  std::vector<Node> items;
  std::vector<Member> members;  // in file order, repeats kept
  std::size_t start = 0;  // offset of the value's first byte
  std::size_t end = 0;    // offset just after its last byte
  // Set when reading stopped inside this value: what was read before the fault is kept, and a
  // reader that walks this far reports the fault (as a streaming reader would).
  std::shared_ptr<const SyntaxError> broken;
  // Set on a value taken from a generic value (see shallow_node): a string's text stays there
  // (str is empty), and a container's items or members are made only while a reader steps
  // through them, so a large document is never held twice.
  const Json* source = nullptr;

  bool is_scalar() const { return kind != Kind::Array && kind != Kind::Object; }
  bool is_shallow() const { return source != nullptr; }
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // offset just after the key's closing quote
  Node value;
};

// Line and column text for a byte count: " at line L column C".
std::string position_text(std::string_view text, std::size_t offset);

// Text -> generic value. Errors carry the position.
Result<Json> parse_generic(std::string_view text);

// Text -> located tree. Never fails: a syntax error is recorded in `broken` of the innermost
// value being read and of each enclosing one; the document's trailing-characters check is done
// by the caller through `trailing_error`.
Node parse_located(std::string_view text);
// The trailing-characters fault after a complete document, if any.
std::shared_ptr<const SyntaxError> trailing_error(std::string_view text, const Node& root);

// Generic value -> tree (keys ascending, no positions).
Node node_from_json(const Json& v);
// Generic value -> one node that refers to it: a number, boolean or null complete, a string's
// text and a container's contents left in `v` (which must outlive the node).
Node shallow_node(const Json& v);
// A node with its own items or members made (each of them shallow) and its own text copied:
// what a reader that looks inside the node directly needs. Other nodes are copied as they are.
Node expand_level(const Node& n);
// The text of a string node, wherever it is kept.
std::string_view text_of(const Node& n);
// Tree -> generic value (a repeated key keeps its last value).
Json node_to_json(const Node& n);

// Empties a value without allocating. Destroying a large container normally needs memory of
// its own (nlohmann's destructor moves the items to a stack first); after an allocation failure
// that would end the process.
void release(Json& v) noexcept;

// How deep a value nests: 0 for a scalar, one more than its deepest member for an array or an
// object. The reader takes a document whose depth is at most MAX_DEPTH.
int json_depth(const Json& value);

// A JSON integer that is zero or more (stored signed or unsigned), else none.
std::optional<std::uint64_t> as_non_negative_integer(const Json& v);

// Compact and two-space pretty text of a value.
std::string to_compact(const Json& v);
std::string to_pretty(const Json& v);
std::string to_compact(const OrderedJson& v);
std::string to_pretty(const OrderedJson& v);

}  // namespace tarvek::json
