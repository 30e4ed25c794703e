/*
 * Tests the prefix under fixed time zones, and the newline rule of logLine through a capturing
 * sink. ScopedTimeZone sets TZ and calls tzset for one block, then puts the earlier value back, so
 * each block's expectations depend only on its own zone.
 */
#include "cmd/relay-agent/platform/log.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/relay-agent/platform/log_test_support.hpp"

namespace {

struct ScopedTimeZone {
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      saved = old;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (saved) {
      ::setenv("TZ", saved->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Empty when TZ was unset, so the destructor unsets it rather than setting an empty zone.
  std::optional<std::string> saved;
};

// The prefix is the local date and time, zero-padded, on a 24-hour clock, then a blank.
TEST(LogPrefix, LocalDateAndTime) {
  {
    ScopedTimeZone utc("UTC0");
    EXPECT_EQ(agent::logPrefix(0), "1970/01/01 00:00:00 ");
    EXPECT_EQ(agent::logPrefix(1700000000), "2023/11/14 22:13:20 ");
    EXPECT_EQ(agent::logPrefix(1704067199), "2023/12/31 23:59:59 ");
  }
  {
    // A POSIX zone five hours behind UTC with no daylight rule: 1700000000 is 22:13:20 UTC, so it
    // reads 17:13:20 here.
    ScopedTimeZone fiveWest("XST5");
    EXPECT_EQ(agent::logPrefix(0), "1969/12/31 19:00:00 ");
    EXPECT_EQ(agent::logPrefix(1700000000), "2023/11/14 17:13:20 ");
  }
}

// Each line is the prefix and the message, with a newline added only when missing.
TEST(LogLine, PrefixAndNewlineRule) {
  std::vector<std::string> lines;
  agent::setLogSink([&lines](std::string_view line) { lines.emplace_back(line); });
  agent::logLine("relay-agent: one");
  agent::logLine("relay-agent: two\n");
  // An empty message still yields a line: the prefix and a lone newline.
  agent::logLine("");
  agent::logLine("a\nb");
  // Clearing the sink sends later lines to standard error again.
  agent::setLogSink({});

  const std::string want[] = {"relay-agent: one\n", "relay-agent: two\n", "\n", "a\nb\n"};
  ASSERT_EQ(lines.size(), std::size(want));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(agent::testing::hasDatePrefix(lines[i])) << lines[i];
    // The prefix is always 20 characters, so what follows it must be the message with its newline.
    EXPECT_EQ(lines[i].substr(20), want[i]);
  }
}

}  // namespace
