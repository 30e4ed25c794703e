#include "cmd/relay-agent/controlplane/heartbeat.hpp"

#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace agent {
namespace {

using namespace std::chrono_literals;
using Clock = TickSource::Clock;

// The report is the compact JSON object of nine zero members in key order: 135 bytes.
TEST(HeartbeatReport, IsTheFixedCompactObject) {
  EXPECT_EQ(kHeartbeatReport.size(), 135u);
  const auto doc = nlohmann::ordered_json::parse(kHeartbeatReport, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) {
    keys.push_back(k);
    if (k == "udpReachable") {
      EXPECT_EQ(v, false);
    } else {
      EXPECT_TRUE(v.is_number_integer()) << k;
      EXPECT_EQ(v, 0) << k;
    }
  }
  const std::vector<std::string> want = {"activeSessions", "cpuPct",   "egressMbps",
                                         "ingressMbps",    "jitterMs", "memPct",
                                         "packetLossPct",  "rttMs",    "udpReachable"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(doc.dump(), kHeartbeatReport);  // compact: no blank, no line break
}

// Intervals under 5 s get 5 s; the rest stand; those past 64-bit nanoseconds are capped.
TEST(HeartbeatInterval, HasAFloorOfFiveSecondsAndACap) {
  const std::vector<std::pair<std::int64_t, std::chrono::nanoseconds>> cases = {
      {0, 5s},
      {-3, 5s},
      {4, 5s},
      {5, 5s},
      {15, 15s},
      {3600, 1h},
      {std::numeric_limits<std::int64_t>::min(), 5s}};
  for (const auto& [sec, want] : cases) {
    EXPECT_EQ(heartbeatInterval(sec), want) << sec;
  }
  const auto big = heartbeatInterval(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(big.count(), std::numeric_limits<std::int64_t>::max() / 1'000'000'000 * 1'000'000'000);
}

// The answer's status: one JSON object, key in any letter case, the last string member wins,
// nothing nested and nothing malformed counts.
TEST(AnswerStatus, ReadsTheLastStatusStringOfTheObject) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"status":"draining"})", "draining"},
      {" \n{\"status\" : \"draining\"}\t\r\n", "draining"},
      {R"({"Status":"draining"})", "draining"},
      {R"({"STATUS":"draining"})", "draining"},
      {R"({"sTaTuS":"x"})", "x"},
      {"{\"\xc5\xbftatus\":\"draining\"}", "draining"},  // long s folds to s
      {R"({"status":"Draining"})", "Draining"},
      {R"({"status":"dra\u0069ning"})", "draining"},
      {R"({"status":"draining","status":"ok"})", "ok"},
      {R"({"status":"ok","STATUS":"draining"})", "draining"},
      {R"({"status":"draining","status":5})", "draining"},
      {R"({"status":"draining","status":null})", "draining"},
      {R"({"status":5})", std::nullopt},
      {R"({"state":"draining"})", std::nullopt},
      {R"({"x":{"status":"draining"}})", std::nullopt},
      {R"({"x":[{"status":"draining"}],"y":1})", std::nullopt},
      {R"(["status","draining"])", std::nullopt},
      {R"("draining")", std::nullopt},
      {R"({"status":"draining"} {})", std::nullopt},
      {R"({"status":"draining")", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(answerStatus(body), want) << body;
  }
}

// A virtual clock: waiting moves the time to the deadline at once.
struct FakeTicks {
  Clock::time_point now = Clock::time_point(1000h);
  std::vector<Clock::time_point> waits;

  TickSource source() {
    TickSource t;
    t.now = [this] { return now; };
    t.waitUntil = [this](std::stop_token stop, Clock::time_point deadline) {
      if (stop.stop_requested()) {
        return false;
      }
      waits.push_back(deadline);
      now = std::max(now, deadline);
      return true;
    };
    return t;
  }
};

// Runs the loop on the virtual clock with beats lasting `durations` (the last one repeats)
// and returns when each of `count` beats started, relative to the start.
std::vector<std::chrono::seconds> beatStarts(std::chrono::seconds interval,
                                             std::vector<std::chrono::seconds> durations,
                                             std::size_t count) {
  FakeTicks ticks;
  const auto start = ticks.now;
  std::stop_source stop;
  std::vector<std::chrono::seconds> starts;
  runHeartbeats(
      stop.get_token(), interval,
      [&] {
        starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(ticks.now - start));
        ticks.now += durations[std::min(starts.size() - 1, durations.size() - 1)];
        if (starts.size() == count) {
          stop.request_stop();
        }
      },
      ticks.source());
  return starts;
}

// The first beat goes out at once; quick beats follow the grid of the interval.
TEST(RunHeartbeats, BeatsAtOnceThenOnTheGrid) {
  const std::vector<std::chrono::seconds> want = {0s, 15s, 30s, 45s};
  EXPECT_EQ(beatStarts(15s, {1s}, 4), want);
}

// A beat that outlasts the interval is followed at once by the next, and the ticks missed
// meanwhile are not made up: with 15 s and a control plane taking 40 s, beats start 40 s apart.
TEST(RunHeartbeats, SlowBeatsAreFollowedAtOnceWithoutCatchingUp) {
  const std::vector<std::chrono::seconds> want = {0s, 40s, 80s, 120s};
  EXPECT_EQ(beatStarts(15s, {40s}, 4), want);
}

// After a slow beat the ticks keep to the grid laid from the start, not from the late beat.
TEST(RunHeartbeats, TicksKeepToTheGridFromTheStart) {
  const std::vector<std::chrono::seconds> want = {0s, 20s, 30s, 45s, 74s, 75s};
  EXPECT_EQ(beatStarts(15s, {20s, 1s, 1s, 29s, 1s}, 6), want);
}

// A stop seen between beats ends the loop without another beat.
TEST(RunHeartbeats, StopsBetweenBeats) {
  FakeTicks ticks;
  std::stop_source stop;
  int beats = 0;
  runHeartbeats(
      stop.get_token(), 5s,
      [&] {
        ++beats;
        stop.request_stop();
      },
      ticks.source());
  EXPECT_EQ(beats, 1);
  EXPECT_TRUE(ticks.waits.empty());
}

// The real wait ends at its deadline, or at once when a stop is requested from another thread.
TEST(TickSource, SteadyWaitEndsAtDeadlineOrStop) {
  const TickSource t = TickSource::steady();
  std::stop_source none;
  const auto before = Clock::now();
  EXPECT_TRUE(t.waitUntil(none.get_token(), before + 20ms));
  EXPECT_GE(Clock::now(), before + 20ms);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(t.waitUntil(stop.get_token(), Clock::time_point::max()));
}

}  // namespace
}  // namespace agent
