/*
 * Reads JSON text into one of two trees, a generic value or a located tree with byte offsets, and
 * writes values back as compact or indented text. A Lexer holds the text, the read position and
 * the error; the Parser descends over it while a Build policy decides how a value is stored. Array
 * elements, and the located tree's members, wait on per-thread stacks until their container is
 * complete. A fault travels up as false with its details in the lexer's error, which parse_generic
 * turns into a message with line and column and parse_located leaves on the nodes. The conversions
 * between the trees also offer nodes that borrow from a generic value and are expanded one level
 * at a time.
 */
#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "common/text.hpp"

namespace tarvek::json {

namespace {

constexpr const char* EOF_VALUE = "EOF while parsing a value";
constexpr const char* EOF_LIST = "EOF while parsing a list";
constexpr const char* EOF_OBJECT = "EOF while parsing an object";
constexpr const char* EOF_STRING = "EOF while parsing a string";

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit, which hex4 turns into a fault.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate; the string reader refuses or combines
// surrogates first. The lead byte carries the high bits and each following byte six more: 0xE9
// becomes C3 A9, and 0x1F600 becomes F0 9F 98 80.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A number as read. Only the field that matches `kind` is set; the others stay zero.
struct Number {
  Node::Kind kind = Node::Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// The lexing shared by both parsers. `pos` is the index of the next unread byte.
struct Lexer {
  std::string_view text;
  std::size_t pos = 0;
  // Null until a fault. Each reading method sets it before it returns false, and callers
  // dereference it on that promise.
  std::shared_ptr<SyntaxError> error;

  bool at_end() const { return pos >= text.size(); }
  unsigned char cur() const { return static_cast<unsigned char>(text[pos]); }

  void skip_ws() {
    while (pos < text.size() && is_ws(static_cast<unsigned char>(text[pos]))) ++pos;
  }
  // A fault at the byte at pos (counted as consumed, as a peek would), or at the end.
  bool fail_here(const char* msg) {
    error = std::make_shared<SyntaxError>(SyntaxError{msg, at_end() ? text.size() : pos + 1});
    return false;
  }
  // Reports the end of the text wherever pos stands, because what is missing belongs there.
  bool fail_eof(const char* msg) {
    error = std::make_shared<SyntaxError>(SyntaxError{msg, text.size()});
    return false;
  }

