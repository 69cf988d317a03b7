#include "src/worker/input_queue.hpp"

namespace tarvek::worker {

bool InputQueue::write(platform::Pipe& pipe, std::string_view line) {
  if (!pipe.is_open()) return false;
  if (!flush(pipe)) return false;
  if (lines_.empty()) {
    // The common case: nothing waits and the pipe takes the whole line.
    auto w = pipe.write_some(line);
    if (!w) {
      close(pipe);
      return false;
    }
    written_ += *w;
    line.remove_prefix(*w);
    if (line.empty()) return true;
  }
  if (bytes_.size() - offset_ + line.size() > capacity_) {
    close(pipe);
    return false;
  }
  bytes_.append(line);
  lines_.push_back({handed(), Clock::now()});
  return true;
}

bool InputQueue::flush(platform::Pipe& pipe) {
  if (!pipe.is_open()) return false;
  if (lines_.empty()) return true;
  if (!push(pipe)) {
    close(pipe);
    return false;
  }
  if (!lines_.empty() && Clock::now() - lines_.front().since >= limit_) {
    close(pipe);
    return false;
  }
  return true;
}

void InputQueue::close(platform::Pipe& pipe) {
  pipe.close();
  bytes_.clear();
  offset_ = 0;
  lines_.clear();
}

bool InputQueue::push(platform::Pipe& pipe) {
  auto w = pipe.write_some(std::string_view(bytes_).substr(offset_));
  if (!w) return false;
  written_ += *w;
  offset_ += *w;
  while (!lines_.empty() && lines_.front().end <= written_) lines_.pop_front();
  if (offset_ == bytes_.size()) {
    bytes_.clear();
    offset_ = 0;
  } else if (offset_ >= bytes_.size() / 2) {
    // Keep what waits from growing behind a reader that takes it bit by bit.
    bytes_.erase(0, offset_);
    offset_ = 0;
  }
  return true;
}

}  // namespace tarvek::worker
