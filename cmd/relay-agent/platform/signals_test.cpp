#include "cmd/relay-agent/platform/signals.hpp"

#include <csignal>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Once registered, a stop signal no longer ends the process: it fills the queue, and the
// queue keeps the first signal.
TEST(StopSignals, FirstSignalFillsTheQueue) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });

  auto signals = agent::registerStopSignals(io);
  ASSERT_TRUE(signals.has_value()) << signals.error();
  EXPECT_EQ((*signals)->waitFirstFor(0ms), std::nullopt);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ((*signals)->waitFirstFor(10s), SIGTERM);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ((*signals)->waitFirst(), SIGTERM);

  work.reset();
  io.stop();
  loop.join();
}

// A reason the agent puts in the queue ends the wait as a signal does, and a signal after it
// is dropped; the queue still holds the agent's reason.
TEST(StopSignals, AgentsOwnReasonFillsTheSameQueue) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });

  auto slot = std::make_shared<agent::StopSlot>();
  auto signals = agent::registerStopSignals(io, slot);
  ASSERT_TRUE(signals.has_value()) << signals.error();
  EXPECT_EQ((*signals)->waitFirstFor(0ms), std::nullopt);
  slot->put(0);
  EXPECT_EQ((*signals)->waitFirstFor(10s), 0);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  std::this_thread::sleep_for(50ms);  // the signal is taken on the loop
  EXPECT_EQ((*signals)->waitFirst(), 0);

  work.reset();
  io.stop();
  loop.join();
}

// A signal after the first keeps the first in the queue and is counted, so a stop that waits
// can see it; no more than were put are ever seen.
TEST(StopSignals, LaterSignalsAreCounted) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });

  auto slot = std::make_shared<agent::StopSlot>();
  auto signals = agent::registerStopSignals(io, slot);
  ASSERT_TRUE(signals.has_value()) << signals.error();
  EXPECT_FALSE(slot->waitMoreThan(0, 0ms));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ((*signals)->waitFirstFor(10s), SIGTERM);
  EXPECT_TRUE(slot->waitMoreThan(0, 0ms));
  EXPECT_FALSE(slot->waitMoreThan(1, 20ms));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(slot->waitMoreThan(1, 10s));
  EXPECT_FALSE(slot->waitMoreThan(2, 20ms));
  EXPECT_EQ((*signals)->waitFirst(), SIGTERM);

  work.reset();
  io.stop();
  loop.join();
}

}  // namespace
