/*
 * Turns errno values into the program's errors and wraps the system calls for flushing, renaming
 * and measuring free space. Flushing a file or a folder shares one helper that opens the path just
 * for that purpose.
 */
#include "platform/fs.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tarvek::platform {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Error os_error(int err) { return Error(os_error_text(err)); }

namespace {

// Opens the path with `flags`, flushes it to the disk and closes it.
Result<void> sync_path(const char* path, int flags) {
  int fd = ::open(path, flags | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  if (::fsync(fd) != 0) {
    // Saved first, because the close may overwrite `errno`.
    int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  ::close(fd);
  return {};
}

}  // namespace

Result<void> sync_file(const std::filesystem::path& path) { return sync_path(path.c_str(), O_WRONLY); }

Result<void> sync_dir(const std::filesystem::path& dir) {
  // A bare file name such as "a.json" has an empty parent path, which here means the current
  // folder.
  return sync_path(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Works only within one file system, so the new file must be written on the target's own.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error(errno));
  return {};
}

Result<unsigned long long> free_disk_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail(os_error(errno));
  // `f_bavail` counts blocks open to unprivileged users, in units of `f_frsize`: 1000 blocks of
  // 4096 bytes give 4096000.
  return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
}

}  // namespace tarvek::platform
