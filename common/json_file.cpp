/*
 * Moves whole files between memory and disk with POSIX calls, handing back a failed call's system
 * error as a Result. Both JSON writers render their value to text first and then share
 * write_bytes_atomic, where each step runs only if the one before it succeeded.
 */
#include "common/json_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/fs.hpp"

namespace tarvek {

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(platform::os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read error is saved first.
      int err = errno;
      ::close(fd);
      return fail(platform::os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::filesystem::path p = target;
  // "state/config.json" gives "state/config.tmp": staying in the same folder keeps the later
  // rename within one directory.
  p.replace_extension("tmp");
  return p;
}

namespace {

Result<void> write_all(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(platform::os_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(platform::os_error(err));
    }
    // write may take fewer bytes than asked, so the loop goes on from the first unwritten byte.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so its result counts too.
  if (::close(fd) != 0) return fail(platform::os_error(errno));
  return {};
}

}  // namespace

Result<void> write_bytes_atomic(const std::filesystem::path& target, std::string_view bytes) {
  // Refuses "", "/" and "dir/", none of which names a file to replace.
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
  // The contents must reach the disk before the rename, or a power cut could leave the target's
  // name on incomplete data.
  TRY_VOID(platform::sync_file(tmp));
  TRY_VOID(platform::replace_file(tmp, target));
  TRY_VOID(platform::sync_dir(parent));
  return {};
}

Result<void> write_json_atomic(const std::filesystem::path& target, const json::Json& value) {
  return write_bytes_atomic(target, json::to_pretty(value));
}

Result<void> write_json_atomic(const std::filesystem::path& target, const json::OrderedJson& value) {
  return write_bytes_atomic(target, json::to_pretty(value));
}

}  // namespace tarvek
