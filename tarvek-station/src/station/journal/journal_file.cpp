/*
 * Appends whole lines to a journal file and reads them back one at a time. append_line takes the
 * file through Torn and back to Clean, so an early return at a failing step leaves it Torn for the
 * next call to close with the marker. LineReader::next puts a line together across buffer refills.
 */
#include "tarvek-station/src/station/journal/journal_file.hpp"

#include <cstring>

namespace tarvek::station {

Result<void> write_whole(platform::FileHandle& handle, std::string_view bytes) {
  return handle.write_all(bytes.data(), bytes.size());
}

Result<void> append_line(JournalFile& file, std::string_view line) {
  const bool was_torn = file.state == JournalFile::State::Torn;
  // Set before the first write, because TRY_VOID returns at once on failure and the state must
  // then already say Torn.
  file.state = JournalFile::State::Torn;
  std::uint64_t length = file.length;
  if (was_torn) {
    TRY_VOID(write_whole(file.handle, TORN_MARKER));
    TRY(length, file.handle.size());
  }
  TRY_VOID(write_whole(file.handle, line));
  file.length = length + line.size();
  file.state = JournalFile::State::Clean;
  return {};
}

bool ends_in_torn_marker(std::string_view line) {
  const std::string_view body = TORN_MARKER.substr(0, TORN_MARKER.size() - 1);
  return line.size() >= body.size() && line.substr(line.size() - body.size()) == body;
}

Result<bool> LineReader::next(std::string& line, bool& has_lf) {
  line.clear();
  has_lf = false;
  bool any = false;
  for (;;) {
    if (pos_ == end_) {
      // `any` tells an unterminated last line (true, with has_lf false) from a plain end of file.
      if (eof_) return any;
      TRY(std::size_t n, handle_.read(buf_, sizeof buf_));
      if (n == 0) {
        eof_ = true;
        return any;
      }
      pos_ = 0;
      end_ = n;
    }
    any = true;
    const char* start = buf_ + pos_;
    const void* lf = std::memchr(start, '\n', end_ - pos_);
    if (lf) {
      std::size_t len = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
      line.append(start, len);
      pos_ += len + 1;
      consumed_ += len + 1;
      has_lf = true;
      return true;
    }
    line.append(start, end_ - pos_);
    consumed_ += end_ - pos_;
    pos_ = end_;
  }
}

}  // namespace tarvek::station
