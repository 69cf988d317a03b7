// Reading a JSON file whole, and replacing a file whole with pretty JSON.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "common/text.hpp"

namespace tarvek {

// The whole file's bytes; failure is the system's I/O error (no context).
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Reads the file and parses it as exactly one JSON document of type T (a record, or json::Json
// for the generic value). Contexts: "read {path}" for I/O, "parse {path}" for the JSON.
template <class T>
Result<T> read_json_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail(std::move(bytes.error()).context("read " + path_text(path)));
  auto v = json::from_text<T>(*bytes);
  if (!v) return fail(std::move(v.error()).context("parse " + path_text(path)));
  return v;
}

// The temporary file of an atomic write: the last extension replaced by "tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Creates the parent folders, writes two-space pretty JSON to the temporary file, flushes it to
// disk, renames it over the target and flushes the folder, so that a write reported done
// survives a power cut.
Result<void> write_json_atomic(const std::filesystem::path& target, const json::Json& value);
Result<void> write_json_atomic(const std::filesystem::path& target, const json::OrderedJson& value);
// Writes pre-rendered bytes the same way.
Result<void> write_bytes_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tarvek
