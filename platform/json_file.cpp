#include "platform/json_file.hpp"

#include <cerrno>

#include "platform/file_handle.hpp"
#include "platform/fs.hpp"

namespace tarvek {

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  TRY(platform::FileHandle file, platform::FileHandle::open_document(path));
  return file.read_to_end();
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::filesystem::path p = target;
  // "state.json" gives "state.tmp" in the same folder, which lets the rename stay within one file
  // system.
  p.replace_extension("tmp");
  return p;
}

namespace {

Result<void> write_all(const std::filesystem::path& path, std::string_view bytes) {
  TRY(platform::FileHandle file, platform::FileHandle::create_truncate(path));
  std::size_t done = 0;
  while (done < bytes.size()) {
    TRY(std::size_t n, file.write_some(bytes.data() + done, bytes.size() - done));
    if (n == 0) return fail(platform::os_error(EIO));
    done += n;
  }
  // A delayed write error may show only at close, so it is reported before the file can replace
  // the target.
  return file.close_checked();
}

}  // namespace

Result<void> write_bytes_atomic(const std::filesystem::path& target, std::string_view bytes) {
  if (target.empty() || (target.has_root_path() && target.relative_path().empty()) || !target.has_filename()) {
    return fail("destination has no parent directory");
  }
  std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(platform::os_error(ec.value()));
  }
  std::filesystem::path tmp = temp_path_for(target);
  TRY_VOID(write_all(tmp, bytes));
  TRY_VOID(platform::sync_file(tmp));
  TRY_VOID(platform::replace_file(tmp, target));
  platform::sync_dir_after_change(parent);
  return {};
}

Result<void> write_json_atomic(const std::filesystem::path& target, const json::Json& value) {
  return write_bytes_atomic(target, json::to_pretty(value));
}

Result<void> write_json_atomic(const std::filesystem::path& target, const json::OrderedJson& value) {
  return write_bytes_atomic(target, json::to_pretty(value));
}

}  // namespace tarvek
