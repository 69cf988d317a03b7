// The roles the command line hands its work to.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/stop.hpp"
#include "platform/service.hpp"

namespace tarvek::agent {

// Called by the station role with a wait hint when it begins a stop that may take long.
using StopReporter = std::function<void(std::chrono::milliseconds hint)>;

// The station role on the calling thread. `config_path` is exactly as typed; the role reads it.
Result<void> run_station(const std::string& config_path, StopFlag stop, StopReporter reporter);
// The same with the configuration file already read: `document` is its generic value, so the
// file is read once (it may be a pipe) and held once.
Result<void> run_station(const std::string& config_path, json::Json document, StopFlag stop,
                         StopReporter reporter);
// The station role under the service manager as "TarvekStation": the exit code the service
// ends with, or the error of a service manager that could not be reached.
Result<int> run_service(const std::string& config_path);

// The service's main function around one station run: a failure is printed as "错误：" and the
// chain, and gives 1; a run that ended without a stop request gives 1 as well (silently), so that
// the manager starts the service again; a stopped run gives 0.
using StationRun = std::function<Result<void>(StopFlag stop, StopReporter reporter)>;
int service_main(platform::ServiceContext& ctx, const StationRun& station);
// The node role; runs until the process ends and returns only start-up failures.
Result<void> run_node(const std::string& config_path);
// The same with the configuration file already read: `text` is its content.
Result<void> run_node(const std::string& config_path, std::string_view text);

}  // namespace tarvek::agent
