/*
 * Sends the events of the journal to a hub, one request per night that gained events, and keeps in
 * a state file how far it got. upload_night_log reads the journal twice: the first pass finds the
 * highest seq and the nights touched by new events, the second gathers all kept events of those
 * nights, old ones included. A night runs from noon to noon in mean solar time at the given
 * longitude. The state is written last, once every request was answered with 200, so after a
 * failure the next run sends those nights again.
 */
#include "tarvek-station/src/station/nightlog/night_log.hpp"
#include "tarvek-station/src/station/nightlog/night_log_internal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/json_file.hpp"
#include "common/text.hpp"
#include "platform/file_handle.hpp"
#include "tarvek-link/src/pfx/identity.hpp"
#include "tarvek-station/src/station/journal/journal_file.hpp"
#include "tarvek-station/src/station/web/request.hpp"

namespace tarvek::station {

namespace {

double event_time(const json::Json& line) {
  auto t = line.find("t");
  if (t == line.end() || !t->is_number()) return 0.0;
  // Unsigned is tested first because is_number_integer is true for unsigned values too, and one
  // above the int64 maximum would not survive get<std::int64_t>.
  if (t->is_number_unsigned()) return static_cast<double>(t->get<std::uint64_t>());
  if (t->is_number_integer()) return static_cast<double>(t->get<std::int64_t>());
  return t->get<double>();
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Integer division truncates toward zero, so an inexact negative quotient is one too high: -1 /
  // 86400 gives 0 and is corrected to -1, the day before 1970-01-01.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

constexpr std::int64_t MIN_YEAR = -262'144;
constexpr std::int64_t MAX_YEAR = 262'143;

}  // namespace

// An unreadable or unsuitable file is not an error. A seq that is no non-negative integer gives 0,
// and then each kept event with a higher seq counts as new and its night is sent again.
NightLogState read_night_log_state(const std::filesystem::path& state_path) {
  auto state = read_json_file<json::Json>(state_path);
  if (!state || !state->is_object()) return {};
  auto seq = state->find("seq");
  if (seq == state->end()) return {};
  return {json::as_non_negative_integer(*seq).value_or(0)};
}

Result<void> write_night_log_state(const std::filesystem::path& state_path, const NightLogState& state) {
  json::Json v = json::Json::object();
  v["seq"] = state.seq;
  return write_json_atomic(state_path, v);
}

// Fifteen degrees of longitude make one hour, and taking off 43200 s moves the start of the day to
// noon. Example: at longitude 15 and t = 39600 the sum is 3600 + 39600 - 43200 = 0, the first
// second of 1970-01-01; one second earlier gives -1, the night of 1969-12-31.
std::int64_t night_seconds(double longitude_east, double t) {
  double x = longitude_east / 15.0;
  x = x * 3600.0;
  x = x + t;
  x = x + -43200.0;
  x = std::floor(x);
  // The cast is undefined for NaN and outside the int64 range, so those are settled first. 2^63
  // does not fit, hence >=, while -2^63 does, hence <.
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::optional<CivilDate> civil_date_of(std::int64_t seconds) {
  // Days since 1970-01-01 to a proleptic Gregorian date, by 400-year eras of 146097 days
  // (H. Hinnant's civil_from_days), shifted so that the year starts on 1 March.
  const std::int64_t days = floor_div(seconds, 86'400);
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For seconds = 0 the steps give era
  // 4, doe 135080, yoe 369, doy 306, mp 10, day 1, month 1 and year 369 + 1600 + 1 = 1970.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;                                // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                               // [0, 11]
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;                     // [1, 31]
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;                      // [1, 12]
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < MIN_YEAR || year > MAX_YEAR) return std::nullopt;
  return CivilDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
}

std::string date_text(const CivilDate& date) {
  auto two = [](unsigned v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
  std::string year;
  const std::int64_t magnitude = date.year < 0 ? -date.year : date.year;
  year = std::to_string(magnitude);
  // Year 5 becomes "0005", -5 becomes "-0005" and 12345 becomes "+12345".
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  if (date.year < 0) year.insert(0, "-");
  else if (date.year > 9999) year.insert(0, "+");
  return year + "-" + two(date.month) + "-" + two(date.day);
}

std::string night_of(double longitude_east, const json::Json& line) {
  const auto date = civil_date_of(night_seconds(longitude_east, event_time(line)));
  return date_text(date.value_or(CivilDate{}));
}

bool classify_op(std::string_view op) {
  return std::find(NIGHT_LOG_QUERY_OPS.begin(), NIGHT_LOG_QUERY_OPS.end(), op) != NIGHT_LOG_QUERY_OPS.end();
}

bool night_log_keeps(const json::Json& line) {
  auto kind = line.find("kind");
  if (kind == line.end() || !kind->is_string()) return true;
  const std::string& k = kind->get_ref<const std::string&>();
  for (auto prefix : NIGHT_LOG_DROPPED_PREFIXES) {
    if (k.starts_with(prefix)) return false;
  }
  if (k == "command" || k == "reply") {
    std::string_view op;
    auto detail = line.find("detail");
    if (detail != line.end() && detail->is_object()) {
      auto o = detail->find("op");
      if (o != detail->end() && o->is_string()) op = o->get_ref<const std::string&>();
    }
    return !classify_op(op);
  }
  return true;
}

// Lines that are not JSON objects with a non-negative integer seq are skipped, so only a failed
// open or read ends in an error. has_lf is not looked at: a last line without its LF counts if it
// parses.
Result<void> read_journal_lines(const std::filesystem::path& path, const JournalLineCallback& callback) {
  TRY(platform::FileHandle file, platform::FileHandle::open_read(path));
  LineReader reader(file);
  std::string piece;
  bool has_lf = false;
  for (;;) {
    TRY(bool got, reader.next(piece, has_lf));
    if (!got) break;
    auto value = json::parse_generic(piece);
    if (!value || !value->is_object()) continue;
    auto seq_member = value->find("seq");
    if (seq_member == value->end()) continue;
    auto seq = json::as_non_negative_integer(*seq_member);
    if (!seq) continue;
    callback(*seq, std::move(*value));
  }
  return {};
}

void collect_night_event(NightCollection& c, double longitude_east, std::uint64_t seq, const json::Json& line) {
  // Dropped events count here too, so a run with nothing to send still moves the stored seq past
  // them.
  c.highest = std::max(c.highest, seq);
  if (seq > c.stored && night_log_keeps(line)) c.touched.insert(night_of(longitude_east, line));
}

// The seq plays no part here: with stored = 100, events 90 and 105 of one night both go out,
// because 105 touched that night.
void group_night_event(NightLists& lists, const std::set<std::string>& touched, double longitude_east,
                       json::Json line) {
  if (!night_log_keeps(line)) return;
  std::string night = night_of(longitude_east, line);
  if (!touched.contains(night)) return;
  lists[night].push_back(std::move(line));
}

std::string NightLogUpload::to_text() const {
  // A generic object keeps its keys in ascending byte order at every level: "events" comes
  // before "night", and each event leaves as "detail", "id", "kind", "seq", "t".
  json::Json body = json::Json::object();
  body["events"] = json::Json(events);
  body["night"] = night;
  return json::to_compact(body);
}

Result<void> upload_night_log(const std::filesystem::path& events_path, const std::filesystem::path& state_path,
                              double longitude_east, const std::string& host, const std::string& site,
                              const std::filesystem::path& identity_path) {
  NightCollection c;
  c.stored = read_night_log_state(state_path).seq;
  c.highest = c.stored;
  TRY_VOID(read_journal_lines(events_path, [&](std::uint64_t seq, json::Json line) {
    collect_night_event(c, longitude_east, seq, line);
  }));

  NightLists lists;
  if (!c.touched.empty()) {
    TRY_VOID(read_journal_lines(events_path, [&](std::uint64_t, json::Json line) {
      group_night_event(lists, c.touched, longitude_east, std::move(line));
    }));
  }
  if (c.highest <= c.stored) return {};

  const std::string url = "https://" + host + "/api/v1/stations/log";
  const std::string headers = "Content-Type: application/json\r\nx-tarvek-site-id: " + site + "\r\n";
  for (const auto& night : c.touched) {
    const std::string body = NightLogUpload{std::move(lists[night]), night}.to_text();
    // Loaded for each night anew, because the request below takes the identity by move.
    TRY(link::SiteIdentity identity, link::load_site_identity(identity_path));
    TRY(web::HttpsResponse answer, web::http_request(url, "POST", headers, web::Bytes(body.begin(), body.end()),
                                                     std::move(identity), NIGHT_LOG_ANSWER_LIMIT, {}));
    if (answer.status != 200) {
      const std::string text(answer.body.begin(), answer.body.end());
      return fail("hub refused the " + night + " log (" + std::to_string(answer.status) + "): " + lossy_utf8(text));
    }
  }
  // highest comes from the first pass, so an event appended between the passes may go out with its
  // night now and still counts as new in the next run.
  return write_night_log_state(state_path, NightLogState{c.highest});
}

Result<void> run_night_log_job(const NightLogJob& job) {
  return upload_night_log(job.events_path, job.state_path, job.longitude_east, job.host, job.site, job.identity);
}

}  // namespace tarvek::station
