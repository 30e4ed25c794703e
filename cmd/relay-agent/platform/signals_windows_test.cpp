#include "cmd/relay-agent/platform/signals.hpp"

#include <windows.h>

#include <csignal>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Once registered, a console Ctrl+Break (or Ctrl+C) no longer ends the process: it fills the
// queue as an interrupt, and the queue keeps the first one.
TEST(StopSignals, FirstConsoleEventFillsTheQueue) {
  // A process started without a console (as under a test runner) gets one of its own, so the
  // events below have a console to go to.
  (void)::AllocConsole();
  asio::io_context io;
  auto signals = agent::registerStopSignals(io);
  ASSERT_TRUE(signals.has_value()) << signals.error();
  EXPECT_EQ((*signals)->waitFirstFor(0ms), std::nullopt);
  // Sent to every process of this console, this one included.
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) << ::GetLastError();
  EXPECT_EQ((*signals)->waitFirstFor(10s), SIGINT);
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) << ::GetLastError();
  EXPECT_EQ((*signals)->waitFirst(), SIGINT);
}

}  // namespace
