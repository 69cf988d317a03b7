// A station folder with a journal and a files supervisor whose clock the test sets: the files
// program is fake-capture in its "files" mode, running the script the test gives it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "src/station/files_supervisor.hpp"
#include "tests/station/station_fixture.hpp"

namespace tarvek::station::test {

using namespace std::chrono_literals;

inline const std::filesystem::path FAKE_CAPTURE = FAKE_CAPTURE_EXE;
inline const std::string CONFIG_TEXT = "/srv/station/station.json";

// An arbitrary start, far from the clock's epoch so that offsets either way stay valid.
inline const Instant T0 = Instant{} + 1000h;

inline FilesTiming fast_files_timing() {
  FilesTiming t;  // the schedule's own values; the test's clock makes them free
  t.stop_grace = 300ms;
  t.worker.stop_poll = 10ms;
  t.worker.kill_after = 500ms;
  t.worker.stderr_drain = 2000ms;
  return t;
}

struct FilesStation : Station {
  FilesSupervisor files = make_files_supervisor(station, std::nullopt, T0, {}, fast_files_timing());
  SharedNightLog night_log;
  std::filesystem::path start_log = dir / "starts.log";
  std::filesystem::path stdin_log = dir / "stdin.log";
  int scripts = 0;

  FilesStation() { keep_journal(); }

  // The files program's script from now on; every start also appends a line to start_log.
  void files_script(const std::string& body) {
    auto path = dir / ("files-" + std::to_string(++scripts) + ".txt");
    write_file(path, "start-log " + start_log.string() + "\n" + body);
    ::setenv("FAKE_FILES_SCRIPT", path.c_str(), 1);
  }

  void call(Instant now, std::optional<std::string> busy = std::nullopt) {
    supervise_files_program(files, FilesCall{*journal, FAKE_CAPTURE, CONFIG_TEXT, std::move(busy), state.uploads, night_log},
                            now);
  }

  std::vector<std::string> starts() {
    if (!std::filesystem::exists(start_log)) return {};
    return lines_of(read_file(start_log));
  }
  std::vector<std::string> stdin_lines() {
    if (!std::filesystem::exists(stdin_log)) return {};
    return lines_of(read_file(stdin_log));
  }

  // Waits in real time until the running files program has ended (it is not collected).
  bool program_ended() {
    if (!files.process) return false;
    auto ended = files.process->process.wait_for(10s);
    return ended && *ended;
  }

  std::vector<link::Event> events_of(const std::string& kind) {
    std::vector<link::Event> out;
    for (auto& e : events_on_disk()) {
      if (e.kind == kind) out.push_back(std::move(e));
    }
    return out;
  }

  ~FilesStation() {
    if (files.process) stop_files_program(files, nullptr, state.uploads);
  }
};

}  // namespace tarvek::station::test
