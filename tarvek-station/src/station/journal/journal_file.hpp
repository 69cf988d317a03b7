// One append-only journal file: its clean/torn state, the append protocol shared by the event
// log and the command ledger, and the line reader used to scan both.
//
// A write that fails part-way can leave half a line at the end of the file. The file is then
// "torn": before the next line the marker is written, so the half line and the marker form one
// line that no reader accepts, and the next line starts fresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/file_handle.hpp"

namespace tarvek::station {

// Record separator, "TARVEK-TORN", LF.
inline constexpr std::string_view TORN_MARKER{"\x1e" "TARVEK-TORN" "\n", 13};

struct JournalFile {
  enum class State { Clean, Torn };
  // Clean: the file ends at a line boundary and `length` is right. Torn: the last write failed
  // or was partial; the file may end inside a line and `length` is not trusted.
  State state = State::Clean;
  std::uint64_t length = 0;  // where the next line lands
  platform::FileHandle handle;  // reading and appending
};

// Appends one whole line (its LF included) by the append protocol: marks the file torn, writes
// the marker first when it was torn (and then takes the length from the file system), writes the
// line and marks the file clean. On failure the file stays torn and its length unchanged.
Result<void> append_line(JournalFile& file, std::string_view line);

// Writes all of bytes; a write that takes nothing fails with "failed to write whole buffer".
Result<void> write_whole(platform::FileHandle& handle, std::string_view bytes);

// True when a line (without its LF) is closed by the marker, i.e. the line plus its LF ends in
// TORN_MARKER.
bool ends_in_torn_marker(std::string_view line);

// Reads a file line by line through an 8 KiB buffer from the handle's current position.
class LineReader {
 public:
  explicit LineReader(platform::FileHandle& handle) : handle_(handle) {}

  // The next line without its LF into `line`; `has_lf` tells whether an LF ended it. False at
  // the end of the file (nothing left). A read failure is the system's error.
  Result<bool> next(std::string& line, bool& has_lf);
  // Bytes handed out so far, LFs included.
  std::uint64_t consumed() const { return consumed_; }

 private:
  platform::FileHandle& handle_;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::uint64_t consumed_ = 0;
};

}  // namespace tarvek::station
