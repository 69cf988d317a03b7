// Reading records the way the loader does: the text becomes a generic value first, and the
// record is read from that (keys ascending, no positions).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"

namespace tarvek::test {

template <class T>
Result<T> read_value(std::string_view text) {
  auto v = json::parse_generic(text);
  if (!v) return fail("fixture is not JSON: " + error_chain_text(v.error()));
  return json::from_value<T>(*v);
}

// "ok" for a record that reads, else its error.
template <class T>
std::string text_outcome(std::string_view text) {
  auto r = read_value<T>(text);
  return r ? std::string("ok") : error_chain_text(r.error());
}

template <class T>
std::string outcome(const json::Json& v) {
  auto r = json::from_value<T>(v);
  return r ? std::string("ok") : error_chain_text(r.error());
}

// One change to a fixture: the value at a JSON pointer replaced by a JSON text, or the member
// removed when the text is null.
struct Edit {
  const char* pointer;
  const char* value;
};

inline json::Json edited(const json::Json& base, const std::vector<Edit>& edits) {
  json::Json v = base;
  for (const auto& e : edits) {
    json::Json::json_pointer p(e.pointer);
    if (e.value) {
      v[p] = json::Json::parse(e.value);
    } else {
      v[p.parent_pointer()].erase(p.back());
    }
  }
  return v;
}

struct EditCase {
  std::vector<Edit> edits;
  std::string expected;  // "ok" or the error
};

template <class T>
void check_edits(const json::Json& base, const std::vector<EditCase>& cases) {
  for (const auto& c : cases) {
    json::Json v = edited(base, c.edits);
    EXPECT_EQ(outcome<T>(v), c.expected) << json::to_compact(v);
  }
}

struct TextCase {
  const char* text;
  std::string expected;  // "ok" or the error
};

template <class T>
void check_texts(const std::vector<TextCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(text_outcome<T>(c.text), c.expected) << c.text;
}

}  // namespace tarvek::test
