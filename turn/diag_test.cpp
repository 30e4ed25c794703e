#include "turn/diag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace turn
