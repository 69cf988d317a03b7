#include "platform/file_handle.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.hpp"
#include "platform/fs.hpp"

namespace tarvek::platform {

FileHandle::~FileHandle() { close(); }

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  // Without this test, moving a handle onto itself would close its descriptor and then lose it.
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
  int fd = fd_;
  // Cleared before the close, so the destructor cannot close the same number again after another
  // open has reused it.
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error: never retry it.
  if (::close(fd) != 0 && errno != EINTR) return fail(os_error(errno));
  return {};
}

Result<FileHandle> FileHandle::open_append(const std::filesystem::path& path) {
  int fd;
  do {
    // With `O_APPEND` the kernel moves to the end as part of each write, so an earlier seek cannot
    // make a write land on old data. `O_CLOEXEC` keeps the descriptor from programs started by
    // exec.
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

Result<FileHandle> FileHandle::open_document(const std::filesystem::path& path) {
  int fd;
  do {
    // `O_NOCTTY` keeps a terminal named by the path from becoming the process's controlling
    // terminal before the type check refuses it.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error(errno));
  // Owned from here on, so each failed check below closes the descriptor on return.
  FileHandle h(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  // Checked on the open descriptor, not the path, so the file tested is the very one that will be
  // read.
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // Reads of a regular file never wait anyway; clearing the flag keeps them ordinary.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error(errno));
  return h;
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

Result<std::string> FileHandle::read_to_end() {
  if (fd_ < 0) return fail(os_error(EBADF));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(os_error(errno));
  try {
    std::string out;
    // One allocation for a file that does not grow meanwhile (the extra byte finds the end).
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char buf[65536];
    for (;;) {
      // Spare room left in the string. For a 100-byte file with a capacity of 101, the first read
      // can take 100 bytes, and the second has one byte of room and finds the end.
      std::size_t room = out.capacity() - out.size();
      if (room == 0) {
        // The string is full, so the stack buffer tests for more data first; the string grows only
        // when there is some.
        TRY(std::size_t n, read(buf, sizeof buf));
        if (n == 0) break;
        out.append(buf, n);
        continue;
      }
      // Straight into the string: no second copy of a large file.
      std::size_t have = out.size();
      out.resize(out.capacity());
      auto n = read(out.data() + have, room);
      if (!n) return fail(std::move(n.error()));
      // Cuts off the filler that the resize to full capacity added, leaving just the bytes read so
      // far.
      out.resize(have + *n);
      if (*n == 0) break;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::length_error&) {
    return fail("out of memory");
  }
}

Result<SecretBytes> FileHandle::read_secret(std::size_t limit, bool& too_large) {
  too_large = false;
  if (fd_ < 0) return fail(os_error(EBADF));
  // One byte beyond the limit is enough to tell "exactly at the limit" from "too large"; the
  // largest possible limit is kept as it is, since adding one would wrap to 0.
  const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  struct stat st {};
  std::size_t guess = 4096;
  // The size is only a hint here: when it is unknown or 0, reading starts with 4096 bytes and
  // grows as needed.
  if (::fstat(fd_, &st) == 0 && st.st_size > 0) guess = static_cast<std::size_t>(st.st_size) + 1;
  try {
    SecretBytes buf;
    buf.resize(std::min(guess, cap));
    std::size_t have = 0;
    for (;;) {
      if (have == buf.size()) {
        if (have >= cap) break;
        // Grow by copying into a fresh buffer; the old one is wiped when it is replaced.
        SecretBytes bigger;
        // Doubles up to the cap. With a limit of 10000 and no size hint, the buffers are 4096,
        // 8192 and 10001 bytes.
        bigger.resize(std::min(cap, have * 2));
        std::memcpy(bigger.data(), buf.data(), have);
        buf = std::move(bigger);
      }
      TRY(std::size_t n, read(reinterpret_cast<char*>(buf.data()) + have, buf.size() - have));
      if (n == 0) break;
      have += n;
    }
    too_large = have > limit;
    buf.resize(have);  // shrinking keeps the allocation; the bytes past `have` were never written
    return buf;
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::length_error&) {
    return fail("out of memory");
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
    // Taking nothing counts as failure, since the loop would otherwise repeat the same call
    // without progress.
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

Result<void> FileHandle::sync_all() {
  if (fd_ < 0) return fail(os_error(EBADF));
  for (;;) {
    if (::fsync(fd_) == 0) return {};
    if (errno != EINTR) return fail(os_error(errno));
  }
}

Result<void> FileHandle::sync() {
  if (fd_ < 0) return fail(os_error(EBADF));
  for (;;) {
    if (::fdatasync(fd_) == 0) return {};
    if (errno != EINTR) return fail(os_error(errno));
  }
}

Result<void> FileHandle::set_mode(unsigned mode, std::optional<std::pair<unsigned, unsigned>> owner) {
  // The owner goes first because a change of owner can clear the set-user-ID and set-group-ID
  // bits; the mode set afterwards then stands.
  if (owner && ::fchown(fd_, static_cast<uid_t>(owner->first), static_cast<gid_t>(owner->second)) != 0) {
    return fail(os_error(errno));
  }
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return fail(os_error(errno));
  return {};
}

Result<void> write_file_replacing(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                  unsigned mode, std::optional<std::pair<unsigned, unsigned>> owner,
                                  const std::function<Result<void>(FileHandle&)>& fill) {
  auto give_up = [&](Error e) -> Result<void> {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return fail(std::move(e));
  };
  auto context = [&](Error e) { return std::move(e).context("write " + path_text(target)); };
  auto file = FileHandle::create_truncate(tmp, 0600);
  if (!file) return fail(context(std::move(file.error())));
  if (auto r = fill(*file); !r) return give_up(std::move(r.error()));
  if (auto r = file->set_mode(mode, owner); !r) return give_up(context(std::move(r.error())));
  if (auto r = file->sync_all(); !r) return give_up(context(std::move(r.error())));
  if (auto r = file->close_checked(); !r) return give_up(context(std::move(r.error())));
  if (auto r = replace_file(tmp, target); !r) return give_up(context(std::move(r.error())));
  std::filesystem::path parent = target.parent_path();
  sync_dir_after_change(parent.empty() ? std::filesystem::path(".") : parent);
  return {};
}

}  // namespace tarvek::platform
