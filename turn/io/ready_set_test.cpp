#include "turn/io/ready_set.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace turn {
namespace {

using udp = asio::ip::udp;
using namespace std::chrono_literals;

struct Counter : ReadyTarget {
  std::function<void()> action;
  int calls = 0;
  void onReadable() override {
    ++calls;
    if (action) {
      action();
    }
  }
};

struct Socket {
  explicit Socket(asio::io_context& io)
      : s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  udp::socket s;
  void drain() {
    std::array<char, 64> buf;
    udp::endpoint from;
    std::error_code ec;
    while (s.available(ec) > 0) {
      s.receive_from(asio::buffer(buf), from, 0, ec);
    }
  }
};

class ReadySetTest : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<ReadySet> make() {
    return GetParam() ? makeReadySet(io) : makeWaitingReadySet(io);
  }
  void poke(Socket& to) { sender.s.send_to(asio::buffer("x", 1), to.s.local_endpoint()); }
  void runFor(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }
  /// Runs the loop until `done` holds or 2 s pass, so that a loaded machine only slows it.
  void runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      runFor(5ms);
    }
  }

  asio::io_context io;
  Socket sender{io};
};

// Each socket with data is reported; one whose data stays unread is reported again; an
// unwatched socket is not, even with data waiting.
TEST_P(ReadySetTest, ReportsUntilReadOrUnwatched) {
  auto set = make();
  Socket a(io), b(io);
  auto ta = std::make_shared<Counter>();
  auto tb = std::make_shared<Counter>();
  ta->action = [&] { a.drain(); };  // b's target leaves its datagram unread
  auto tokA = set->watch(a.s, ta);
  auto tokB = set->watch(b.s, tb);
  ASSERT_TRUE(tokA && tokB);

  runFor(20ms);
  EXPECT_EQ(ta->calls, 0);
  EXPECT_EQ(tb->calls, 0);

  poke(a);
  poke(b);
  runUntil([&] { return ta->calls >= 1 && tb->calls > 1; });
  runFor(20ms);
  EXPECT_EQ(ta->calls, 1);
  EXPECT_GT(tb->calls, 1);  // still readable, so reported again and again

  set->unwatch(b.s, *tokB);
  const int before = tb->calls;
  poke(a);
  runUntil([&] { return ta->calls >= 2; });
  runFor(20ms);
  EXPECT_EQ(ta->calls, 2);
  EXPECT_EQ(tb->calls, before);
  set->close();
}

// A target may unwatch another whose report is due in the same wake: that one is not called.
TEST_P(ReadySetTest, UnwatchedDuringAWakeIsNotReported) {
  auto set = make();
  Socket a(io), b(io);
  auto ta = std::make_shared<Counter>();
  auto tb = std::make_shared<Counter>();
  ReadySet::Token tokA = 0;
  ReadySet::Token tokB = 0;
  // Whichever is reported first drops the other.
  ta->action = [&] {
    a.drain();
    set->unwatch(b.s, tokB);
  };
  tb->action = [&] {
    b.drain();
    set->unwatch(a.s, tokA);
  };
  tokA = *set->watch(a.s, ta);
  tokB = *set->watch(b.s, tb);
  poke(a);
  poke(b);
  runUntil([&] { return ta->calls + tb->calls >= 1; });
  runFor(20ms);
  EXPECT_EQ(ta->calls + tb->calls, 1);
  set->close();
}

// The wake's end comes after every report of that wake: each report is followed by a flush
// before the loop waits again, none precedes its reports, and a closed set calls it no more.
TEST_P(ReadySetTest, AfterWakeFollowsTheReportsOfItsWake) {
  auto set = make();
  Socket a(io), b(io);
  std::vector<char> events;
  auto ta = std::make_shared<Counter>();
  auto tb = std::make_shared<Counter>();
  ta->action = [&] {
    a.drain();
    events.push_back('a');
  };
  tb->action = [&] {
    b.drain();
    events.push_back('b');
  };
  set->afterWake([&] { events.push_back('|'); });
  ASSERT_TRUE(set->watch(a.s, ta));
  ASSERT_TRUE(set->watch(b.s, tb));
  poke(a);
  poke(b);
  runUntil([&] { return ta->calls >= 1 && tb->calls >= 1; });
  runFor(20ms);
  ASSERT_EQ(ta->calls, 1);
  ASSERT_EQ(tb->calls, 1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), '|');
  EXPECT_NE(events.front(), '|');
  // Between two flushes come only reports, and never a report after the last flush.
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_FALSE(events[i] == '|' && events[i - 1] == '|') << "a flush with no report before it";
  }
#if defined(__linux__)
  if (GetParam()) {
    // One epoll wake takes both sockets when both were ready before the loop ran.
    EXPECT_EQ(std::string(events.begin(), events.end()).find('|'), 2u);
  }
#endif

  set->close();
  const std::size_t seen = events.size();
  poke(a);
  runFor(30ms);
  EXPECT_EQ(events.size(), seen);
}

// With nothing watched the set leaves the loop no work, so run() returns; watching again
// brings the reports back.
TEST_P(ReadySetTest, IdleSetLetsTheLoopEnd) {
  auto set = make();
  Socket a(io);
  auto ta = std::make_shared<Counter>();
  ta->action = [&] { a.drain(); };
  auto tok = set->watch(a.s, ta);
  ASSERT_TRUE(tok);
  set->unwatch(a.s, *tok);
  io.restart();
  const auto start = std::chrono::steady_clock::now();
  io.run_for(2s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  tok = set->watch(a.s, ta);
  ASSERT_TRUE(tok);
  poke(a);
  runUntil([&] { return ta->calls >= 1; });
  EXPECT_EQ(ta->calls, 1);
  set->close();
}

INSTANTIATE_TEST_SUITE_P(Both, ReadySetTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Platform" : "Waiting"; });

}  // namespace
}  // namespace turn
