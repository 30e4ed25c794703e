// Time: the bounds on waits for a control plane that never answers, and the heartbeat loop's
// ticks against a slow control plane.
#include <thread>

#include <gtest/gtest.h>

#include "cmd/relay-agent/controlplane/control_plane.hpp"
#include "cmd/relay-agent/controlplane/heartbeat.hpp"
#include "tests/control_plane/fixture_server.hpp"
#include "tests/control_plane/support.hpp"

namespace {

using namespace std::chrono_literals;
using fixture::Reply;
using fixture::Request;
using fixture::Server;
using Clock = std::chrono::steady_clock;

Reply hang() {
  Reply r;
  r.hang = true;
  return r;
}

// A request's bound ends a call to a control plane that accepts and never answers.
TEST(BoundedWaits, RequestTimeoutEndsAHungCall) {
  Server server([](const Request&) { return hang(); });
  agent::HttpClient client(cptest::configFrom({}));
  auto req = agent::controlPlaneRequest(server.base(), "tok", agent::kHeartbeatPath, "{}");
  ASSERT_TRUE(req.has_value());
  req->timeout = 300ms;
  const auto start = Clock::now();
  auto got = client.send(*req);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("timed out"), std::string::npos) << got.error();
  EXPECT_GE(took, 250ms);  // libcurl counts whole milliseconds
  EXPECT_LT(took, 10s);
}

// The unregister call returns (with an error) even when the control plane hangs, so a stop
// always completes.
TEST(BoundedWaits, UnregisterReturnsWhenTheControlPlaneHangs) {
  const agent::HttpClient client(cptest::configFrom({}));
  Server server([](const Request&) { return hang(); });
  const auto start = Clock::now();
  auto got = agent::postNoBody(client, server.base(), "tok", std::string(agent::kUnregisterPath));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("timed out"), std::string::npos) << got.error();
  EXPECT_GE(took, agent::kPostNoBodyTimeout - 50ms);
  EXPECT_LT(took, agent::kPostNoBodyTimeout + 10s);
  EXPECT_EQ(server.requests().size(), 1u);
}

// With a 15 s interval and a control plane that takes 40 s to answer, each beat starts as soon
// as the previous one has ended and the missed ticks are not made up. The server answers at
// once in real time and moves the loop's clock by 40 s instead.
TEST(HeartbeatTiming, SlowControlPlaneGetsBeatsBackToBack) {
  std::atomic<std::int64_t> virtualNs{0};
  const auto origin = Clock::time_point(100h);
  auto now = [&] { return origin + std::chrono::nanoseconds(virtualNs.load()); };
  std::vector<std::chrono::seconds> serverSaw;
  std::mutex m;
  Server server([&](const Request&) {
    {
      std::lock_guard lock(m);
      serverSaw.push_back(std::chrono::duration_cast<std::chrono::seconds>(now() - origin));
    }
    virtualNs += std::chrono::nanoseconds(40s).count();
    return Reply{};
  });
  agent::TickSource ticks;
  ticks.now = now;
  std::vector<std::chrono::seconds> waits;
  ticks.waitUntil = [&](std::stop_token stop, Clock::time_point deadline) {
    if (stop.stop_requested()) {
      return false;
    }
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(deadline - origin));
    virtualNs = std::max(virtualNs.load(), (deadline - origin).count());
    return true;
  };
  agent::HttpClient client(cptest::configFrom({}));
  std::stop_source stop;
  std::atomic<bool> drain{false};
  int beats = 0;
  cptest::LogCapture log;
  agent::runHeartbeats(
      stop.get_token(), 15s,
      [&] {
        agent::doBeat(client, server.base(), "tok", drain);
        if (++beats == 4) {
          stop.request_stop();
        }
      },
      ticks);
  EXPECT_EQ(serverSaw, (std::vector<std::chrono::seconds>{0s, 40s, 80s, 120s}));
  EXPECT_TRUE(waits.empty()) << "the loop waited although a tick was pending";
  EXPECT_TRUE(log.messages().empty());
}

// The product loop sends its first beat at once, not after an interval, and a stop requested
// between beats ends it without waiting for the next tick.
TEST(HeartbeatTiming, LoopBeatsAtOnceAndStopsBetweenBeats) {
  const agent::HttpClient client(cptest::configFrom({}));
  Server server([](const Request&) { return Reply{}; });
  std::atomic<bool> drain{false};
  const auto start = Clock::now();
  std::jthread loop([&](std::stop_token stop) {
    agent::heartbeatLoop(stop, client, server.base(), "tok", 0, drain);
  });
  ASSERT_TRUE(server.waitForRequests(1, 4s));  // the 5 s interval has not passed yet
  const auto reqs = server.requests();
  EXPECT_LT(reqs[0].received - start, 4s);
  EXPECT_EQ(reqs[0].body, agent::kHeartbeatReport);
  loop.request_stop();
  loop.join();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
