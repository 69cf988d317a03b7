/*
 * Runs real programs as child processes and reads what they do from the files they write. A
 * child's output goes to a file opened for appending, and the tests learn of progress by reading
 * such files again until a condition holds or a limit passes. The hub must be up first, because
 * its printed description supplies the broker address for publishing and watching and the link
 * settings for the station's configuration. A station writes its configuration and scripts before
 * its agent starts, and pid files and start stamps let it end capture programs that outlive that
 * agent.
 */
#include "tests/station_e2e/e2e_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarvek::e2e {

Child::Child(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const fs::path& cwd, const fs::path& out, const fs::path& err) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& e : env) {
    // The key keeps its '=', so "A=1" replaces an inherited "A=0" but leaves "AB=2" alone. An
    // entry therefore has to contain '='. When two entries share a key, the later one wins.
    const std::string key = e.substr(0, e.find('=') + 1);
    std::erase_if(envs, [&](const std::string& have) { return have.starts_with(key); });
    envs.push_back(e);
  }
  // The pointers are taken only once envs is complete: a later push_back could move the strings
  // and leave them dangling. Both arrays are built before the fork and end in a null pointer, as
  // execve requires.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  // The child leaves this block only through execve or _exit. A normal exit would run the test
  // process's exit handlers and flush its copied output buffers a second time. Code 126 means the
  // setup failed, 127 that the program could not be executed.
  if (pid_ == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || o < 0 || e < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    // Signals the test process ignores (SIGPIPE) are not the child's business.
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

Child::~Child() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL alone would leave a zombie; the wait collects it.
  wait_for(10s);
}

void Child::signal(int sig) const { ::kill(pid_, sig); }

void Child::stop(int sig, std::chrono::milliseconds grace) {
  if (!running()) return;
  signal(sig);
  if (!wait_for(grace)) {
    signal(SIGKILL);
    wait_for(10s);
  }
}

// Polls without blocking. The result is kept in end_, so later calls return it at once and do not
// wait again for a pid that has already been collected.
std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!end_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Exit code 3 gives 3; death by SIGKILL gives -9.
      end_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    // The limit is checked after the poll, so a limit of 0 still looks once. running() depends on
    // that.
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(5ms);
  }
  return end_;
}

std::vector<std::string> lines_of(const fs::path& file) { return tarvek::test::file_lines(file); }

