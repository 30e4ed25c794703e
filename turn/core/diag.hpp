#pragma once

// Diagnostics of the TURN component: one scope per logger, levels from disabled to trace,
// lines on standard output unless a sink is given.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "turn/core/deadline.hpp"

namespace turn {

/// From least to most verbose. A line is written when its level is no more verbose than the
/// logger's.
enum class Level { Disabled, Error, Warning, Info, Debug, Trace };

/// Receives whole lines, newline included.
using LineSink = std::function<void(std::string_view line)>;

/// The lines that outside traffic can make the component repeat at will, one kind per fixed
/// message template. Each kind has a budget of its own (RateLimit), so a flood of one cannot
/// hide the others.
enum class Kind : std::uint8_t {
  BadStun,         // a datagram that is not STUN
  Unhandled,       // a STUN message of a class or method that is not served
  FailedRequest,   // a request or Send indication that failed, refused authentications included
  BadChannelData,  // ChannelData that could not be forwarded
  SendToClient,    // relayed data that could not be sent to its client
  NoPermission,    // a peer datagram that no permission or channel admits
  TurnRead,        // a read of the TURN socket that failed, the reader reading on
  RelayRead,       // a read of a relayed socket that failed, its reader reading on
  StreamClosed,    // a TURN connection closed for what its client sent or failed to send
  StreamAccept,    // an accept on a TURN listener that failed, the listener accepting on
};
inline constexpr std::size_t kKinds = 10;

/// The fixed template of a kind's lines, as the summary of its suppressed lines names it.
std::string_view kindTemplate(Kind kind);

/// How many lines of one kind are written per interval; the rest are counted and summed up.
struct RateLimit {
  std::size_t lines = 10;
  std::chrono::milliseconds interval{1000};
};

/// The summary written at the end of an interval in which lines of a kind were held back, at
/// the level of those lines: suppressed <count> more "<template>" lines in the last <interval>.
std::string suppressedLine(Kind kind, std::uint64_t count, std::chrono::milliseconds interval);

/// The name of the environment variable the default factory reads once, e.g.
/// RELAY_TURN_LOG="turn=debug" or RELAY_TURN_LOG="all=disabled".
inline constexpr const char* kLogEnv = "RELAY_TURN_LOG";

class Logger {
 public:
  /// Without a sink, lines go to standard output; a failed write reports "Unable to log: %s"
  /// on standard error.
  Logger(std::string scope, Level level, LineSink sink = {});
  /// A summary still pending is dropped.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level l) const { return l != Level::Disabled && l <= level_; }
  Level level() const { return level_; }

  void error(std::string_view message);
  void warning(std::string_view message);
  void info(std::string_view message);
  void debug(std::string_view message,
             std::source_location where = std::source_location::current());
  void trace(std::string_view message,
             std::source_location where = std::source_location::current());

  /// From now on, writes at most `limit.lines` lines of each Kind per `limit.interval` as
  /// `clock` measures it, and ends an interval in which lines were held back with one
  /// suppressedLine(), written from a timer on `ex`. Everything runs on that executor's loop.
  void limitRate(const asio::any_io_executor& ex, std::shared_ptr<DeadlineClock> clock,
                 RateLimit limit = {});

  /// Whether a line of `kind` at `level` is to be written: the level is enabled and the kind
  /// has budget left in this interval. A line over budget is counted for the summary. The
  /// first line of a kind, and the first after a quiet interval, is always admitted.
  bool admit(Level level, Kind kind);

 private:
  struct RateState;
  /// Writes the summary of every kind whose interval has ended with lines held back, and
  /// arms the timer for the next such end.
  static void flushSuppressed(const std::shared_ptr<RateState>& rate);
  static void armFlush(const std::shared_ptr<RateState>& rate, DeadlineClock::Clock::time_point at);

  /// Writes `message` at `level`, whatever the logger's level.
  void writeAt(Level level, std::string_view message);
  void write(std::string_view prefix, bool precise, std::string_view message,
             const std::source_location* where);

  std::string scope_;
  Level level_;
  LineSink sink_;
  std::shared_ptr<RateState> rate_;  // shared with the summary timer's waiter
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
