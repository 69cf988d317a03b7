#include "platform/service.hpp"

#include <csignal>
#include <cstring>

#include "platform/fs.hpp"

namespace tarvek::platform {

namespace {

std::atomic<bool> g_stop{false};

extern "C" void on_stop_signal(int) { g_stop.store(true); }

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
  ctx.stop = &g_stop;
  // The manager here learns of a long stop only from the process still running; nothing to send.
  ctx.report_stopping = [](std::chrono::milliseconds) {};
  return service_main(ctx);
}

}  // namespace tarvek::platform
