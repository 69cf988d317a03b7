#include "platform/service.hpp"

#include <csignal>
#include <cstring>

#include "platform/fs.hpp"

namespace tarvek::platform {

namespace {

// The running service's stop flag; setting it is a store to a lock-free atomic, which a signal
// handler may do.
const StopFlag* g_stop = nullptr;

extern "C" void on_stop_signal(int) {
  if (g_stop) g_stop->request();
}

}  // namespace

Result<int> run_service_dispatcher(const std::string& name, const std::function<int(ServiceContext&)>& service_main) {
  (void)name;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) {
    return fail(os_error(errno));
  }
  ServiceContext ctx;
  g_stop = &ctx.stop;
  // The manager here learns of a long stop only from the process still running; nothing to send.
  ctx.report_stopping = [](std::chrono::milliseconds) {};
  int code = service_main(ctx);
  // Later signals end the process as usual; the flag they would set is gone.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  g_stop = nullptr;
  return code;
}

}  // namespace tarvek::platform
