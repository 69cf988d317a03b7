#include "platform/fs.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "common/text.hpp"
#include "platform/console.hpp"
#include "platform/fs_internal.hpp"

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

// The fault that tests can place on the next folder flush.
struct FlushFault {
  std::mutex mu;
  std::atomic<bool> armed{false};
  int err = 0;
  std::filesystem::path folder;
};

FlushFault& flush_fault() {
  static FlushFault f;
  return f;
}

// The error the fault gives this flush of `dir`, or 0; a fault that strikes is used up.
int take_flush_fault(const std::filesystem::path& dir) {
  FlushFault& f = flush_fault();
  if (!f.armed.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(f.mu);
  if (f.err == 0 || (!f.folder.empty() && f.folder != dir)) return 0;
  const int err = f.err;
  f.err = 0;
  f.folder.clear();
  f.armed.store(false, std::memory_order_release);
  return err;
}

// The system's error code of flushing the folder's entries, or 0.
int sync_dir_error(const std::filesystem::path& dir) {
  if (int err = take_flush_fault(dir)) return err;
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

void fail_next_folder_flush(int err, const std::filesystem::path& folder) {
  FlushFault& f = flush_fault();
  std::lock_guard lock(f.mu);
  f.err = err;
  f.folder = err ? folder : std::filesystem::path();
  f.armed.store(err != 0, std::memory_order_release);
}

Result<void> sync_file(const std::filesystem::path& path) { return sync_path(path.c_str(), O_WRONLY); }

void sync_dir_after_change(const std::filesystem::path& dir) {
  const int err = sync_dir_error(dir);
  // Some file systems (and FUSE mounts) have no flush for a folder; their renames are as durable
  // as they can be.
  if (err == 0 || err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP) return;
  const std::filesystem::path shown = dir.empty() ? std::filesystem::path(".") : dir;
  write_stderr("folder flush failed: " + quoted_input(path_text(shown)) + ": " + os_error_text(err) + "\n");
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
