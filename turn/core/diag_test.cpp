#include "turn/core/diag.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

namespace turn {
namespace {

// True when `line` has the shape of `pattern`, in which '#' stands for any digit.
bool shaped(std::string_view line, std::string_view pattern) {
  if (line.size() != pattern.size()) {
    return false;
  }
  for (std::size_t i = 0; i < line.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (pattern[i] == '#' ? !digit : line[i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

struct Captured {
  std::vector<std::string> lines;
  LineSink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// Each level has its prefix and time form; debug and trace name the calling source line.
TEST(Diagnostics, LineFormats) {
  Captured out;
  Logger log("turn", Level::Trace, out.sink());
  log.error("e");
  log.warning("w");
  log.info("i");
  log.debug("d");
  const int debugLine = __LINE__ - 1;
  log.trace("t");
  ASSERT_EQ(out.lines.size(), 5u);
  const std::string date = "####/##/## ##:##:## ";
  EXPECT_TRUE(shaped(out.lines[0], "turn ERROR: " + date + "e\n")) << out.lines[0];
  EXPECT_TRUE(shaped(out.lines[1], "turn WARNING: " + date + "w\n")) << out.lines[1];
  EXPECT_TRUE(shaped(out.lines[2], "turn INFO: " + date + "i\n")) << out.lines[2];
  EXPECT_TRUE(shaped(out.lines[3], "turn DEBUG: ##:##:##.###### diag_test.cpp:" +
                                       std::to_string(debugLine) + ": d\n"))
      << out.lines[3];
  EXPECT_TRUE(shaped(out.lines[4], "turn TRACE: ##:##:##.###### diag_test.cpp:" +
                                       std::to_string(debugLine + 2) + ": t\n"))
      << out.lines[4];
}

// Only lines no more verbose than the level are written; disabled writes nothing.
TEST(Diagnostics, LevelsFilter) {
  for (Level level : {Level::Disabled, Level::Error, Level::Info}) {
    Captured out;
    Logger log("turn", level, out.sink());
    log.error("e");
    log.warning("w");
    log.info("i");
    log.debug("d");
    const std::size_t expected = level == Level::Disabled ? 0 : level == Level::Error ? 1 : 3;
    EXPECT_EQ(out.lines.size(), expected);
  }
}

// The setting raises or silences a scope or every scope; a named scope wins over "all".
TEST(Diagnostics, SettingSyntax) {
  EXPECT_EQ(levelFor("", "turn"), Level::Error);
  EXPECT_EQ(levelFor("turn=debug", "turn"), Level::Debug);
  EXPECT_EQ(levelFor("other=debug", "turn"), Level::Error);
  EXPECT_EQ(levelFor("all=disabled", "turn"), Level::Disabled);
  EXPECT_EQ(levelFor("all=info, turn=trace", "turn"), Level::Trace);
  EXPECT_EQ(levelFor("turn=trace,all=info", "turn"), Level::Trace);
  EXPECT_EQ(levelFor("turn=loud", "turn"), Level::Error);
  EXPECT_EQ(levelFor("turn", "turn"), Level::Error);
}

// The default factory reads the environment when it is made, not when it is used.
TEST(Diagnostics, DefaultFactoryReadsEnvironmentOnce) {
  setenv(kLogEnv, "turn=info", 1);
  LoggerFactory factory = defaultLoggerFactory();
  setenv(kLogEnv, "turn=disabled", 1);
  EXPECT_EQ(factory("turn")->level(), Level::Info);
  unsetenv(kLogEnv);
  EXPECT_EQ(defaultLoggerFactory()("turn")->level(), Level::Error);
}

// What a client sent cannot end a line or write one of its own: controls and stray bytes in
// a message are escaped, and each message stays one line.
TEST(Diagnostics, ClientTextCannotForgeALine) {
  Captured out;
  Logger log("turn", Level::Trace, out.sink());
  log.error("no such user exists bob\nturn ERROR: 2024/01/01 00:00:00 forged\x1b[2J\xff");
  log.debug("realm \r\t");
  ASSERT_EQ(out.lines.size(), 2u);
  const std::string date = "####/##/## ##:##:## ";
  EXPECT_TRUE(shaped(out.lines[0], "turn ERROR: " + date +
                                       "no such user exists bob\\nturn ERROR: 2024/01/01 "
                                       "00:00:00 forged\\x1b[2J\\xff\n"))
      << out.lines[0];
  EXPECT_TRUE(out.lines[1].ends_with(": realm \\r\\t\n")) << out.lines[1];
}

struct RateLimitTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Captured out;
  Logger log{"turn", Level::Info, out.sink()};

  RateLimitTest() { log.limitRate(io.get_executor(), clock, {}); }

  // Offers `n` lines of `kind` at `level` and writes those admitted; returns how many were.
  int offer(Kind kind, int n, Level level = Level::Error) {
    int written = 0;
    for (int i = 0; i < n; ++i) {
      if (log.admit(level, kind)) {
        level == Level::Error ? log.error("line") : log.info("line");
        ++written;
      }
    }
    return written;
  }
  void advance(std::chrono::milliseconds by) {
    clock->advance(by);
    io.restart();
    io.poll();
  }
  // The lines written since `from` that end with `tail`.
  int count(std::size_t from, std::string_view tail) const {
    int n = 0;
    for (std::size_t i = from; i < out.lines.size(); ++i) {
      n += out.lines[i].ends_with(tail) ? 1 : 0;
    }
    return n;
  }
};

// A flood of one kind writes its first ten lines at once, holds back the rest, and ends the
// interval with one line at the same level that says how many were held back; then the next
// line of the kind is written at once again.
TEST_F(RateLimitTest, HoldsBackAFloodAndSaysHowMuch) {
  EXPECT_EQ(offer(Kind::BadStun, 1000), 10);
  EXPECT_EQ(out.lines.size(), 10u);
  advance(std::chrono::milliseconds(999));
  EXPECT_EQ(out.lines.size(), 10u);
  EXPECT_EQ(offer(Kind::BadStun, 5), 0);
  advance(std::chrono::milliseconds(1));
  ASSERT_EQ(out.lines.size(), 11u);
  EXPECT_TRUE(shaped(out.lines[10],
                     "turn ERROR: ####/##/## ##:##:## suppressed 995 more \"Failed to handle "
                     "datagram: failed to create stun message from packet: %v\" lines in the "
                     "last 1s\n"))
      << out.lines[10];
  EXPECT_EQ(offer(Kind::BadStun, 1), 1);
  EXPECT_TRUE(out.lines.back().ends_with(" line\n"));
  // A summary is written once; a quiet interval writes none.
  advance(std::chrono::seconds(5));
  EXPECT_EQ(out.lines.size(), 12u);
}

// Each kind has a budget of its own: a flood of one does not hold back the first lines of
// another, and info lines are summed up at info level.
TEST_F(RateLimitTest, KindsAreCountedApart) {
  EXPECT_EQ(offer(Kind::BadChannelData, 50), 10);
  EXPECT_EQ(offer(Kind::FailedRequest, 3), 3);
  EXPECT_EQ(offer(Kind::NoPermission, 12, Level::Info), 10);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(count(0,
                  "suppressed 40 more \"Failed to handle datagram: unable to handle "
                  "ChannelData from %v: %v\" lines in the last 1s\n"),
            1);
  EXPECT_EQ(count(0,
                  "suppressed 2 more \"No Permission or Channel exists for %v on "
                  "allocation %v\" lines in the last 1s\n"),
            1);
  EXPECT_EQ(std::count_if(out.lines.begin(), out.lines.end(),
                          [](const std::string& l) { return l.find("suppressed") != l.npos; }),
            2);
  for (const std::string& line : out.lines) {
    if (line.find("suppressed 2 more") != std::string::npos) {
      EXPECT_TRUE(line.starts_with("turn INFO: ")) << line;
    }
  }
}

// When a line of the kind arrives after its interval ended but before the summary's timer
// ran, the summary still comes first and only once; a disabled level is neither written nor
// counted.
TEST_F(RateLimitTest, SummaryPrecedesTheNextIntervalsLines) {
  EXPECT_EQ(offer(Kind::SendToClient, 11), 10);
  clock->advance(std::chrono::seconds(1));  // due, but the loop has not run the timer yet
  EXPECT_EQ(offer(Kind::SendToClient, 1), 1);
  ASSERT_EQ(out.lines.size(), 12u);
  EXPECT_TRUE(
      out.lines[10].ends_with("suppressed 1 more \"Failed to send %s from allocation "
                              "%v %v\" lines in the last 1s\n"))
      << out.lines[10];
  io.restart();
  io.poll();
  EXPECT_EQ(out.lines.size(), 12u);
  EXPECT_EQ(offer(Kind::RelayRead, 100, Level::Debug), 0);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(out.lines.size(), 12u);
}

// The summary names the interval in seconds, or in milliseconds when it is not whole.
TEST(Diagnostics, SuppressedLineText) {
  EXPECT_EQ(suppressedLine(Kind::TurnRead, 7, std::chrono::milliseconds(2000)),
            "suppressed 7 more \"Read error on the TURN socket, reading on: %s\" lines in the "
            "last 2s");
  EXPECT_EQ(suppressedLine(Kind::Unhandled, 1, std::chrono::milliseconds(250)),
            "suppressed 1 more \"Failed to handle datagram: unhandled STUN packet %v-%v from %v: "
            "%v\" lines in the last 250ms");
}

}  // namespace
}  // namespace turn
