#include "platform/file_handle.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.hpp"

namespace tarvek::platform {

FileHandle::~FileHandle() { close(); }

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> FileHandle::close_checked() {
  if (fd_ < 0) return fail(os_error(EBADF));
  const int fd = fd_;
  fd_ = -1;
  // Linux closes the descriptor even when close reports an error: never retry it.
  if (::close(fd) != 0) return fail(os_error(errno));
  return {};
}

Result<FileHandle> FileHandle::open_append(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error(errno));
  return FileHandle(fd);
}

Result<FileHandle> FileHandle::open_read(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error(errno));
  return FileHandle(fd);
}

Result<FileHandle> FileHandle::create_truncate(const std::filesystem::path& path, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error(errno));
  return FileHandle(fd);
}

Result<void> FileHandle::seek(std::uint64_t offset) {
  if (fd_ < 0) return fail(os_error(EBADF));
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(os_error(errno));
  return {};
}

Result<std::size_t> FileHandle::read(char* buf, std::size_t n) {
  if (fd_ < 0) return fail(os_error(EBADF));
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(os_error(errno));
  }
}

Result<std::size_t> FileHandle::write_some(const char* buf, std::size_t n) {
  if (fd_ < 0) return fail(os_error(EBADF));
  for (;;) {
    ssize_t put = ::write(fd_, buf, n);
    if (put >= 0) return static_cast<std::size_t>(put);
    if (errno != EINTR) return fail(os_error(errno));
  }
}

Result<void> FileHandle::write_all(const char* buf, std::size_t n) {
  while (n > 0) {
    TRY(std::size_t put, write_some(buf, n));
    if (put == 0) return fail("failed to write whole buffer");
    buf += put;
    n -= put;
  }
  return {};
}

Result<std::uint64_t> FileHandle::size() const {
  if (fd_ < 0) return fail(os_error(EBADF));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> FileHandle::sync() {
  if (fd_ < 0) return fail(os_error(EBADF));
  for (;;) {
    if (::fdatasync(fd_) == 0) return {};
    if (errno != EINTR) return fail(os_error(errno));
  }
}

}  // namespace tarvek::platform
