// An open file: for the append-only logs (reading and appending, every write landing at the end;
// read-only beside a writer; created fresh), and for documents read whole (configuration,
// identity and state files, keys). Other holders may keep reading, writing and deleting the file
// meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <string>

#include "common/error.hpp"
#include "common/secret.hpp"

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
  // Reading only, for a file that is read whole as a document. The open never waits (a FIFO
  // without a writer would block it for good) and anything but a regular file is refused with
  // "not a regular file": a FIFO, a device such as /dev/zero, a folder.
  static Result<FileHandle> open_document(const std::filesystem::path& path);

  bool is_open() const { return fd_ >= 0; }
  void close();
  // Closes the file and reports what the system says of it (a write may fail only here).
  Result<void> close_checked();

  // Moves the read position. (Writes of an append handle still land at the end.)
  Result<void> seek(std::uint64_t offset);
  // Up to n bytes from the read position; 0 at the end of the file. Interruptions are retried.
  Result<std::size_t> read(char* buf, std::size_t n);
  // One write call: the number of bytes the system accepted (possibly fewer than n, possibly 0).
  // An interrupted call is retried.
  Result<std::size_t> write_some(const char* buf, std::size_t n);
  // Everything from the read position to the end, in memory sized once by the file's size.
  // Running out of memory is the error "out of memory", never an exception.
  Result<std::string> read_to_end();
  // At most `limit` bytes from the read position to the end, in memory that is wiped when it is
  // freed (no copy is left behind while it grows). `too_large` tells whether more than `limit`
  // bytes were there; then only limit + 1 bytes were read.
  Result<SecretBytes> read_secret(std::size_t limit, bool& too_large);
  // All n bytes, in as many write calls as it takes; a call that takes nothing fails with
  // "failed to write whole buffer".
  Result<void> write_all(const char* buf, std::size_t n);
  // Gives the open file exactly `mode` (no umask) and, when given, that owner.
  Result<void> set_mode(unsigned mode, std::optional<std::pair<unsigned, unsigned>> owner = std::nullopt);
  // The file's current size as the file system reports it.
  Result<std::uint64_t> size() const;
  // Flushes the file's data, and what is needed to read it back, to the disk.
  Result<void> sync();
  // The same, with every attribute of the file (its mode and owner too).
  Result<void> sync_all();

 private:
  explicit FileHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes a new file for `target` through `fill`: the temporary file `tmp` beside it is created,
// filled, given `mode` (and `owner`: uid, gid), flushed, renamed over the target, and the folder
// is flushed. An interrupted write never stands under the target's name, and the temporary is
// removed when anything before the rename fails. The system's errors come under
// "write {target}"; those of `fill` as they are. Once the rename is done the write is done: the
// folder flush follows the rule of `sync_dir_after_change`.
Result<void> write_file_replacing(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                  unsigned mode, std::optional<std::pair<unsigned, unsigned>> owner,
                                  const std::function<Result<void>(FileHandle&)>& fill);

}  // namespace tarvek::platform
