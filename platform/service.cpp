#include "platform/service.hpp"

#include <atomic>
#include <csignal>
#include <cstring>

#include "platform/fs.hpp"

namespace tarvek::platform {

namespace {

// The flags a stop signal sets, and which of them is the current one. A new service takes the
// other slot, so a signal handler still busy with the previous flag never meets a flag being
// replaced. Setting a flag is a store to a lock-free atomic, which a signal handler may do. The
// slots are never destroyed, so a request that comes while the process exits finds them.
StopFlag* const g_flags = new StopFlag[2];
std::atomic<int> g_current{0};

extern "C" void on_stop_signal(int) { g_flags[g_current.load()].request(); }

}  // namespace

Result<int> run_service_dispatcher(const std::string& name, const std::function<int(ServiceContext&)>& service_main) {
  (void)name;
  const int slot = 1 - g_current.load();
  g_flags[slot] = StopFlag{};
  g_current.store(slot);

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) {
    return fail(os_error(errno));
  }
  ServiceContext ctx;
  ctx.stop = g_flags[slot];
  // The manager here learns of a long stop only from the process still running; nothing to send.
  ctx.report_stopping = [](std::chrono::milliseconds) {};
  return service_main(ctx);
}

}  // namespace tarvek::platform
