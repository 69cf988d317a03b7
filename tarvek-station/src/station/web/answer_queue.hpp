// The answer queue between a request's task (on the HTTPS runtime) and the thread that waits
// for the answer: unbounded, any number of sending ends, one receiving end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace tarvek::station::web {

struct AnswerHead {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;
};
struct AnswerData {
  std::vector<unsigned char> bytes;
};
struct AnswerError {
  Error error;
};
// Head at most once and first; Data per body piece; Error at most once and last.
using AnswerPart = std::variant<AnswerHead, AnswerData, AnswerError>;

namespace detail {
struct AnswerQueueState {
  std::mutex m;
  std::condition_variable cv;
  std::deque<AnswerPart> items;
  int senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<detail::AnswerQueueState> s);
  AnswerSender(const AnswerSender& o);
  AnswerSender(AnswerSender&& o) noexcept : s_(std::move(o.s_)) {}
  AnswerSender& operator=(const AnswerSender&) = delete;
  ~AnswerSender();
  // False when the receiving end is gone (the part is dropped).
  bool send(AnswerPart part);

 private:
  std::shared_ptr<detail::AnswerQueueState> s_;
};

class AnswerReceiver {
 public:
  explicit AnswerReceiver(std::shared_ptr<detail::AnswerQueueState> s) : s_(std::move(s)) {}
  AnswerReceiver(const AnswerReceiver&) = delete;
  AnswerReceiver& operator=(const AnswerReceiver&) = delete;
  ~AnswerReceiver();
  // Blocks for the next part; none when every sending end is gone and nothing is left.
  std::optional<AnswerPart> receive();

 private:
  std::shared_ptr<detail::AnswerQueueState> s_;
};

struct AnswerQueue {
  AnswerSender sender;
  std::unique_ptr<AnswerReceiver> receiver;
};
AnswerQueue make_answer_queue();

}  // namespace tarvek::station::web