  // pos at the opening quote.
  bool string(std::string& out) {
    // The text is decoded straight into `out`, so after a fault it holds what was decoded up to
    // there, and the located tree keeps that.
    ++pos;
    out.clear();
    std::size_t n = text.size();
    for (;;) {
      // Plain ASCII is copied a run at a time. The scan stops at a quote, a backslash, a control
      // character or a byte of a multi-byte sequence, and each of those is handled below.
      std::size_t run = pos;
      while (run < n) {
        unsigned char c = static_cast<unsigned char>(text[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(text.data() + pos, run - pos);
      pos = run;
      if (pos >= n) return fail_eof(EOF_STRING);
      unsigned char c = cur();
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        // A length of 0 means that no valid sequence starts here. A valid one is copied as it
        // stands and its continuation bytes are skipped together.
        std::size_t len = utf8_sequence_length(text, pos);
        if (len == 0) return fail_here("invalid unicode code point");
        out.append(text.data() + pos, len);
        pos += len;
        continue;
      }
      // backslash
      ++pos;
      if (pos >= n) return fail_eof(EOF_STRING);
      switch (cur()) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          // hex4 leaves pos on the last digit, as the one-letter escapes leave it on their letter,
          // so the shared ++pos after the switch moves past either kind.
          if (!hex4(cp)) return false;
          // A leading surrogate is half of a code point and must be followed at once by an escaped
          // trailing one. For D83D and DE00 the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos + 1 < n && text[pos + 1] == '\\' && pos + 2 < n && text[pos + 2] == 'u') {
              // Moves from the last hex digit over the backslash to the 'u', where hex4 expects to
              // start.
              pos += 2;
              std::uint32_t lo = 0;
              if (!hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              if (pos + 1 >= n) {
                ++pos;
                return fail_eof(EOF_STRING);
              }
              // Steps onto the byte that stands where the second escape had to begin, so the fault
              // points at it and not at the last digit.
              ++pos;
              return fail_here("unexpected end of hex escape");
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail_here("invalid unicode code point");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail_here("invalid escape");
      }
      ++pos;
    }
  }

  // pos at the 'u' of "\u"; leaves pos at the last hex digit.
  bool hex4(std::uint32_t& cp) {
    // Each step moves first and reads after, which is why pos ends on the fourth digit and not
    // behind it.
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      ++pos;
      if (pos >= text.size()) return fail_eof(EOF_STRING);
      int h = hex_value(cur());
      if (h < 0) return fail_here("invalid escape");
      cp = cp * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // pos at '-' or a digit.
  bool number(Number& num) {
    std::size_t begin = pos;
    std::size_t n = text.size();
    bool neg = false;
    if (cur() == '-') {
      neg = true;
      ++pos;
      if (pos >= n) return fail_eof(EOF_VALUE);
    }
    if (!is_digit(cur())) return fail_here("invalid number");
    std::uint64_t mant = 0;
    int digits = 0;
    // A leading zero must stand alone before any fraction or exponent: 0.5 is read, 01 is refused.
    // `digits` stays 0 here, so a plain 0 takes the short path below with mant 0.
    if (cur() == '0') {
      ++pos;
      if (pos < n && is_digit(cur())) return fail_here("invalid number");
    } else {
      while (pos < n && is_digit(cur())) {
        // Nineteen decimal digits fit in 64 unsigned bits, so mant cannot overflow. Further digits
        // are only counted, and such numbers are read again from the text.
        if (digits < 19) mant = mant * 10 + (cur() - '0');
        ++digits;
        ++pos;
      }
    }
    bool is_float = false;
    if (pos < n && cur() == '.') {
      is_float = true;
      ++pos;
      if (pos >= n) return fail_eof(EOF_VALUE);
      if (!is_digit(cur())) return fail_here("invalid number");
      while (pos < n && is_digit(cur())) ++pos;
    }
    if (pos < n && (cur() == 'e' || cur() == 'E')) {
      is_float = true;
      ++pos;
      if (pos < n && (cur() == '+' || cur() == '-')) ++pos;
      if (pos >= n) return fail_eof(EOF_VALUE);
      if (!is_digit(cur())) return fail_here("invalid number");
      while (pos < n && is_digit(cur())) ++pos;
    }
    const char* b = text.data() + begin;
    const char* e = text.data() + pos;
    if (!is_float) {
      // With at most 18 digits the value is below 10^18, so it also fits a signed 64-bit integer
      // and can be negated. Longer numbers need the range check of from_chars.
      if (digits < 19) {
        if (!neg || mant == 0) {
          num.kind = Node::Kind::Unsigned;  // "-0" is the integer 0
          num.u = mant;
        } else {
          num.kind = Node::Kind::Integer;
          num.i = -static_cast<std::int64_t>(mant);
        }
        return true;
      }
      // An integer too large for 64 bits is not refused but falls through to the double:
      // 18446744073709551615 stays an exact unsigned value, while 18446744073709551616 becomes a
      // float.
      if (!neg) {
        std::uint64_t v = 0;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          num.kind = Node::Kind::Unsigned;
          num.u = v;
          return true;
        }
      } else {
        std::int64_t v = 0;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          num.kind = Node::Kind::Integer;
          num.i = v;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow is zero; overflow is refused.
      bool tiny = false;
      for (const char* q = b; q < e; ++q) {
        if (*q == 'e' || *q == 'E') {
          tiny = q + 1 < e && q[1] == '-';
          break;
        }
      }
      if (!tiny) {
        error = std::make_shared<SyntaxError>(SyntaxError{"number out of range", pos});
        return false;
      }
      // from_chars leaves d untouched when the result is out of range, so the zero is set here
      // together with its sign: -1e-400 gives -0.0.
      d = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || std::isinf(d)) {
      error = std::make_shared<SyntaxError>(SyntaxError{"number out of range", pos});
      return false;
    }
    num.kind = Node::Kind::Float;
    num.f = d;
    return true;
  }

  // pos at the literal's first letter.
  bool literal(const char* word) {
    std::size_t len = std::strlen(word);
    for (std::size_t k = 0; k < len; ++k) {
      if (pos >= text.size()) return fail_eof(EOF_VALUE);
      if (static_cast<unsigned char>(text[pos]) != static_cast<unsigned char>(word[k])) {
        return fail_here("expected ident");
      }
      ++pos;
    }
    return true;
  }
};

// ---------------------------------------------------------------- the grammar

// The elements of the containers being read, innermost last: a container's elements are
// gathered here and moved into it once it is complete, so that each container is allocated once
// at its final size rather than grown element by element. One per thread and kept between
// documents (a reader of many small documents allocates nothing here), trimmed after a large one.
template <class E>
std::vector<E>& scratch() {
  // The vector may move its elements whenever it grows, and nested containers push onto the same
  // one. Callers therefore remember an index into it as their mark, not a pointer or iterator.
  thread_local std::vector<E> stack;
  return stack;
}
// Counted in elements, not bytes.
constexpr std::size_t SCRATCH_KEPT = 4096;

// Brings a stack back to the height it had at `mark`. After a normal read take_from has already
// done so; elements are left above the mark when an exception ended the reading. The storage is
// given up only at mark 0, when no outer reader has elements on the stack.
template <class E>
void trim_scratch(std::vector<E>& stack, std::size_t mark) noexcept {
  if constexpr (std::is_same_v<E, Json>) {
    // Emptied without allocating (see release), also after an allocation failure.
    for (std::size_t k = mark; k < stack.size(); ++k) release(stack[k]);
  }
  stack.resize(mark);  // shrinking never allocates
  if (mark == 0 && stack.capacity() > SCRATCH_KEPT) {
    std::vector<E>().swap(stack);
  }
}

// Moves the elements from `mark` on into `out`, sized once, and drops them from the stack.
template <class E>
void take_from(std::vector<E>& stack, std::size_t mark, std::vector<E>& out) {
  // The one allocation comes before any element is moved. If it throws, the elements are still on
  // the stack and the parser's destructor clears them.
  out.reserve(out.size() + (stack.size() - mark));
  for (std::size_t k = mark; k < stack.size(); ++k) out.push_back(std::move(stack[k]));
  stack.resize(mark);
}

// One recursive-descent parser for both trees. A Build policy says how values are stored; on a
// fault it may keep what was read (the located tree) or drop it (the generic value).
template <class Build>
class Parser {
 public:
  using V = typename Build::Value;
  // Records the present height of the stack instead of assuming it is empty, so the destructor
  // removes only what this parser added.
  explicit Parser(std::string_view t) : items_(scratch<V>()), items_base_(items_.size()) { lx_.text = t; }
  ~Parser() {
    trim_scratch(items_, items_base_);
    if constexpr (Build::gathers_members) trim_scratch(scratch<Member>(), members_base_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Lexer& lexer() { return lx_; }

  // Reads one value at the current position (after leading whitespace).
  bool value(V& n, int depth) {
    // The caller has skipped whitespace, so pos is the value's first byte. `depth` is the number
    // of containers already open around the value.
    Build::start(n, lx_.pos);
    if (lx_.at_end()) {
      lx_.fail_eof(EOF_VALUE);
      return broke(n);
    }
    bool ok = true;
    switch (lx_.cur()) {
      case '"':
        ok = lx_.string(Build::string_slot(n));
        break;
      case '{':
        // Containers record their own end or fault, so they leave without the shared tail below.
        // The outermost container is read at depth 1.
        return object(n, depth + 1);
      case '[':
        return array(n, depth + 1);
      case 't':
        // The kind is set before the word is checked, so a located node for a cut-off "tru" is
        // already a bool when it is marked broken.
        Build::set_bool(n, true);
        ok = lx_.literal("true");
        break;
      case 'f':
        Build::set_bool(n, false);
        ok = lx_.literal("false");
        break;
      case 'n':
        Build::set_null(n);
        ok = lx_.literal("null");
        break;
      default:
        if (lx_.cur() == '-' || is_digit(lx_.cur())) {
          Number num;
          ok = lx_.number(num);
          // Also runs after a refused number. num is then still at its default, and a located node
          // holds an unsigned 0 beside its broken mark.
          Build::set_number(n, num);
        } else {
          lx_.fail_here("expected value");
          ok = false;
        }
    }
    if (!ok) return broke(n);
    Build::finish(n, lx_.pos);
    return true;
  }

 private:
  bool broke(V& n) { return Build::broke(n, lx_.error); }

  // At the end of the text a fault (-1); at the closing bracket the container ends (0); else 1.
  int closed_or_more(V& n, char close) {
    if (lx_.at_end()) {
      // The end of the text inside a container is reported by the kind of container, unlike the
      // end after a comma, where a value is missing.
      lx_.fail_eof(close == ']' ? EOF_LIST : EOF_OBJECT);
      return -1;
    }
    if (lx_.cur() == close) {
      ++lx_.pos;
      // pos is already past the bracket, so the recorded end is one beyond the container's last
      // byte.
      Build::finish(n, lx_.pos);
      return 0;
    }
    return 1;
  }

  // After an element or member: the closing bracket, or a comma and more.
  // Returns 1 to go on, 0 when closed, -1 on a fault.
  int after_item(V& n, char close, const char* expected) {
    lx_.skip_ws();
    if (int step = closed_or_more(n, close); step <= 0) return step;
    if (lx_.cur() != ',') {
      lx_.fail_here(expected);
      return -1;
    }
    ++lx_.pos;
    lx_.skip_ws();
    if (lx_.at_end()) {
      lx_.fail_eof(EOF_VALUE);
      return -1;
    }
    // Tested here because the item reader would otherwise meet the bracket and complain about a
    // missing value or key instead of the comma.
    if (lx_.cur() == close) {
      lx_.fail_here("trailing comma");
      return -1;
    }
    return 1;
  }

  // pos at '[' or '{': refuses too deep a nesting, steps in and finds an empty container.
  // Returns 1 to read items, 0 when empty, -1 on a fault.
  int open(V& n, int depth, char close) {
    // Checked before stepping in, so the fault lies on the bracket that went too deep. This bounds
    // the recursion of the parser, and also that of release on what the parser built.
    if (depth > MAX_DEPTH) {
      lx_.fail_here("recursion limit exceeded");
      return -1;
    }
    ++lx_.pos;
    lx_.skip_ws();
    return closed_or_more(n, close);
  }

  bool array(V& n, int depth) {
    Build::make_array(n);
    // Everything above this mark belongs to this array. In [1,[2,3]] the 1 is pushed, the inner
    // array marks at 1, pushes 2 and 3 and takes them off again, and then is itself pushed as the
    // second element.
    const std::size_t mark = items_.size();
    bool ok = true;
    for (int step = open(n, depth, ']'); step != 0; step = after_item(n, ']', "expected `,` or `]`")) {
      if (step < 0) {
        ok = false;
        break;
      }
      // Read outside the stack: the element's own elements go onto it meanwhile.
      Held item;
      ok = value(item.v, depth);
      items_.push_back(std::move(item.v));  // a broken element too: the located tree keeps it
      if (!ok) break;
    }
    // Runs after a fault as well: the elements read so far end up in the node, and the stack is
    // back at this array's mark before the enclosing array pushes onto it.
    take_from(items_, mark, Build::items(n));
    return ok || broke(n);
  }

  bool object_members(V& n, int depth) {
    Build::make_object(n);
    std::string key;
    for (int step = open(n, depth, '}'); step != 0; step = after_item(n, '}', "expected `,` or `}`")) {
      if (step < 0) return broke(n);
      if (lx_.cur() != '"') {
        lx_.fail_here("key must be a string");
        return broke(n);
      }
      if (!lx_.string(key)) return broke(n);
      // The offset just past the closing quote, kept in the member of a located tree.
      std::size_t key_end = lx_.pos;
      lx_.skip_ws();
      if (lx_.at_end()) {
        lx_.fail_eof(EOF_OBJECT);
        return broke(n);
      }
      if (lx_.cur() != ':') {
        lx_.fail_here("expected `:`");
        return broke(n);
      }
      ++lx_.pos;
      lx_.skip_ws();
      if constexpr (Build::gathers_members) {
        auto& members = scratch<Member>();
        // The member is built outside the stack and pushed only after its value is read. Objects
        // nested in that value have by then pushed and taken off their own members, so this
        // object's members stay together and in order.
        Member m{key, key_end, Node{}};
        const bool ok = value(m.value, depth);
        members.push_back(std::move(m));
        if (!ok) return broke(n);
      } else {
        // The generic object needs no stack: the slot for the key is made first and the value is
        // read directly into it.
        if (!value(Build::add_member(n, key, key_end), depth)) return broke(n);
      }
    }
    return true;
  }

  // Reads an object; the located tree gathers its members on the stack and moves them in at
  // the end, also when reading stopped inside it.
  bool object(V& n, int depth) {
    if constexpr (Build::gathers_members) {
      auto& members = scratch<Member>();
      // Nested objects share this stack, so the mark separates this object's members from those of
      // the objects around it.
      const std::size_t mark = members.size();
      const bool ok = object_members(n, depth);
      take_from(members, mark, n.members);
      return ok;
    } else {
      return object_members(n, depth);
    }
  }

  // An element being read; a generic value left in it by an allocation failure is emptied
  // without allocating (see release).
  struct Held {
    V v;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if constexpr (std::is_same_v<V, Json>) release(v);
    }
  };

  Lexer lx_;
  std::vector<V>& items_;
  // Initialized from items_, so it has to stay declared after it.
  const std::size_t items_base_;
  const std::size_t members_base_ = Build::gathers_members ? scratch<Member>().size() : 0;
};

// The generic value: a fault drops everything; a repeated key keeps its last value.
struct BuildJson {
  using Value = Json;
  static void start(Json&, std::size_t) {}
  static void finish(Json&, std::size_t) {}
  static bool broke(Json&, const std::shared_ptr<SyntaxError>&) { return false; }
  static std::string& string_slot(Json& n) {
    // Makes the value an empty string and hands out the string inside it, so the lexer decodes in
    // place and nothing is copied afterwards.
    n = Json::string_t();
    return n.get_ref<Json::string_t&>();
  }
  static void set_bool(Json& n, bool b) { n = b; }
  static void set_null(Json& n) { n = nullptr; }
  static void set_number(Json& n, const Number& num) {
    if (num.kind == Node::Kind::Unsigned) n = num.u;
    else if (num.kind == Node::Kind::Integer) n = num.i;
    else n = num.f;
  }
  static void make_array(Json& n) { n = Json::array(); }
  static void make_object(Json& n) { n = Json::object(); }
  static constexpr bool gathers_members = false;
  static Json::array_t& items(Json& n) { return n.get_ref<Json::array_t&>(); }
  static Json& add_member(Json& n, const std::string& key, std::size_t) {
    // A repeated key finds the slot of the earlier one, and its old value is dropped:
    // {"a":1,"a":2} reads as a = 2.
    Json& slot = n.get_ref<Json::object_t&>()[key];
    slot = nullptr;
    return slot;
  }
};

// The located tree: offsets kept, members in file order with repeats, and on a fault what was
// read so far, marked broken at every level.
struct BuildNode {
  using Value = Node;
  static void start(Node& n, std::size_t pos) { n.start = pos; }
  static void finish(Node& n, std::size_t pos) { n.end = pos; }
  static bool broke(Node& n, const std::shared_ptr<SyntaxError>& e) {
    // Each enclosing container is marked on the way out with the same shared error, so the root
    // also shows the fault and all of them end at its offset.
    n.broken = e;
    n.end = e->offset;
    return false;
  }
  static std::string& string_slot(Node& n) {
    n.kind = Node::Kind::String;
    return n.str;
  }
  static void set_bool(Node& n, bool b) {
    n.kind = Node::Kind::Bool;
    n.boolean = b;
  }
  static void set_null(Node& n) { n.kind = Node::Kind::Null; }
  static void set_number(Node& n, const Number& num) {
    n.kind = num.kind;
    n.u = num.u;
    n.i = num.i;
    n.f = num.f;
  }
  static void make_array(Node& n) { n.kind = Node::Kind::Array; }
  static void make_object(Node& n) { n.kind = Node::Kind::Object; }
  static constexpr bool gathers_members = true;
  static std::vector<Node>& items(Node& n) { return n.items; }
};

}  // namespace

std::string position_text(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < offset; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

// Works from the innermost values outward and leaves `v` null. The out-of-memory paths rely on it,
// since it frees a tree without asking for new memory.
void release(Json& v) noexcept {
  // Depth is bounded by the reader's nesting limit; each item is emptied before it is removed,
  // so no destructor has anything left to move.
  if (v.is_array()) {
    auto& a = v.get_ref<Json::array_t&>();
    while (!a.empty()) {
      release(a.back());
      a.pop_back();
    }
  } else if (v.is_object()) {
    auto& o = v.get_ref<Json::object_t&>();
    while (!o.empty()) {
      auto it = o.begin();
      release(it->second);
      o.erase(it);
    }
  }
  v = nullptr;
}

// Accepts exactly one value with optional whitespace around it. Syntax faults come back as a
// message with the position, while running out of memory comes back without one.
Result<Json> parse_generic(std::string_view text) {
  Parser<BuildJson> p(text);
  Lexer& lx = p.lexer();
  Json out;
  lx.skip_ws();
  bool ok = false;
  try {
    // When this throws, lx.error may still be null, so the handlers return before the code below
    // that reads it. Elements waiting on the stack are cleared by the parser's destructor.
    ok = p.value(out, 0);
  } catch (const std::bad_alloc&) {
    release(out);
    return fail("out of memory");
  } catch (const std::length_error&) {
    release(out);
    return fail("out of memory");
  }
  if (ok) {
    lx.skip_ws();
    if (!lx.at_end()) ok = lx.fail_here("trailing characters");
  }
  if (!ok) return fail(Error(lx.error->message + position_text(text, lx.error->offset)));
  return out;
}

// Returns a tree for every text. The caller learns of a fault from root.broken, and text after the
// value is not looked at here; trailing_error does that.
Node parse_located(std::string_view text) {
  Parser<BuildNode> p(text);
  Node root;
  p.lexer().skip_ws();
  p.value(root, 0);
  return root;
}

// Expects the root read from this same text. A broken root gives null because it already carries
// its own error. The offset counts the offending byte as taken, as the lexer does: in "1 x" the
// root ends at 1, the x is at 2 and the error's offset is 3.
std::shared_ptr<const SyntaxError> trailing_error(std::string_view text, const Node& root) {
  if (root.broken) return nullptr;
  std::size_t p = root.end;
  while (p < text.size() && is_ws(static_cast<unsigned char>(text[p]))) ++p;
  if (p >= text.size()) return nullptr;
  return std::make_shared<SyntaxError>(SyntaxError{"trailing characters", p + 1});
}

// Copies the whole tree. There is no text behind it, so key offsets are 0 and start and end keep
// their defaults.
Node node_from_json(const Json& v) {
  Node n;
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      n.kind = Node::Kind::Null;
      break;
    case Json::value_t::boolean:
      n.kind = Node::Kind::Bool;
      n.boolean = v.get<bool>();
      break;
    case Json::value_t::number_unsigned:
      n.kind = Node::Kind::Unsigned;
      n.u = v.get<std::uint64_t>();
      break;
    case Json::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      // The reader stores non-negative integers as unsigned, so a signed 5 is given the same kind
      // here and compares alike with one that was read.
      if (i >= 0) {
        n.kind = Node::Kind::Unsigned;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Node::Kind::Integer;
        n.i = i;
      }
      break;
    }
    case Json::value_t::number_float:
      n.kind = Node::Kind::Float;
      n.f = v.get<double>();
      break;
    case Json::value_t::string:
      n.kind = Node::Kind::String;
      n.str = v.get_ref<const std::string&>();
      break;
    case Json::value_t::array:
    case Json::value_t::binary:
      n.kind = Node::Kind::Array;
      if (v.is_array()) {
        n.items.reserve(v.size());
        for (const auto& e : v) n.items.push_back(node_from_json(e));
      }
      break;
    case Json::value_t::object:
      n.kind = Node::Kind::Object;
      n.members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) n.members.push_back(Member{it.key(), 0, node_from_json(it.value())});
      break;
  }
  return n;
}

// Strings, arrays and objects are not copied: the node records only its kind and points at `v`,
// which must outlive it and stay in place. Use expand_level for the content and text_of for a
// string.
Node shallow_node(const Json& v) {
  Node n;
  switch (v.type()) {
    case Json::value_t::string:
      n.kind = Node::Kind::String;
      n.source = &v;
      return n;
    case Json::value_t::array:
      n.kind = Node::Kind::Array;
      n.source = &v;
      return n;
    case Json::value_t::object:
      n.kind = Node::Kind::Object;
      n.source = &v;
      return n;
    case Json::value_t::binary:
      n.kind = Node::Kind::Array;  // never made by the reader; read as an empty list
      return n;
    default:
      return node_from_json(v);  // a scalar without text
  }
}

// Fills in one level: a string's text, or children that are again shallow. Those children point
// into the original value, which must live on after the node passed in is gone. A node without a
// source already holds its content and is returned as a copy.
Node expand_level(const Node& n) {
  if (!n.source) return n;
  Node out;
  out.kind = n.kind;
  const Json& v = *n.source;
  if (v.is_string()) {
    out.str = v.get_ref<const std::string&>();
  } else if (v.is_array()) {
    out.items.reserve(v.size());
    for (const auto& e : v) out.items.push_back(shallow_node(e));
  } else if (v.is_object()) {
    out.members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) out.members.push_back(Member{it.key(), 0, shallow_node(it.value())});
  }
  return out;
}

// The view borrows from the node or from the value it points at, so it must not outlive either. It
// works on a shallow string without expanding it.
std::string_view text_of(const Node& n) {
  if (n.source && n.source->is_string()) return n.source->get_ref<const std::string&>();
  return n.str;
}

Json node_to_json(const Node& n) {
  // A shallow node has no items or members of its own, so the value it points at is copied whole.
  if (n.source) return *n.source;
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.boolean;
    case Node::Kind::Unsigned: return n.u;
    case Node::Kind::Integer: return n.i;
    case Node::Kind::Float: return n.f;
    case Node::Kind::String: return n.str;
    case Node::Kind::Array: {
      Json a = Json::array();
      for (const auto& e : n.items) a.push_back(node_to_json(e));
      return a;
    }
    case Node::Kind::Object: {
      Json o = Json::object();
      auto& obj = o.get_ref<Json::object_t&>();
      // Of repeated keys the last one wins, the same result that parse_generic gives for the text.
      for (const auto& m : n.members) obj.insert_or_assign(m.key, node_to_json(m.value));
      return o;
    }
  }
  return nullptr;
}

namespace {

// Shortest round-trip digits, in the form the hub's own JSON writer uses: plain decimal for
// moderate exponents ("0.0001", "1000000000000000.0"), else "1e16", "1.5e-7".
void write_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no text for these
    return;
  }
  if (v == 0) {
    // Zero has no leading digit to place, so it is written directly; signbit keeps the minus that
    // a comparison with 0 cannot see.
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Taking the digits of the absolute value keeps the sign out of the text that is cut up below.
  // For 123.45 it is "1.2345e+02", which gives digits "12345", exp 2, n 5 and kk 3.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto epos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, epos)) {
    if (ch != '.') digits.push_back(ch);
  }
  // The copy into a string supplies the terminating zero that atoi needs, since buf has none.
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  const int kk = exp + 1;  // digits before the decimal point
  if (v < 0) out.push_back('-');
  // No digits lie behind the point. Zeros fill up to the units, and ".0" makes the reader see a
  // float again, not an integer: 1e15 has kk 16 and becomes 1000000000000000.0, while 1e16 has kk
  // 17 and goes to the exponent form.
  if (kk - n >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls within the digits: with kk 3, "12345" is split into "123" and "45".
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk), std::string::npos);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // -kk zeros stand between the point and the first digit. 0.0001 has kk -3 and gets three; the
    // limit is 0.00001 with kk -4, and 0.000001 is written as 1e-6.
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    // kk - 1 is the original exponent, written without padding: 1.5e-07 becomes 1.5e-7.
    out += std::to_string(kk - 1);
  }
}

