// A request to stop, shared between whoever asks (the service manager's handler, a test) and a
// role that checks it between steps. Copies share one flag; setting it is never undone.
#pragma once

#include <atomic>
#include <memory>

namespace tarvek {

class StopFlag {
 public:
  StopFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void request() const { flag_->store(true); }
  bool requested() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace tarvek