std::vector<Json> json_lines(const fs::path& file) {
  std::vector<Json> out;
  for (const auto& line : lines_of(file)) {
    // A line that does not parse is dropped, so one caught half written is missing from this read
    // and appears in a later one.
    auto v = json::parse_generic(line);
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

// ---------------------------------------------------------------- hub

Hub::Hub(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path out = folder / "hub.out";
  // The wait below also stops when the program ends early, so a failed start is reported without
  // using up the 60 seconds.
  program_.emplace(TEST_HUB_EXE, std::vector<std::string>{"--dir", (folder / "hub").string()},
                   std::vector<std::string>{}, fs::path{}, out, folder / "hub.err");
  // The second line is the description; it comes once everything listens.
  if (!eventually([&] { return lines_of(out).size() >= 2 || !program_->running(); }, 60s) ||
      lines_of(out).size() < 2)
    throw std::runtime_error("test-hub did not come up: " + test::read_file(folder / "hub.err"));
  auto desc = json::parse_generic(lines_of(out)[1]);
  if (!desc) throw std::runtime_error("test-hub printed no description");
  desc_ = std::move(*desc);
}

// Killed, it could not end its broker.
Hub::~Hub() { program_->stop(SIGTERM, 10s); }

std::vector<std::string> Hub::mosquitto_args() const {
  return {"-V", "mqttv5", "-h", desc_["mosquitto_host"].get<std::string>(), "-p",
          std::to_string(desc_["mosquitto_port"].get<int>())};
}

void Hub::publish(const std::string& topic, const std::string& payload) const {
  auto args = mosquitto_args();
  args.insert(args.end(), {"-t", topic, "-m", payload});
  auto r = test::run_program("/usr/bin/mosquitto_pub", args);
  if (r.exit_code != 0) throw std::runtime_error("mosquitto_pub: " + r.err);
}

HubWatch::HubWatch(const Hub& hub, const fs::path& folder) : out_(folder / "published") {
  fs::create_directories(folder);
  auto args = hub.mosquitto_args();
  args.insert(args.end(), {"-t", hub.topic("#"), "-v"});
  sub_.emplace("/usr/bin/mosquitto_sub", args, std::vector<std::string>{}, fs::path{}, out_,
               folder / "published.err");
  // The subscription is in place once a probe comes back.
  const std::string probe = hub.topic("probe");
  if (!eventually(
          [&] {
            // Published again on each attempt, because a message sent before the subscription
            // exists is not delivered. Several probes may thus stand in the log, and readers have
            // to select by topic.
            hub.publish(probe, "{}");
            return eventually([&] { return !messages().empty(); }, 200ms);
          },
          20s))
    throw std::runtime_error("mosquitto_sub did not subscribe");
}

std::vector<Message> HubWatch::messages() const {
  std::vector<Message> out;
  for (const auto& line : lines_of(out_)) {
    // With -v, mosquitto_sub prints the topic, a space and the payload. Only the first space
    // splits, so the payload may hold more, but it must fit on one line, as dump() without an
    // indent gives.
    const auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    Message m{line.substr(0, sp), Json(Json::value_t::discarded)};
    if (auto v = json::parse_generic(line.substr(sp + 1))) m.payload = std::move(*v);
    out.push_back(std::move(m));
  }
  return out;
}

// Each attempt reads the log from its start, so a message that arrived before the call counts too.
std::optional<Message> HubWatch::wait_for(const std::string& topic, const std::function<bool(const Json&)>& pred,
                                          std::chrono::milliseconds limit) const {
  std::optional<Message> found;
  eventually(
      [&] {
        for (auto& m : messages())
          if (m.topic == topic && !m.payload.is_discarded() && pred(m.payload)) {
            found = std::move(m);
            return true;
          }
        return false;
      },
      limit);
  return found;
}

// Does not wait. The object check comes before value(), which throws on other JSON types.
std::vector<Json> HubWatch::replies(const std::string& topic, const std::string& id) const {
  std::vector<Json> out;
  for (auto& m : messages())
    if (m.topic == topic && m.payload.is_object() && m.payload.value("id", "") == id) out.push_back(m.payload);
  return out;
}

// ---------------------------------------------------------------- station

Station::Station(const Hub& hub, const fs::path& folder) : hub_(hub), folder_(folder) {
  // The storage folder lies inside the station folder, so this creates both before the files are
  // written.
  fs::create_directories(storage());
  write_config();
  write_capture_script("");
}

Station::~Station() {
  // The agent goes first, so that it cannot start another capture program after the fakes have
  // been ended.
  agent_.reset();
  kill_fakes();
}

void Station::write_config(const std::function<void(Json&)>& edit) {
  Json doc{{"devices", Json::object()},
           {"site",
            {{"longitude_east", 100.5},
             {"storage", storage().string()},
             {"centering_tolerance_px", 20.0},
             {"calibration_nudge_degrees", 0.5},
             {"recentre_fraction", 0.25}}},
           {"link",
            {{"host", hub_.host()}, {"port", hub_.router_port()}, {"site", hub_.site()}, {"identity", hub_.identity()}}}};
  if (edit) edit(doc);
  test::write_file(config(), doc.dump(2));
}

void Station::write_capture_script(const std::string& directives) {
  // The stamp comes before the directives, so a start is recorded even if they end the program at
  // once.
  test::write_file(folder_ / "capture.script", "stamp " + stamps().string() + "\n" + directives);
}

void Station::choose_capture_program(const fs::path& program) {
  fs::create_directories(journal_dir());
  test::write_file(journal_dir() / "agent-worker.json", Json{{"program", program.string()}}.dump());
}

Child& Station::start(const std::string& command, const std::string& exe, const std::vector<std::string>& extra_env,
                      std::optional<fs::path> cwd, std::optional<std::string> config_arg) {
  // Kills and collects an agent that still runs, so two never work on one station folder.
  agent_.reset();
  ++starts_;
  std::vector<std::string> env{"TARVEK_TEST_ANCHORS=" + hub_.anchors(),
                               "FAKE_CAPTURE_SCRIPT=" + (folder_ / "capture.script").string(),
                               "FAKE_FILES_SCRIPT=" + (folder_ / "files.script").string()};
  if (!fs::exists(folder_ / "files.script")) test::write_file(folder_ / "files.script", "exit 0\n");
  // Added last, so a test's entry overrides one of the fixture's with the same key.
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  agent_.emplace(exe, std::vector<std::string>{command, "--config", config_arg.value_or(config().string())}, env,
                 cwd.value_or(folder_), folder_ / "agent.out", folder_ / "agent.err");
  return *agent_;
}

std::string Station::agent_err() const { return test::read_file(folder_ / "agent.err"); }
std::vector<Json> Station::events() const { return json_lines(journal_dir() / "events.jsonl"); }
std::vector<Json> Station::ledger() const { return json_lines(journal_dir() / "commands.jsonl"); }

namespace {

// Ends a fake of ours, with its process group; the pid may have been reused since it was noted.
void kill_fake(pid_t pid) {
  // A missing pid reads as 0, and kill would take 0 as the caller's own process group and -1 as
  // every process it may signal.
  if (pid <= 1) return;
  std::ifstream proc("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string cmdline{std::istreambuf_iterator<char>(proc), std::istreambuf_iterator<char>()};
  // A process that is gone gives an empty command line and is skipped here too.
  if (cmdline.find("capture") == std::string::npos) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

void Station::kill_fakes() const {
  // The programs the last agent left running, by their pid files, and every stamped start.
  for (const char* name : {"worker.pid", "files.pid"})
    for (const auto& v : json_lines(journal_dir() / name)) kill_fake(v.value("pid", 0));
  // Stamps cover earlier starts as well, not just the last. A line "12.5 4321" yields pid 4321;
  // one without both numbers is skipped.
  for (const auto& line : lines_of(stamps())) {
    std::istringstream in(line);
    double t = 0;
    pid_t pid = 0;
    if (in >> t >> pid) kill_fake(pid);
  }
}

}  // namespace tarvek::e2e
