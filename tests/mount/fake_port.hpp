// A serial port that plays back scripted bytes and records what was written.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "platform/serial.hpp"

namespace tarvek::test {

class FakeSerialPort final : public platform::SerialPort {
 public:
  std::deque<char> incoming;        // bytes waiting to be read; empty: the read times out
  std::deque<std::string> replies;  // each write makes the next of these arrive
  std::string written;
  int reads = 0;
  int discards = 0;
  int flushes = 0;
  std::optional<std::string> discard_error, write_error, flush_error, read_error;

  void feed(const std::string& bytes) { incoming.insert(incoming.end(), bytes.begin(), bytes.end()); }

  Result<std::uint8_t> read_byte() override {
    ++reads;
    if (read_error) return fail(*read_error);
    if (incoming.empty()) return fail(std::string(platform::SERIAL_TIMED_OUT));
    char c = incoming.front();
    incoming.pop_front();
    return static_cast<std::uint8_t>(c);
  }
  Result<void> write_all(std::string_view bytes) override {
    if (write_error) return fail(*write_error);
    written += bytes;
    if (!replies.empty()) {
      feed(replies.front());
      replies.pop_front();
    }
    return {};
  }
  Result<void> flush() override {
    ++flushes;
    if (flush_error) return fail(*flush_error);
    return {};
  }
  Result<void> discard_buffers() override {
    ++discards;
    if (discard_error) return fail(*discard_error);
    incoming.clear();
    return {};
  }
};

}  // namespace tarvek::test
