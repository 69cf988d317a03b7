// Splitting a child's output stream into lines, with a bound on what one line may hold.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace tarvek::worker {

// Bytes in, lines out. A line ends at LF; a CR just before the LF is removed; bytes after the
// last LF form one more line at the end of the stream. A line longer than the limit is either
// dropped whole or cut to the limit; either way the next line starts after the next LF, and no
// more than about the limit is ever held.
class LineSplitter {
 public:
  enum class Overlong { Drop, Cut };

  LineSplitter(std::size_t limit, Overlong overlong) : limit_(limit), overlong_(overlong) {}

  // Calls on_line(std::string_view) for every line completed by `bytes`. The view is valid
  // only during the call.
  template <class F>
  void feed(std::string_view bytes, F&& on_line) {
    while (!bytes.empty()) {
      const void* found = std::memchr(bytes.data(), '\n', bytes.size());
      std::size_t take = found ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) : bytes.size();
      if (skipping_) {
        if (!found) return;
        skipping_ = false;
        bytes.remove_prefix(take + 1);
        continue;
      }
      // One spare byte: a CR that turns out to stand before the LF does not count.
      if (buf_.size() + take > limit_ + 1) {
        if (overlong_ == Overlong::Cut) {
          buf_.append(bytes.data(), std::min(take, limit_ + 1 - buf_.size()));
          on_line(std::string_view(buf_).substr(0, limit_));
        }
        buf_.clear();
        skipping_ = !found;
        bytes.remove_prefix(found ? take + 1 : take);
        continue;
      }
      if (!found) {
        buf_.append(bytes.data(), take);
        return;
      }
      std::string_view line;
      if (buf_.empty()) {
        line = bytes.substr(0, take);
      } else {
        buf_.append(bytes.data(), take);
        line = buf_;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() <= limit_) on_line(line);
      else if (overlong_ == Overlong::Cut) on_line(line.substr(0, limit_));
      buf_.clear();
      bytes.remove_prefix(take + 1);
    }
  }

  // The end of the stream: the bytes after the last LF, if any, are the last line.
  template <class F>
  void finish(F&& on_line) {
    if (!skipping_ && !buf_.empty()) {
      std::string_view line = buf_;
      if (line.size() <= limit_) on_line(line);
      else if (overlong_ == Overlong::Cut) on_line(line.substr(0, limit_));
    }
    buf_.clear();
    skipping_ = false;
  }

  // Bytes held for the line in progress.
  std::size_t pending() const { return buf_.size(); }

 private:
  std::size_t limit_;
  Overlong overlong_;
  std::string buf_;
  bool skipping_ = false;
};

}  // namespace tarvek::worker
