// The agent's end of a worker's standard input, for a loop that must never wait on it.
//
// A line goes to the pipe at once while the pipe has room. What does not fit waits here, behind
// whatever waits already, so that lines reach the worker whole and in order, and later calls
// push it on whenever the pipe has room again. A line that is still not fully written `limit`
// after it was handed over, or one that would take what waits beyond `capacity`, is a failed
// write, like a reader that has gone: the input is closed for good and what still waits is
// dropped.
//
// Positions count the bytes handed over since the start. A caller that needs to know whether a
// line has reached the worker keeps the position of its end (handed(), right after writing it)
// and compares it with written().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "src/worker/worker.hpp"
#include "tarvek-link/src/wire/mqtt.hpp"

namespace tarvek::worker {

// What may wait for room: a few of the largest messages a hub can send.
inline constexpr std::size_t INPUT_QUEUE_LIMIT = 4 * link::mqtt::MQTT_PACKET_LIMIT;

class InputQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit InputQueue(std::chrono::milliseconds limit = WorkerTiming{}.input_write,
                      std::size_t capacity = INPUT_QUEUE_LIMIT)
      : limit_(limit), capacity_(capacity) {}

  // Hands over one whole line (its LF included). False when the input was closed already or the
  // write failed now (the input is closed then); true when it was written or waits.
  bool write(platform::Pipe& pipe, std::string_view line);
  // Pushes on what waits, as far as the pipe has room. False once the write has failed: the
  // input is closed then (or was before).
  bool flush(platform::Pipe& pipe);
  // Closes the input; what still waits is dropped.
  void close(platform::Pipe& pipe);

  // Bytes wait for room.
  bool waiting() const { return !lines_.empty(); }
  // The position after the last line handed over.
  std::uint64_t handed() const { return written_ + (bytes_.size() - offset_); }
  // The position up to which the bytes have reached the pipe.
  std::uint64_t written() const { return written_; }

 private:
  // Writes what fits of the waiting bytes; false on a failed write.
  bool push(platform::Pipe& pipe);

  struct Line {
    std::uint64_t end;        // position after its LF
    Clock::time_point since;  // when it was handed over
  };
  std::chrono::milliseconds limit_;
  std::size_t capacity_;
  std::string bytes_;      // the waiting bytes, from offset_ on
  std::size_t offset_ = 0;
  std::deque<Line> lines_;  // the lines not fully written, oldest first
  std::uint64_t written_ = 0;
};

}  // namespace tarvek::worker
