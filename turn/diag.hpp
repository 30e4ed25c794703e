#pragma once

// Diagnostics of the TURN component: one scope per logger, levels from disabled to trace,
// lines on standard output unless a sink is given.

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace turn {

/// From least to most verbose. A line is written when its level is no more verbose than the
/// logger's.
enum class Level { Disabled, Error, Warning, Info, Debug, Trace };

/// Receives whole lines, newline included.
using LineSink = std::function<void(std::string_view line)>;

/// The name of the environment variable the default factory reads once, e.g.
/// RELAY_TURN_LOG="turn=debug" or RELAY_TURN_LOG="all=disabled".
inline constexpr const char* kLogEnv = "RELAY_TURN_LOG";

class Logger {
 public:
  /// Without a sink, lines go to standard output; a failed write reports "Unable to log: %s"
  /// on standard error.
  Logger(std::string scope, Level level, LineSink sink = {});

  bool enabled(Level l) const { return l != Level::Disabled && l <= level_; }
  Level level() const { return level_; }

  void error(std::string_view message);
  void warning(std::string_view message);
  void info(std::string_view message);
  void debug(std::string_view message,
             std::source_location where = std::source_location::current());
  void trace(std::string_view message,
             std::source_location where = std::source_location::current());

 private:
  void write(std::string_view prefix, bool precise, std::string_view message,
             const std::source_location* where);

  std::string scope_;
  Level level_;
  LineSink sink_;
};

/// Makes the logger of a scope.
using LoggerFactory = std::function<std::unique_ptr<Logger>(std::string_view scope)>;

/// Reads RELAY_TURN_LOG now: comma-separated "scope=level" entries, where the scope "all" names
/// every scope and a named scope wins over "all"; levels are disabled, error, warning, info,
/// debug, trace. Without it, every scope logs at error level.
LoggerFactory defaultLoggerFactory();

/// Parses a RELAY_TURN_LOG value and gives the level it sets for `scope` (error when unset).
Level levelFor(std::string_view setting, std::string_view scope);

/// The level named by `name`, or nothing. For the settings parser and tests.
std::optional<Level> parseLevel(std::string_view name);

}  // namespace turn
