/*
 * Checks how journal events are sorted into nights and prepared for upload. A night runs from noon
 * to noon by the station's longitude and is named by the date on which it begins. One pass over
 * the journal finds the highest seq and the nights that gained events worth keeping, and a second
 * gathers the kept events of those nights, old ones included. The seq stored in the state file
 * marks what has been dealt with, so it may move forward only when a run succeeds. The upload
 * tests work on temporary files and end before a request is made.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "tarvek-station/src/station/nightlog/night_log_internal.hpp"
#include "tests/support/helpers.hpp"

namespace tarvek::station::test {
namespace {

using tarvek::test::read_file;
using tarvek::test::TempDir;
using tarvek::test::write_file;

// Dereferences the parse result unchecked, so it is meant for literals known to be valid JSON.
json::Json line(const std::string& text) { return *json::parse_generic(text); }

TEST(NightOf, NoonToNoonAtTheStationsLongitude) {
  struct Case {
    double lon;
    std::string event;
    std::string night;
  };
  // A degree of longitude is 240 seconds. At 120 east, t 14400 plus 28800 minus the 43200 up to
  // noon gives 0, the first second of 1970-01-01. A tenth of a second less falls to the night
  // before. At 75 west the sum is 61200 - 18000 - 43200, again 0.
  const std::vector<Case> cases = {
      {0, R"({"t":43200})", "1970-01-01"},
      {0, R"({"t":43199.5})", "1969-12-31"},
      {120, R"({"t":14400})", "1970-01-01"},  // 04:00 UTC is local noon at 120 east
      {120, R"({"t":14399.9})", "1969-12-31"},
      {-75, R"({"t":61200})", "1970-01-01"},  // 17:00 UTC at 75 west
      {-75, R"({"t":61199})", "1969-12-31"},
      {0, R"({"t":1710072000})", "2024-03-10"},
      {0, R"({"t":1710158399.999})", "2024-03-10"},
      {0, R"({"t":1710158400})", "2024-03-11"},
      {0, R"({"t":951825600})", "2000-02-29"},  // leap day of a year divisible by 400
      {0, R"({"t":4107585600})", "2100-03-01"},  // 2100 has no 29 February
      {0, R"({"t":-86400})", "1969-12-30"},
      // No numeric t: second 0, so 1969-12-31 at every longitude strictly inside +-180.
      {0, R"({"kind":"x"})", "1969-12-31"},
      {179.99, R"({"t":"12"})", "1969-12-31"},
      {-179.99, R"({"t":null})", "1969-12-31"},
      {180, R"({})", "1970-01-01"},
      // Saturated far beyond the calendar: the date of second 0.
      {0, R"({"t":1e300})", "1970-01-01"},
      {0, R"({"t":-1e300})", "1970-01-01"},
      // Integers of either sign are read as floats.
      {0, R"({"t":18446744073709551615})", "1970-01-01"},
      {0, R"({"t":-43200})", "1969-12-31"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(night_of(c.lon, line(c.event)), c.night) << c.lon << " " << c.event;
  }
}

TEST(NightOf, SecondsAreFlooredAndSaturated) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(night_seconds(0, 43200.5), 0);
  // Half a second before noon is -0.5. Flooring gives -1 and so the previous night, where cutting
  // off the fraction would give 0 and the wrong date.
  EXPECT_EQ(night_seconds(0, 43199.5), -1);
  // 15 degrees add 3600 seconds, and taking off 43200 leaves -39600.
  EXPECT_EQ(night_seconds(15, 0), -39600);
  // Converting a double outside the range of int64 is undefined in C++, so the value is clamped
  // first. NaN has no nearest end and becomes 0.
  EXPECT_EQ(night_seconds(0, 1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(night_seconds(0, -1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(night_seconds(nan, 5), 0);
  // As a double the first number is 2^63, one more than the largest int64, so this value at the
  // very edge has to be clamped too.
  EXPECT_EQ(night_seconds(0, 9223372036854775807.0 + 43200.0), std::numeric_limits<std::int64_t>::max());
}

TEST(CivilDate, EdgesOfTheCalendarAndYearForms) {
  struct Case {
    std::int64_t seconds;
    std::optional<std::string> text;
  };
  const std::int64_t day = 86400;
  // Years 0 to 9999 are written with four digits and no sign, and others with a sign. Year 0
  // exists, so the second before it belongs to -0001. Beyond the calendar's first and last second
  // there is no date.
  const std::vector<Case> cases = {
      {0, "1970-01-01"},
      {-1, "1969-12-31"},
      {253402300799, "9999-12-31"},
      {253402300800, "+10000-01-01"},
      {-62167219200, "0000-01-01"},
      {-62167219201, "-0001-12-31"},
      {8210298412799, "+262143-12-31"},  // the calendar's last second
      {8210298412800, std::nullopt},     // 262144-01-01
      {-8334632851200, "-262144-01-01"},
      {-8334632851201, std::nullopt},
      {1710072000 + day, "2024-03-11"},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = civil_date_of(c.seconds);
    // Compared before either side is read, so a missing date fails here and is never dereferenced.
    ASSERT_EQ(d.has_value(), c.text.has_value()) << c.seconds;
    if (d) {
      EXPECT_EQ(date_text(*d), *c.text) << c.seconds;
    }
  }
}

TEST(CivilDate, AgreesWithTheSystemCalendarOverYearsOneTo9999) {
  // A fixed seed keeps the 20000 samples the same from run to run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  // The bounds are the first second of year 1 and the last of year 9999, the years whose text
  // needs no sign.
  std::uniform_int_distribution<std::int64_t> secs(-62135596800, 253402300799);
  for (int i = 0; i < 20000; ++i) {
    const std::int64_t s = secs(rng);
    const std::time_t tt = static_cast<std::time_t>(s);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    char want[32];
    std::strftime(want, sizeof want, "%Y-%m-%d", &tm);
    std::string w = want;
    // A date in the year 987 comes out as nine characters and gets one zero in front. Padding on
    // the left works because month and day always have two digits.
    if (w.size() < 10) w.insert(0, 10 - w.size(), '0');  // strftime does not pad years below 1000
    auto d = civil_date_of(s);
    ASSERT_TRUE(d);
    ASSERT_EQ(date_text(*d), w) << s;
  }
}

TEST(NightLogKeeps, KindPrefixesAndQueryOps) {
  struct Case {
    std::string event;
    bool keep;
  };
  // Kinds are matched by case-sensitive prefix. `upgrade` is kept because the dropped prefix
  // includes the underscore, while `night_logger` falls under `night_log`. An event with a missing
  // or non-string kind, or a command without a readable op, is kept: only a positive match drops
  // it.
  const std::vector<Case> cases = {
      {R"({"kind":"night_log_failed"})", false},
      {R"({"kind":"night_logger"})", false},
      {R"({"kind":"upgrade"})", true},
      {R"({"kind":"upgrade_started"})", false},
      {R"({"kind":"raw_"})", false},
      {R"({"kind":"link_lost"})", false},
      {R"({"kind":"transfer_done"})", false},
      {R"({"kind":"component_installed"})", false},
      {R"({"kind":"view_opened"})", false},
      {R"({"kind":"tunnel_up"})", false},
      {R"({"kind":"Link_lost"})", true},
      {R"({"kind":5})", true},
      {R"({"seq":1})", true},
      {R"({"kind":"worker_ended"})", true},
      {R"({"kind":"command"})", true},
      {R"({"kind":"command","detail":{"args":{}}})", true},
      {R"({"kind":"command","detail":"mount.read"})", true},
      {R"({"kind":"command","detail":{"op":7}})", true},
      {R"({"kind":"reply","detail":{"op":"Mount.Read"}})", true},
      {R"({"kind":"reply","detail":{"op":"mount.read"}})", false},
      {R"({"kind":"command","detail":{"op":"station.events"}})", false},
      {R"({"kind":"command","detail":{"op":"mount.park"}})", true},
      {R"({"kind":"commands","detail":{"op":"mount.read"}})", true},  // only "command" and "reply" look at the op
  };
  for (const auto& c : cases) EXPECT_EQ(night_log_keeps(line(c.event)), c.keep) << c.event;
}

TEST(ClassifyOp, ExactNamesOnly) {
  // Walks the list the program itself uses, so a new query op is covered without a change here.
  for (auto op : NIGHT_LOG_QUERY_OPS) EXPECT_TRUE(classify_op(op)) << op;
  // These are near misses in case, trailing space, prefix and suffix. A looser match would drop
  // real commands such as `mount.park` from the log.
  for (std::string op : {"", "Mount.read", "mount.read ", "mount", "mount.park", "station.eventsx", "image.solve"}) {
    EXPECT_FALSE(classify_op(op)) << op;
  }
}

TEST(NightLogState, AnythingButANonNegativeIntegerSeqCountsAsZero) {
  TempDir dir;
  const auto p = dir / "night-log.json";
  EXPECT_EQ(read_night_log_state(p).seq, 0u);  // missing
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"{\"seq\": 42}", 42},
      {"{\"seq\": 18446744073709551615, \"other\": [1]}", 18446744073709551615ull},
      {"{\"seq\": -1}", 0},
      {"{\"seq\": 4.5}", 0},
      {"{\"seq\": 4.0}", 0},
      {"{\"seq\": \"4\"}", 0},
      {"{\"other\": 4}", 0},
      {"[4]", 0},
      {"not json", 0},
      {"", 0},
      {"{\"seq\": 4} trailing", 0},
  };
  for (const auto& [text, seq] : cases) {
    write_file(p, text);
    EXPECT_EQ(read_night_log_state(p).seq, seq) << text;
  }
}

TEST(ReadJournalLines, HandsOverOnlyLinesWithANonNegativeIntegerSeq) {
  TempDir dir;
  // Record 5 breaks off in the middle of a key and runs into the torn-write marker, so that line
  // doesn't parse and is skipped. The last line has no newline and still counts.
  const std::string text = std::string("{\"seq\":1,\"t\":1,\"kind\":\"a\"}\n") + "\n" + "not json\n" + "[1,2]\n" +
                           "{\"t\":1}\n" + "{\"seq\":-2}\n" + "{\"seq\":2.5}\n" + "{\"seq\":\"3\"}\n" +
                           "{\"seq\":4,\"t\":1,\"kind\":\"b\",\"extra\":{\"x\":1}}\n" + "{\"seq\":5,\"t\":1,\"ki" +
                           "\x1e" + "TARVEK-TORN\n" + "{\"seq\":6}";
  write_file(dir / "events.jsonl", text);
  std::vector<std::uint64_t> seen;
  std::vector<json::Json> lines;
  ASSERT_TRUE(read_journal_lines(dir / "events.jsonl", [&](std::uint64_t seq, json::Json l) {
    seen.push_back(seq);
    lines.push_back(std::move(l));
  }));
  // Bad lines are passed over without an error, and the good ones arrive in file order.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 4, 6}));
  EXPECT_EQ(lines[1]["extra"]["x"], 1);

  // Only a file that can't be read makes the call fail, with the system's text and no added
  // context.
  auto missing = read_journal_lines(dir / "nope.jsonl", [](std::uint64_t, json::Json) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_chain_text(missing.error()), "No such file or directory (os error 2)");
}

TEST(NightLogBody, CompactWithKeysAscendingAtEveryLevel) {
  // The keys are out of order at both levels and inside the array's object. The numbers test the
  // writing: the largest unsigned integer would lose digits as a double, and 0.1 and 1e-7 must
  // come out in their short form.
  const auto ev = line(R"({"seq":3,"t":1700000000.25,"id":"c","kind":"k","detail":{"z":[1,2.5,{"b":1,"a":0.1}],"a":-7,"big":18446744073709551615,"e":1e-7,"u":"é"}})");
  const auto ev2 = line(R"({"seq":4,"t":1700000001,"kind":"k2"})");
  EXPECT_EQ((NightLogUpload{{ev, ev2}, "2023-11-14"}.to_text()),
            "{\"events\":[{\"detail\":{\"a\":-7,\"big\":18446744073709551615,\"e\":1e-7,\"u\":\"é\",\"z\":[1,2.5,{\"a\":0.1,"
            "\"b\":1}]},\"id\":\"c\",\"kind\":\"k\",\"seq\":3,\"t\":1700000000.25},{\"kind\":\"k2\",\"seq\":4,\"t\":1700000001}],"
            "\"night\":\"2023-11-14\"}");
  // A night without events still has both keys, with an empty array.
  EXPECT_EQ((NightLogUpload{{}, "1970-01-01"}.to_text()), "{\"events\":[],\"night\":\"1970-01-01\"}");
}

TEST(NightLogPasses, FirstPassRaisesTheHighestSeqForEveryLineAndTouchesOnlyNewKeptOnes) {
  NightCollection c;
  // `stored` is the limit below which lines are old, and `highest` starts there and rises with the
  // lines seen.
  c.stored = 5;
  c.highest = 5;
  collect_night_event(c, 0, 3, line(R"({"t":1710072000,"kind":"a"})"));          // old
  // A dropped event raises `highest` but touches no night. Otherwise it would count as new again
  // on every later run.
  collect_night_event(c, 0, 9, line(R"({"t":1710158400,"kind":"link_lost"})"));  // new, dropped
  // Seq 7 comes after 9 and is still above the stored 5, so it counts as new. Lines are measured
  // against `stored`, not against `highest`, which stays at 9.
  collect_night_event(c, 0, 7, line(R"({"t":1710158400,"kind":"b"})"));          // new, kept
  EXPECT_EQ(c.highest, 9u);
  EXPECT_EQ(c.touched, (std::set<std::string>{"2024-03-11"}));

  NightLists lists;
  // This old event is taken because its night was touched: the second pass rebuilds the whole
  // night, not just the new part. It still leaves out other nights and dropped kinds.
  group_night_event(lists, c.touched, 0, line(R"({"seq":1,"t":1710158401,"kind":"old"})"));
  group_night_event(lists, c.touched, 0, line(R"({"seq":2,"t":1710072000,"kind":"other night"})"));
  group_night_event(lists, c.touched, 0, line(R"({"seq":3,"t":1710158402,"kind":"raw_frame"})"));
  group_night_event(lists, c.touched, 0, line(R"({"seq":4,"t":1710158403,"kind":"new"})"));
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists["2024-03-11"].size(), 2u);
  EXPECT_EQ(lists["2024-03-11"][0]["kind"], "old");
  EXPECT_EQ(lists["2024-03-11"][1]["kind"], "new");
}

// Runs that end before any request: the host is a closed port, so a request would fail.
TEST(UploadNightLog, RunsThatSendNothing) {
  const std::string nowhere = "127.0.0.1:1";
  struct Case {
    const char* name;
    std::string events;
    std::optional<std::string> state_before;
    std::optional<std::string> state_after;  // none: no file
  };
  // The third row moves the seq to 3 although nothing is sent, and the file is rewritten in
  // indented form. Where the seq doesn't change, the compact text survives, which shows that the
  // file was not written at all.
  const std::vector<Case> cases = {
      {"empty log", "", std::nullopt, std::nullopt},
      {"nothing newer than the stored seq", "{\"seq\":3,\"t\":1710072000,\"kind\":\"a\"}\n", "{\"seq\": 3}",
       "{\"seq\": 3}"},
      {"newer lines all dropped",
       "{\"seq\":1,\"t\":1710072000,\"kind\":\"a\"}\n{\"seq\":2,\"t\":1710072000,\"kind\":\"link_lost\"}\n"
       "{\"seq\":3,\"t\":1710072000,\"kind\":\"reply\",\"detail\":{\"op\":\"mount.read\"}}\n",
       "{\"seq\": 1}", "{\n  \"seq\": 3\n}"},
      {"only unreadable lines are newer", "{\"seq\":1,\"t\":1,\"kind\":\"a\"}\nbad\n", "{\"seq\": 1}", "{\"seq\": 1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "events.jsonl", c.events);
    if (c.state_before) write_file(dir / "night-log.json", *c.state_before);
    // The identity file doesn't exist, so success also shows that it isn't loaded when there is
    // nothing to send.
    auto r = upload_night_log(dir / "events.jsonl", dir / "night-log.json", 0, nowhere, "site-1", dir / "none.json");
    ASSERT_TRUE(r) << error_chain_text(r.error());
    EXPECT_EQ(std::filesystem::exists(dir / "night-log.json"), c.state_after.has_value());
    if (c.state_after) {
      EXPECT_EQ(read_file(dir / "night-log.json"), *c.state_after);
    }
  }
}

TEST(UploadNightLog, FailuresLeaveTheStateAsItWas) {
  TempDir dir;
  write_file(dir / "night-log.json", "{\"seq\": 1}");
  // A missing event log: the system's error without context.
  auto missing = upload_night_log(dir / "events.jsonl", dir / "night-log.json", 0, "127.0.0.1:1", "s", dir / "id.json");
  // The event log has not been created yet, so reading it fails before the identity matters.
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_chain_text(missing.error()), "No such file or directory (os error 2)");
  // An identity that does not load: its own error, before any request.
  write_file(dir / "events.jsonl", "{\"seq\":2,\"t\":1710072000,\"kind\":\"a\"}\n");
  // Seq 2 is newer than the stored 1 and is kept, so this run has something to send and needs the
  // identity. The error has to name the file.
  auto no_identity = upload_night_log(dir / "events.jsonl", dir / "night-log.json", 0, "127.0.0.1:1", "s", dir / "id.json");
  ASSERT_FALSE(no_identity);
  EXPECT_NE(error_chain_text(no_identity.error()).find("id.json"), std::string::npos) << error_chain_text(no_identity.error());
  // The stored seq stays at 1, so a later run takes event 2 as new again and it isn't lost.
  EXPECT_EQ(read_file(dir / "night-log.json"), "{\"seq\": 1}");
}

}  // namespace
}  // namespace tarvek::station::test
