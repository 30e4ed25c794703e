// The expiry timer's contract, in virtual time on ManualClock, and once on the system clock.

#include "turn/core/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <asio/io_context.hpp>

namespace turn {
namespace {

using namespace std::chrono_literals;

struct DeadlineTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  int fired = 0;

  std::unique_ptr<Deadline> armed(DeadlineClock::Clock::duration after) {
    auto d = std::make_unique<Deadline>(io.get_executor(), clock);
    d->start(after, nullptr, [this] { ++fired; });
    return d;
  }
  void advance(DeadlineClock::Clock::duration by) {
    clock->advance(by);
    io.restart();
    io.poll();
  }
};

// A deadline fires once, exactly when its time has passed, and not before.
TEST_F(DeadlineTest, FiresOnceWhenDue) {
  auto d = armed(10ms);
  advance(9ms);
  EXPECT_EQ(fired, 0);
  advance(1ms);
  EXPECT_EQ(fired, 1);
  advance(1h);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock->waiting(), 0u);
}

// Extending before the deadline moves it and reports true; extending after it passed (its
// expiry woken but not yet run) reports false and the new deadline holds.
TEST_F(DeadlineTest, ExtendMovesTheDeadline) {
  auto d = armed(10ms);
  advance(5ms);
  EXPECT_TRUE(d->extend(10ms));
  advance(9ms);
  EXPECT_EQ(fired, 0);
  clock->advance(1ms);  // due now, but the loop has not run the expiry yet
  EXPECT_FALSE(d->extend(10ms));
  advance(9ms);
  EXPECT_EQ(fired, 0);
  advance(1ms);
  EXPECT_EQ(fired, 1);
}

// A cancelled deadline never fires, even when its woken waiter is still queued.
TEST_F(DeadlineTest, CancelledNeverFires) {
  for (bool wokenFirst : {false, true}) {
    SCOPED_TRACE(wokenFirst);
    fired = 0;
    auto d = armed(10ms);
    if (wokenFirst) {
      clock->advance(10ms);
    }
    d->cancel();
    EXPECT_EQ(clock->waiting(), 0u);
    advance(1h);
    EXPECT_EQ(fired, 0);
  }
}

// The waiter keeps its owner alive until it has run.
TEST_F(DeadlineTest, KeepHoldsTheOwner) {
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owner;
  Deadline d(io.get_executor(), clock);
  d.start(10ms, owner, [this] { ++fired; });
  owner.reset();
  EXPECT_FALSE(watch.expired());
  advance(10ms);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(watch.expired());
}

// On the system clock a short deadline fires by itself while the loop runs.
TEST(SystemDeadline, FiresOnTheLoop) {
  asio::io_context io;
  bool fired = false;
  Deadline d(io.get_executor(), systemDeadlineClock());
  d.start(1ms, nullptr, [&] { fired = true; });
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (!fired && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(10ms);
  }
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace turn
