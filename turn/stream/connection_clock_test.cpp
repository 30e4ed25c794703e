#include "turn/stream/connection_clock.hpp"

#include <gtest/gtest.h>

namespace turn {
namespace {

using namespace std::chrono_literals;
using TimePoint = ConnectionClock::TimePoint;

const TimePoint t0{};
const StreamTimeouts limits{};

// Each limit is due exactly when its time has passed, and not a moment before.
TEST(ConnectionClock, EachLimitAtItsTime) {
  struct Case {
    const char* name;
    std::function<void(ConnectionClock&)> story;  // what happened from t0 on
    std::chrono::seconds quiet;                   // last moment with nothing due, from t0
    std::optional<StreamClose> then;              // due one second later
  };
  const std::vector<Case> cases = {
      {"nothing ever arrives", [](ConnectionClock&) {}, 9s, StreamClose::FirstMessageTimeout},
      {"half a message, then silence",
       [](ConnectionClock& c) { c.partial(true, t0 + 1s); }, 9s,
       StreamClose::FirstMessageTimeout},
      {"a message, no allocation",
       [](ConnectionClock& c) {
         c.message();
         c.allocation(false, t0 + 1s);
       },
       59s, StreamClose::NoAllocation},
      {"a message, then part of the next held",
       [](ConnectionClock& c) {
         c.message();
         c.allocation(true, t0 + 1s);
         c.partial(true, t0 + 5s);
       },
       34s, StreamClose::PartialTimeout},
      {"an allocation that ends at 100 s",
       [](ConnectionClock& c) {
         c.message();
         c.allocation(true, t0 + 1s);
         c.allocation(false, t0 + 100s);
       },
       159s, StreamClose::NoAllocation},
  };
  for (const Case& c : cases) {
    ConnectionClock clock(t0);
    c.story(clock);
    EXPECT_EQ(clock.overdue(t0 + c.quiet, limits), std::nullopt) << c.name;
    EXPECT_EQ(clock.overdue(t0 + c.quiet + 1s, limits), c.then) << c.name;
  }
}

// A connection that keeps its allocation and completes its messages is never due; a partial
// message that completes clears its limit, and a later one starts it afresh.
TEST(ConnectionClock, LiveConnectionNeverDue) {
  ConnectionClock clock(t0);
  clock.message();
  clock.allocation(true, t0 + 1s);
  for (auto t = 1s; t < 3600s; t += 20s) {
    clock.partial(true, t0 + t);
    clock.partial(false, t0 + t + 10s);
    clock.allocation(true, t0 + t + 10s);
    EXPECT_EQ(clock.overdue(t0 + t + 19s, limits), std::nullopt) << t.count();
  }
  clock.partial(true, t0 + 4000s);
  EXPECT_EQ(clock.overdue(t0 + 4029s, limits), std::nullopt);
  EXPECT_EQ(clock.overdue(t0 + 4030s, limits), StreamClose::PartialTimeout);
}

// A client whose every read completes a message and leaves part of the next one is never
// due: each completed message restarts the partial limit. One that stops completing is due a
// partial limit after the last message it completed.
TEST(ConnectionClock, PartialLimitRestartsWithEachCompletedMessage) {
  ConnectionClock clock(t0);
  clock.allocation(true, t0);
  auto t = 0s;
  for (; t < 120s; t += 1s) {
    clock.message();
    clock.partial(true, t0 + t);
    EXPECT_EQ(clock.overdue(t0 + t + 1s, limits), std::nullopt) << t.count();
  }
  // Reads that bring bytes of the held message, but never its end.
  for (auto u = t; u < t + 29s; u += 1s) {
    clock.partial(true, t0 + u);
  }
  EXPECT_EQ(clock.overdue(t0 + t - 1s + 29s, limits), std::nullopt);
  EXPECT_EQ(clock.overdue(t0 + t - 1s + 30s, limits), StreamClose::PartialTimeout);
}

// Observing "no allocation" again does not restart its time: only an allocation does.
TEST(ConnectionClock, NoAllocationTimeIsNotReset) {
  ConnectionClock clock(t0);
  clock.message();
  for (auto t = 0s; t <= 60s; t += 1s) {
    clock.allocation(false, t0 + t);
  }
  EXPECT_EQ(clock.overdue(t0 + 60s, limits), StreamClose::NoAllocation);
}

}  // namespace
}  // namespace turn
