// The station role end to end: a loopback hub (the test-hub program), a station folder with
// its station.json, the testing executable run as the station, and a watcher of everything the
// site publishes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "tests/support/helpers.hpp"

namespace tarvek::e2e {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// A program in the background: standard input /dev/null, output and error in files, `env`
// entries "K=V" added to this process's environment. Killed (SIGKILL) and collected when it is
// dropped while still running.
class Child {
 public:
  Child(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
        const fs::path& cwd, const fs::path& out, const fs::path& err);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // How it ended: the exit code, or minus the signal number; none while it runs after `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  bool running() { return !wait_for(0ms); }
  // `sig`, then SIGKILL when it has not ended within `grace`; collected either way.
  void stop(int sig, std::chrono::milliseconds grace);

 private:
  pid_t pid_ = -1;
  std::optional<int> end_;
};

using tarvek::test::eventually;

// test-hub: mosquitto, the QUIC router and the HTTPS hub fake on a loopback address of its own,
// the test PKI and the site's identity.json.
class Hub {
 public:
  explicit Hub(const fs::path& folder);  // throws when the hub does not come up
  ~Hub();                                // asks test-hub to end what it started
  const Json& description() const { return desc_; }
  std::string host() const { return desc_["host"]; }
  int router_port() const { return desc_["router_port"]; }
  std::string site() const { return desc_["site"]; }
  std::string anchors() const { return desc_["anchors"]; }
  std::string identity() const { return desc_["identity"]; }
  std::string topic(const std::string& rest) const { return "tarvek/v3/" + site() + "/" + rest; }
  // Publishes on the broker behind the router (mosquitto_pub, MQTT 5).
  void publish(const std::string& topic, const std::string& payload) const;
  void command(const Json& command) const { publish(topic("command"), command.dump()); }
  std::vector<std::string> mosquitto_args() const;

 private:
  std::optional<Child> program_;
  Json desc_;
};

struct Message {
  std::string topic;
  Json payload;  // discarded when the payload is not JSON
};

// Everything published on the site's topics, as mosquitto_sub sees it.
class HubWatch {
 public:
  explicit HubWatch(const Hub& hub, const fs::path& folder);
  std::vector<Message> messages() const;
  // The first message with this topic for which `pred` holds, waiting up to `limit`.
  std::optional<Message> wait_for(const std::string& topic, const std::function<bool(const Json&)>& pred,
                                  std::chrono::milliseconds limit = 20s) const;
  // The replies for `id` on `topic` seen so far.
  std::vector<Json> replies(const std::string& topic, const std::string& id) const;

 private:
  fs::path out_;
  std::optional<Child> sub_;
};

// A station folder: station.json linked to the hub, the storage folder, a capture program
// script. The agent started on it gets the hub's anchors and the scripts in its environment.
class Station {
 public:
  Station(const Hub& hub, const fs::path& folder);
  ~Station();

  const fs::path& folder() const { return folder_; }
  fs::path config() const { return folder_ / "station.json"; }
  fs::path storage() const { return folder_ / "storage"; }
  fs::path journal_dir() const { return storage() / "station"; }
  fs::path stamps() const { return folder_ / "capture-stamps"; }  // "<time> <pid>" per fake start

  // station.json with the hub's link and no devices; `edit` may change it before it is written.
  void write_config(const std::function<void(Json&)>& edit = {});
  // The capture program's script (fake-capture). Every start is stamped, so that the fixture can
  // end every fake it started.
  void write_capture_script(const std::string& directives);
  // agent-worker.json choosing `program` as the capture program.
  void choose_capture_program(const fs::path& program);

  // The station as `command` ("run" or "service"), with `exe`, in `cwd` (default: the folder).
  Child& start(const std::string& command = "run", const std::string& exe = TARVEK_AGENT_TESTING_EXE,
               const std::vector<std::string>& extra_env = {}, std::optional<fs::path> cwd = std::nullopt,
               std::optional<std::string> config_arg = std::nullopt);
  Child& agent() { return *agent_; }
  // Waits for the agent to end and returns how (see Child::wait_for).
  std::optional<int> wait_agent(std::chrono::milliseconds limit = 30s) { return agent_->wait_for(limit); }
  std::string agent_err() const;
  std::vector<Json> events() const;  // events.jsonl, lines that read as JSON
  std::vector<Json> ledger() const;  // commands.jsonl
  // Ends every fake capture program that was stamped and still runs.
  void kill_fakes() const;

 private:
  const Hub& hub_;
  fs::path folder_;
  std::optional<Child> agent_;
  int starts_ = 0;
};

// Lines of a file, without their line ends; none when it is missing.
std::vector<std::string> lines_of(const fs::path& file);
std::vector<Json> json_lines(const fs::path& file);
inline std::string fake_capture() { return FAKE_CAPTURE_EXE; }

}  // namespace tarvek::e2e
