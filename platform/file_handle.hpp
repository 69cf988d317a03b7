// An open file for the append-only logs: opened for reading and appending (every write lands at
// the end), or read-only beside a writer, or created fresh. Other holders may keep reading,
// writing and deleting the file meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/error.hpp"

namespace tarvek::platform {

class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Reading and appending; the file is created when missing.
  static Result<FileHandle> open_append(const std::filesystem::path& path);
  // Reading only; the file must exist.
  static Result<FileHandle> open_read(const std::filesystem::path& path);
  // Writing from the start; created when missing (with `mode`, less the umask), emptied when it
  // exists.
  static Result<FileHandle> create_truncate(const std::filesystem::path& path, unsigned mode = 0644);

  bool is_open() const { return fd_ >= 0; }
  void close();
  // Closes and reports what the system said (the handle is closed either way).
  Result<void> close_checked();

  // Moves the read position. (Writes of an append handle still land at the end.)
  Result<void> seek(std::uint64_t offset);
  // Up to n bytes from the read position; 0 at the end of the file. Interruptions are retried.
  Result<std::size_t> read(char* buf, std::size_t n);
  // One write call: the number of bytes the system accepted (possibly fewer than n, possibly 0).
  // An interrupted call is retried.
  Result<std::size_t> write_some(const char* buf, std::size_t n);
  // All n bytes, in as many write calls as it takes; a call that takes nothing fails with
  // "failed to write whole buffer".
  Result<void> write_all(const char* buf, std::size_t n);
  // The file's current size as the file system reports it.
  Result<std::uint64_t> size() const;
  // Flushes the file's data, and what is needed to read it back, to the disk.
  Result<void> sync();

 private:
  explicit FileHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tarvek::platform
