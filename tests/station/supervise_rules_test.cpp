// The rules of a running capture program's passes over their inputs and a set time, without a
// program, a queue or a ledger: what a command gets after the gate, whether a pass forwards a
// command or runs its checks, and which reason ends the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/station/supervise.hpp"
#include "src/station/supervise_internal.hpp"

namespace tarvek::station::test {
namespace {

using namespace std::chrono_literals;
using agent::GateVerdict;

const Instant T0{std::chrono::seconds(1000)};

// "relay in_flight stop+10000ms state", or "answered" when the gate's reply is the answer.
std::string route_text(const CommandRoute& r) {
  if (!r.relay) return r.in_flight || r.stop_deadline || r.state_request ? "answered, yet kept" : "answered";
  std::string out = "relay";
  if (r.in_flight) out += " in_flight";
  if (r.stop_deadline) {
    out += " stop+" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*r.stop_deadline - T0).count()) + "ms";
  }
  if (r.state_request) out += " state";
  return out;
}

TEST(PassRules, ACommandsBookkeepingFollowsItsOpAndTheGate) {
  struct Case {
    const char* op;
    std::optional<GateVerdict> verdict;  // none: the agent keeps no journal
    const char* route;
  };
  const Case cases[] = {
      {"mount.park", std::nullopt, "relay"},
      {"mount.park", GateVerdict::New, "relay in_flight"},
      {"mount.park", GateVerdict::Refused, "answered"},
      {"mount.park", GateVerdict::Known, "answered"},
      {"mount.park", GateVerdict::NotStarted, "answered"},
      {"stop", std::nullopt, "relay stop+10000ms"},
      {"stop", GateVerdict::New, "relay in_flight stop+10000ms"},
      {"stop", GateVerdict::Known, "answered"},
      {"stop", GateVerdict::Refused, "answered"},
      {"station.state", std::nullopt, "relay state"},
      {"station.state", GateVerdict::New, "relay in_flight state"},
      {"station.state", GateVerdict::NotStarted, "answered"},
      {"station.events", GateVerdict::Events, "answered"},
      // Without the journal nothing is answered at the gate: the program gets it as it is.
      {"station.events", std::nullopt, "relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " verdict " + (c.verdict ? std::to_string(static_cast<int>(*c.verdict)) : "none"));
    EXPECT_EQ(route_text(route_for(c.op, c.verdict, T0, 10s)), c.route);
  }
}

TEST(PassRules, ALineThatDidNotArriveIsAnsweredNotReachableOnce) {
  struct Sent {
    bool sent;
    std::uint64_t written, handed;
    Delivery delivery;
  };
  const Sent sends[] = {
      {true, 120, 120, Delivery::Written},
      {true, 40, 120, Delivery::Waiting},
      {false, 40, 120, Delivery::NotReachable},
      {false, 120, 120, Delivery::NotReachable},
  };
  for (const auto& c : sends) {
    EXPECT_EQ(delivery(c.sent, c.written, c.handed), c.delivery) << c.sent << " " << c.written << "/" << c.handed;
  }
  struct Answer {
    bool keeps_journal, was_in_flight;
    NotReachableAnswer answer;
  };
  const Answer answers[] = {
      {true, true, NotReachableAnswer::StoreAndReply},
      {true, false, NotReachableAnswer::None},  // answered already (by the program or before)
      {false, false, NotReachableAnswer::Reply},
  };
  for (const auto& c : answers) {
    EXPECT_EQ(not_reachable_answer(c.keeps_journal, c.was_in_flight), c.answer) << c.keeps_journal << c.was_in_flight;
  }
}

TEST(PassRules, ChecksFallDueAPassWaitAfterTheyRanAndTakeOnlyTheCommandsWaitingThen) {
  struct Case {
    const char* name;
    std::chrono::milliseconds since_checks;
    std::optional<std::size_t> burst_left;
    std::size_t waiting;
    bool forward;
    std::optional<std::size_t> burst_after;
  };
  const Case cases[] = {
      {"not due: a waiting command goes first", 99ms, std::nullopt, 3, true, std::nullopt},
      {"not due, none waiting", 99ms, std::nullopt, 0, false, std::nullopt},
      {"due: the waiting ones are counted", 100ms, std::nullopt, 3, true, 2},
      {"due, none waiting", 100ms, std::nullopt, 0, false, 0},
      {"due, the last of the burst", 150ms, 1, 5, true, 0},
      {"due, burst done: later arrivals wait", 150ms, 0, 5, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PassChoice choice = choose_pass(T0, T0 - c.since_checks, c.burst_left, c.waiting, 100ms);
    EXPECT_EQ(choice.forward, c.forward);
    EXPECT_EQ(choice.burst_left, c.burst_after);
  }
}

TEST(PassRules, AFeedThatKeepsTheQueueFullCannotPutTheChecksOff) {
  // The passes of a run over a set time, as run_pass takes them: "C" forwards one command, "K"
  // runs the checks (and notes their time). Commands arrive between passes.
  struct Case {
    const char* name;
    std::size_t queued;      // at the start
    bool due_at_start;       // the checks last ran a pass wait ago; otherwise just now
    std::size_t feed;        // commands arriving after every pass
    std::chrono::milliseconds forward_takes;
    int passes;
    const char* pattern;
  };
  const Case cases[] = {
      {"nothing comes", 0, false, 0, 1ms, 4, "KKKK"},
      {"a few, before the checks are due", 3, false, 0, 1ms, 5, "CCCKK"},
      {"a burst when they are due", 5, true, 0, 1ms, 7, "CCCCCKK"},
      {"arrivals after the due moment wait for the checks", 2, true, 1, 1ms, 6, "CCKCCC"},
      {"one a pass, slow forwards", 1, false, 1, 30ms, 13, "CCCCCKCCCCCCK"},
      {"a growing queue", 1, false, 2, 30ms, 13, "CCCCCCCCCKCCC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instant now = T0;
    Instant last_checks = c.due_at_start ? T0 - 100ms : T0;
    std::optional<std::size_t> burst_left;
    std::size_t queued = c.queued;
    std::string pattern;
    for (int pass = 0; pass < c.passes; ++pass) {
      const PassChoice choice = choose_pass(now, last_checks, burst_left, queued, 100ms);
      burst_left = choice.burst_left;
      if (choice.forward) {
        ASSERT_GT(queued, 0u);
        --queued;
        now += c.forward_takes;
        pattern += 'C';
      } else {
        last_checks = now;  // a command waiting ends the checks' wait at once
        burst_left.reset();
        pattern += 'K';
      }
      queued += c.feed;
    }
    EXPECT_EQ(pattern, c.pattern);
  }
}

TEST(PassRules, StopReasonsInTheirOrderWhenSeveralHold) {
  struct Case {
    const char* name;
    bool stop, restart;
    std::vector<std::chrono::milliseconds> deadlines;  // from now
    std::chrono::milliseconds since_switch_check;
    bool rolled_back, ended;
    std::optional<std::string_view> reason;
    const char* asked;  // the probes run, in order
  };
  const Case cases[] = {
      {"all at once", true, true, {-1ms}, 2001ms, true, true, stop_reason::SERVICE_STOP, ""},
      {"restart before the rest", false, true, {-1ms}, 2001ms, true, true, stop_reason::SERVICE_RESTART, ""},
      {"a stop's answer due just before now", false, false, {-1ms}, 2001ms, true, true,
       stop_reason::STOP_NOT_ANSWERED, ""},
      {"a stop's answer due now", false, false, {0ms}, 2001ms, true, true, stop_reason::STOP_NOT_ANSWERED, ""},
      {"any of several stops", false, false, {5s, 0ms}, 0ms, false, false, stop_reason::STOP_NOT_ANSWERED, ""},
      {"a stop's answer due just after now", false, false, {1ms}, 2001ms, true, true,
       stop_reason::SWITCH_NOT_CONFIRMED, "switch"},
      {"switch rolled back before the end", false, false, {}, 2001ms, true, true, stop_reason::SWITCH_NOT_CONFIRMED,
       "switch"},
      {"switch checked, kept", false, false, {}, 2001ms, false, true, stop_reason::ENDED, "switch ended"},
      {"switch check not due yet", false, false, {}, 2000ms, true, true, stop_reason::ENDED, "ended"},
      {"the run goes on", false, false, {1ms}, 2001ms, false, false, std::nullopt, "switch ended"},
      {"the run goes on, no switch check", false, false, {}, 0ms, true, false, std::nullopt, "ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StopDeadline> deadlines;
    for (auto d : c.deadlines) deadlines.push_back({"id", T0 + d});
    std::string asked;
    auto ask = [&](const char* probe, bool answer) {
      asked += std::string(asked.empty() ? "" : " ") + probe;
      return answer;
    };
    const StopProbes probes{[&] { return ask("switch", c.rolled_back); }, [&] { return ask("ended", c.ended); }};
    const StopFacts facts{c.stop, c.restart, deadlines, T0 - c.since_switch_check};
    EXPECT_EQ(reason_to_end(T0, facts, 2000ms, probes), c.reason);
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace tarvek::station::test