void write_string(std::string& out, std::string_view raw) {
  static const char* HEX = "0123456789abcdef";
  // Texts that are not valid UTF-8 (they can only come from outside JSON, e.g. a child's output)
  // are written with U+FFFD in place of the bad bytes rather than failing.
  std::string fixed;
  if (!is_valid_utf8(raw)) {
    fixed = lossy_utf8(raw);
    // From here `raw` views `fixed`, which is declared outside the block so that it lives until
    // the last append.
    raw = fixed;
  }
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    unsigned char ch = static_cast<unsigned char>(raw[k]);
    const char* esc = nullptr;
    switch (ch) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      default:
        // This continues the for loop, leaving the character in the pending run. Non-ASCII bytes
        // therefore go out as they are and are not escaped.
        if (ch >= 0x20) continue;
    }
    // Flushes the plain characters before the escaped one, then starts the next run behind it.
    out.append(raw, run, k - run);
    run = k + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out.push_back(HEX[ch >> 4]);
      out.push_back(HEX[ch & 0xF]);
    }
  }
  out.append(raw, run, std::string::npos);
  out.push_back('"');
}

// An indent of 0 means compact: no line breaks and no space after the colon. Members are written
// in the order in which J iterates them, which is why the ordered type shares this code.
template <class J>
void write_value(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      out += "null";
      return;
    case J::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case J::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case J::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case J::value_t::number_float:
      write_double(out, v.template get<double>());
      return;
    case J::value_t::string:
      write_string(out, v.template get_ref<const std::string&>());
      return;
    case J::value_t::binary:
      // Agrees with node_from_json, which turns a binary value into an empty list.
      out += "[]";
      return;
    case J::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        write_value(out, e, indent, depth + 1);
      }
      // The closing bracket goes back to the indentation of the line that opened it. Empty
      // containers returned earlier, so they stay on one line.
      if (indent) newline(depth);
      out.push_back(']');
      return;
    }
    case J::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        write_string(out, it.key());
        out += indent ? ": " : ":";
        write_value(out, it.value(), indent, depth + 1);
      }
      if (indent) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

template <class J>
std::string render(const J& v, int indent) {
  std::string out;
  write_value(out, v, indent, 0);
  return out;
}

}  // namespace

// Counts nested containers the way the parser does: a scalar is 0, an empty array 1, [[1]] 2. A
// value from parse_generic therefore never exceeds MAX_DEPTH.
int json_depth(const Json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& member : value) deepest = std::max(deepest, json_depth(member));
  return deepest + 1;
}

std::optional<std::uint64_t> as_non_negative_integer(const Json& v) {
  // Unsigned is tested first so that values above the signed 64-bit maximum are not read as
  // signed. Floats give no result, not even 3.0.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::string to_compact(const Json& v) { return render(v, 0); }
std::string to_pretty(const Json& v) { return render(v, 2); }
std::string to_compact(const OrderedJson& v) { return render(v, 0); }
std::string to_pretty(const OrderedJson& v) { return render(v, 2); }

}  // namespace tarvek::json
