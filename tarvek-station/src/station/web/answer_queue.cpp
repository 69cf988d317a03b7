/*
 * Passes the parts of one answer from a request's task to a waiting thread through a deque under
 * one mutex; the count of living senders, not a special part, tells the receiver that nothing more
 * will come.
 */
#include "tarvek-station/src/station/web/answer_queue.hpp"

namespace tarvek::station::web {

AnswerSender::AnswerSender(std::shared_ptr<detail::AnswerQueueState> s) : s_(std::move(s)) {
  std::lock_guard lock(s_->m);
  ++s_->senders;
}

AnswerSender::AnswerSender(const AnswerSender& o) : s_(o.s_) {
  std::lock_guard lock(s_->m);
  ++s_->senders;
}

AnswerSender::~AnswerSender() {
  // A moved-from sender holds no state, and its share of the count went with the move.
  if (!s_) return;
  std::lock_guard lock(s_->m);
  if (--s_->senders == 0) s_->cv.notify_all();
}

bool AnswerSender::send(AnswerPart part) {
  std::lock_guard lock(s_->m);
  if (s_->receiver_gone) return false;
  s_->items.push_back(std::move(part));
  s_->cv.notify_one();
  return true;
}

AnswerReceiver::~AnswerReceiver() {
  std::deque<AnswerPart> left;  // freed outside the lock
  // Declared after `left`, so it is destroyed first and the mutex is free before the parts are.
  std::lock_guard lock(s_->m);
  s_->receiver_gone = true;
  left.swap(s_->items);
}

std::optional<AnswerPart> AnswerReceiver::receive() {
  std::unique_lock lock(s_->m);
  s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
  if (s_->items.empty()) return std::nullopt;
  AnswerPart p = std::move(s_->items.front());
  s_->items.pop_front();
  return p;
}

AnswerQueue make_answer_queue() {
  auto s = std::make_shared<detail::AnswerQueueState>();
  return AnswerQueue{AnswerSender(s), std::make_unique<AnswerReceiver>(s)};
}

}  // namespace tarvek::station::web
