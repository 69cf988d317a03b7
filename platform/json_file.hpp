// Reading a JSON file whole, and replacing a file whole with pretty JSON.
#pragma once

#include <filesystem>
#include <new>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "common/text.hpp"

namespace tarvek {

// The whole file's bytes; failure is the system's I/O error (no context). Only a regular file
// is read ("not a regular file" otherwise, found without waiting on a FIFO); its size is not
// limited, and running out of memory is the error "out of memory".
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Parses text as exactly one JSON document of type T; running out of memory is the error
// "out of memory", never an exception.
template <class T>
Result<T> parse_json_document(std::string_view text) {
  try {
    return json::from_text<T>(text);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::length_error&) {
    return fail("out of memory");
  }
}

// Reads the file and parses it as exactly one JSON document of type T (a record, or json::Json
// for the generic value). Contexts: "read {path}" for I/O, "parse {path}" for the JSON.
template <class T>
Result<T> read_json_file(const std::filesystem::path& path) {
  Result<T> v = fail("");
  {
    auto bytes = read_file_bytes(path);
    if (!bytes) return fail(std::move(bytes.error()).context("read " + quoted_input(path_text(path))));
    v = parse_json_document<T>(*bytes);
  }  // the bytes are freed before the caller goes on with the value
  if (!v) return fail(std::move(v.error()).context("parse " + quoted_input(path_text(path))));
  return v;
}

// The temporary file of an atomic write: the last extension replaced by "tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Creates the parent folders, writes two-space pretty JSON to the temporary file, flushes it to
// disk, renames it over the target and flushes the folder, so that a write reported done
// survives a power cut. Once the rename is done the write is done: the folder flush follows the
// rule of `platform::sync_dir_after_change`.
Result<void> write_json_atomic(const std::filesystem::path& target, const json::Json& value);
Result<void> write_json_atomic(const std::filesystem::path& target, const json::OrderedJson& value);
// Writes pre-rendered bytes the same way.
Result<void> write_bytes_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tarvek
