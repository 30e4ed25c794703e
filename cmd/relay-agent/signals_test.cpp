#include "cmd/relay-agent/signals.hpp"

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

}  // namespace
