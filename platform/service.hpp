// The service manager, as this platform has it: a service runs in the foreground, and SIGTERM or
// SIGINT is the manager's request to stop.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "common/stop.hpp"

namespace tarvek::platform {

// What the service's main function gets: the stop flag the manager's request sets, and a way to
// tell the manager that a stop is under way and may take `hint` (systemd's EXTEND_TIMEOUT_USEC
// on $NOTIFY_SOCKET; nothing when the variable is unset).
struct ServiceContext {
  StopFlag stop;
  std::function<void(std::chrono::milliseconds hint)> report_stopping;
};

// Runs `service_main` as the service `name` on the calling thread and returns the exit code it
// reports to the manager. From the first call on, SIGTERM and SIGINT set the running service's
// stop flag instead of ending the process, also after the service has returned, so that a late
// request cannot change the exit code. Fails when the handlers cannot be installed.
Result<int> run_service_dispatcher(const std::string& name, const std::function<int(ServiceContext&)>& service_main);

}  // namespace tarvek::platform
