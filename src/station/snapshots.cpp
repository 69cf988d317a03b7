/*
 * Builds the JSON that describes the agent and a station whose capture program is not running.
 * Memory figures are parsed from /proc/self/status and go into the agent part of both status
 * documents. The sleeping document starts from a copy of the last state the capture program
 * reported, blanks what only a live program could know, and then overlays the agent's own values.
 * Figures that cannot be had appear as null instead of failing the whole document.
 */
#include "src/station/snapshots.hpp"
#include "src/station/snapshots_internal.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/json_file.hpp"
#include "common/text.hpp"
#include "src/agent/command_gate.hpp"
#include "src/agent/version.hpp"
#include "src/station/capture_messages.hpp"
#include "src/station/program_choice.hpp"
#include "tarvek-station/src/station/web/pool.hpp"

namespace tarvek::station {

namespace {

json::Json optional_number(const std::optional<std::uint64_t>& v) { return v ? json::Json(*v) : json::Json(nullptr); }

// The kB figure of one "Name:   123 kB" line of /proc/self/status, in bytes.
std::optional<std::uint64_t> status_field_bytes(std::string_view text, std::string_view name) {
  // Goes line by line until the name matches. For "VmRSS:   1234 kB" the blanks are skipped, 1234
  // is parsed, " kB" must be all that remains, and the result is 1263616.
  std::size_t at = 0;
  for (;;) {
    std::size_t line_end = text.find('\n', at);
    std::string_view line = text.substr(at, line_end == std::string_view::npos ? std::string_view::npos : line_end - at);
    // The size test makes the index valid, and the colon keeps a name from matching a longer one
    // that begins with it.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      std::string_view rest = line.substr(name.size() + 1);
      std::size_t digits = rest.find_first_not_of(" \t");
      if (digits == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(digits);
      std::uint64_t kb = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
      if (ec != std::errc{} || std::string_view(end, rest.data() + rest.size()) != " kB") return std::nullopt;
      // Guards the multiplication below, which would otherwise wrap round to a small, believable
      // figure.
      if (kb > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
      return kb * 1024;
    }
    // Tested after the line was examined, so a last line without a newline still counts.
    if (line_end == std::string_view::npos) return std::nullopt;
    at = line_end + 1;
  }
}

// JSON has no form for NaN or the infinities.
json::Json finite_or_null(double v) { return std::isfinite(v) ? json::Json(v) : json::Json(nullptr); }

}  // namespace

// All three fields are needed, and one missing field gives none rather than a partial sum. With
// RssAnon 800 kB and VmSwap 200 kB the second figure is 819200 + 204800 = 1024000.
std::optional<std::pair<std::uint64_t, std::uint64_t>> memory_from_proc_status(std::string_view text) {
  auto rss = status_field_bytes(text, "VmRSS");
  auto anon = status_field_bytes(text, "RssAnon");
  auto swap = status_field_bytes(text, "VmSwap");
  if (!rss || !anon || !swap) return std::nullopt;
  return std::pair{*rss, *anon + *swap};
}

json::Json ProcessMemory::to_json() const {
  return json::Json{{"pid", pid},
                    {"working_set_bytes", optional_number(working_set_bytes)},
                    {"private_bytes", optional_number(private_bytes)}};
}

// Does not report failure: when the file cannot be read or parsed, the pid is still given and both
// counts stay empty.
ProcessMemory process_memory_report() {
  ProcessMemory m;
  m.pid = static_cast<std::uint32_t>(::getpid());
  if (auto text = read_file_bytes("/proc/self/status")) {
    if (auto figures = memory_from_proc_status(*text)) {
      m.working_set_bytes = figures->first;
      m.private_bytes = figures->second;
    }
  }
  return m;
}

// build_asleep_snapshot writes these same keys itself, with a null pid and "asleep_since" added,
// so a key changed here needs the same change there.
json::Json build_agent_status(const std::string& agent_program, const std::filesystem::path& worker,
                              std::uint32_t worker_pid, std::uint32_t restarts) {
  json::Json s = json::Json::object();
  s["version"] = agent::VERSION;
  s["program"] = agent_program;
  s["worker"] = path_text(worker);
  s["worker_pid"] = worker_pid;
  s["restarts"] = restarts;
  s["process"] = process_memory_report().to_json();
  s["connections"] = web::pool_status();
  return s;
}

json::Json build_asleep_snapshot(const LoopState& state, Journal& journal, const AsleepInputs& in) {
  return state.last_state.with([&](const json::Json& last) {
    json::Json agent = json::Json::object();
    agent["version"] = agent::VERSION;
    agent["program"] = in.agent_program;
    // The choice as it stands now, which is the program the next start would use, not necessarily
    // the one that ran last.
    agent["worker"] = path_text(read_worker_choice(in.station_dir, in.default_capture_program));
    agent["worker_pid"] = nullptr;
    agent["restarts"] = in.restarts;
    agent["process"] = process_memory_report().to_json();
    agent["connections"] = web::pool_status();
    agent["asleep_since"] = finite_or_null(in.asleep_since);

    return state.uploads.with([&](const json::Json& uploads) {
      // A copy, so the stored last state keeps what was reported. When that is empty or not an
      // object, an empty object takes its place and the keys below can still be set.
      json::Json doc = last.is_object() && !last.empty() ? last : json::Json::object();
      // Set to null rather than removed, so readers find these keys even when the last state
      // lacked them.
      for (const char* key : {"process", "observation", "guiding", "work_busy", "idle_seconds", "endpoint_id",
                              "connections"}) {
        doc[key] = nullptr;
      }
      doc["running"] = json::Json::array();
      doc["acquisition"] = json::Json::object();

      json::Json& devices = doc["devices"];  // null when missing
      if (devices.is_object()) {
        for (auto& [name, device] : devices.items()) {
          (void)name;
          if (device.is_object()) {
            auto st = device.find("state");
            // An absent device is left exactly as reported, without the "asleep" mark.
            if (st != device.end() && st->is_string() && st->get_ref<const std::string&>() == "absent") continue;
          } else {
            // A device reported in some other form is shown closed like the rest.
            device = json::Json::object();
          }
          // Only these three members are overwritten. A device last seen as {"error": "x", "gain":
          // 5, "state": "open"} keeps its "gain" and becomes closed, with a null error and
          // "asleep" true.
          device["state"] = "closed";
          device["error"] = nullptr;
          device["asleep"] = true;
        }
      }
      // These come last so that they replace the values of the same names copied from the last
      // state.
      doc["t"] = finite_or_null(in.now_unix);
      doc["seq"] = last_seq(journal);
      doc["agent"] = std::move(agent);
      doc["uploads"] = uploads;
      return doc;
    });
  });
}

// The name of the last-number key comes from STATION_GATE, the gate the sleeping station also
// passes to check_command.
void answer_station_events(const agent::OutboundSender& outbound, Journal& journal, const link::Command& command) {
  send_reply(outbound, command, agent::events_reply(journal, command, agent::STATION_GATE.events_last_key));
}

}  // namespace tarvek::station
