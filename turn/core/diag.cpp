/*
 * Formats log lines with a scope, a level and a timestamp, and sends them to a sink or to standard
 * output. Optional per-kind rate limiting works through admit: each kind may write a set number of
 * lines per interval, and further lines are counted. The first line held back arms a single shared
 * Deadline through armFlush. flushSuppressed writes a summary for each kind whose interval has
 * ended, then re-arms for the next. The timer reaches the RateState only through a weak_ptr, and
 * the destructor clears its owner pointer, so a late timer writes nothing. levelFor reads each
 * scope's level from a comma-separated setting.
 */
#include "turn/core/diag.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "internal/textutil/textutil.hpp"

namespace turn {
namespace {

// One lock shared by every logger that writes to standard output, so their lines never interleave.
std::mutex& outputMutex() {
  static std::mutex m;
  return m;
}

// For example, "a/b/diag.cpp" becomes "diag.cpp"; a path without a slash is returned unchanged.
std::string_view baseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void writeStdout(std::string_view line) {
  std::lock_guard lock(outputMutex());
  // Cleared first, so a short write that sets no errno reports the generic text instead of a stale
  // error.
  errno = 0;
  const std::size_t n = std::fwrite(line.data(), 1, line.size(), stdout);
  if (n != line.size() || std::fflush(stdout) != 0) {
    const int err = errno;
    std::fprintf(stderr, "Unable to log: %s\n",
                 err != 0 ? std::strerror(err) : "short write to standard output");
    // Clears the stream's error flag, so the next line is attempted again.
    std::clearerr(stdout);
  }
}

}  // namespace

// The counts of one kind in its current interval.
struct KindCount {
  DeadlineClock::Clock::time_point end{};  // when the current interval ends
  std::size_t written = 0;                 // lines written in it
  std::uint64_t held = 0;                  // lines held back in it
  Level level = Level::Error;              // the level of the lines held back
};

struct Logger::RateState {
  RateState(Logger& owner, const asio::any_io_executor& ex, std::shared_ptr<DeadlineClock> clock,
            RateLimit limit)
      : owner(&owner), ex(ex), clock(std::move(clock)), limit(limit) {}

  // admit and writeAt are reached through this pointer; flushSuppressed stops at once when it is
  // null.
  Logger* owner;  // not owned; null once the logger is gone
  asio::any_io_executor ex;
  std::shared_ptr<DeadlineClock> clock;
  RateLimit limit;
  std::array<KindCount, kKinds> kinds{};
  // One timer serves every kind and is set for the earliest interval end that holds lines; flushAt
  // is that end.
  std::shared_ptr<Deadline> flush;  // the pending summary timer, or null
  DeadlineClock::Clock::time_point flushAt{};
};

// Indexed by the numeric value of Kind, so this order must follow the enum's order.
std::string_view kindTemplate(Kind kind) {
  static constexpr std::array<std::string_view, kKinds> kTemplates = {
      "Failed to handle datagram: failed to create stun message from packet: %v",
      "Failed to handle datagram: unhandled STUN packet %v-%v from %v: %v",
      "Failed to handle datagram: failed to handle %v-%v from %v: %v",
      "Failed to handle datagram: unable to handle ChannelData from %v: %v",
      "Failed to send %s from allocation %v %v",
      "No Permission or Channel exists for %v on allocation %v",
      "Read error on the TURN socket, reading on: %s",
      "Read error on relay socket %s, reading on: %s",
      "Closed TURN connection from %v: %s",
      "Accept error on the TURN %s listener, accepting on: %s",
  };
  return kTemplates[static_cast<std::size_t>(kind)];
}

// An interval of 60000 ms reads "60s" and one of 1500 ms reads "1500ms".
std::string suppressedLine(Kind kind, std::uint64_t count, std::chrono::milliseconds interval) {
  const std::string span = interval.count() % 1000 == 0
                               ? fmt::format("{}s", interval.count() / 1000)
                               : fmt::format("{}ms", interval.count());
  return fmt::format("suppressed {} more \"{}\" lines in the last {}", count, kindTemplate(kind),
                     span);
}

Logger::Logger(std::string scope, Level level, LineSink sink)
    : scope_(std::move(scope)), level_(level), sink_(std::move(sink)) {}

// Clearing the owner makes any pending or running flush write nothing; cancelling stops the timer
// itself.
Logger::~Logger() {
  if (rate_) {
    rate_->owner = nullptr;
    if (rate_->flush) {
      rate_->flush->cancel();
    }
  }
}

void Logger::limitRate(const asio::any_io_executor& ex, std::shared_ptr<DeadlineClock> clock,
                       RateLimit limit) {
  // Any earlier counts are discarded, so every kind starts a fresh interval.
  rate_ = std::make_shared<RateState>(*this, ex, std::move(clock), limit);
}

bool Logger::admit(Level level, Kind kind) {
  if (!enabled(level)) {
    return false;
  }
  if (!rate_) {
    return true;
  }
  RateState& r = *rate_;
  KindCount& k = r.kinds[static_cast<std::size_t>(kind)];
  const auto now = r.clock->now();
  // The default end is the clock's epoch, so the first line of each kind opens an interval. With a
  // limit of 2 lines per 1 s, lines one and two pass, and lines three and four are held until the
  // summary.
  if (now >= k.end) {
    if (k.held > 0) {
      // The interval ended before its timer ran: its summary goes first.
      writeAt(k.level, suppressedLine(kind, k.held, r.limit.interval));
      k.held = 0;
    }
    k.end = now + r.limit.interval;
    // Counts this line as the first of the new interval.
    k.written = 1;
    return true;
  }
  if (k.written < r.limit.lines) {
    ++k.written;
    return true;
  }
  // Only the first held line sets the summary's level and arms the timer; later ones just add to
  // the count.
  if (k.held++ == 0) {
    k.level = level;
    armFlush(rate_, k.end);
  }
  return false;
}

void Logger::armFlush(const std::shared_ptr<RateState>& rate, DeadlineClock::Clock::time_point at) {
  // The timer already set is kept while it is due no later; otherwise it is replaced by one for
  // the earlier time.
  if (rate->flush && rate->flushAt <= at) {
    return;  // an earlier summary runs first and arms the timer for this one
  }
  if (rate->flush) {
    rate->flush->cancel();
  }
  // A new Deadline each time, because a cancelled one stays cancelled and would never fire again.
  auto flush = std::make_shared<Deadline>(rate->ex, rate->clock);
  rate->flush = flush;
  rate->flushAt = at;
  // The waiter keeps the timer alive; the state it may outlive is only looked at while it is.
  flush->start(at - rate->clock->now(), flush, [weak = std::weak_ptr<RateState>(rate)] {
    // If the state is already gone, nothing happens.
    if (auto r = weak.lock()) {
      flushSuppressed(r);
    }
  });
}

void Logger::flushSuppressed(const std::shared_ptr<RateState>& rate) {
  // Reset first, so the armFlush call at the end does not see this spent timer and return early.
  rate->flush.reset();
  if (rate->owner == nullptr) {
    return;
  }
  const auto now = rate->clock->now();
  std::optional<DeadlineClock::Clock::time_point> next;
  for (std::size_t i = 0; i < kKinds; ++i) {
    KindCount& k = rate->kinds[i];
    if (k.held == 0) {
      continue;
    }
    // Kinds whose interval has ended get their summary; the others give the earliest end still to
    // come, which becomes the next timer.
    if (now >= k.end) {
      rate->owner->writeAt(k.level,
                           suppressedLine(static_cast<Kind>(i), k.held, rate->limit.interval));
      k.held = 0;
    } else if (!next || k.end < *next) {
      next = k.end;
    }
  }
  if (next) {
    armFlush(rate, *next);
  }
}

// Error, Warning and Info are written without checking enabled; callers pass a level admit already
// accepted. Debug and Trace go through debug and trace, which check again.
void Logger::writeAt(Level level, std::string_view message) {
  switch (level) {
    case Level::Disabled:
      return;
    case Level::Error:
      return write("ERROR", false, message, nullptr);
    case Level::Warning:
      return write("WARNING", false, message, nullptr);
    case Level::Info:
      return write("INFO", false, message, nullptr);
    case Level::Debug:
      return debug(message);
    case Level::Trace:
      return trace(message);
  }
}

void Logger::error(std::string_view message) {
  if (enabled(Level::Error)) {
    write("ERROR", false, message, nullptr);
  }
}

void Logger::warning(std::string_view message) {
  if (enabled(Level::Warning)) {
    write("WARNING", false, message, nullptr);
  }
}

void Logger::info(std::string_view message) {
  if (enabled(Level::Info)) {
    write("INFO", false, message, nullptr);
  }
}

void Logger::debug(std::string_view message, std::source_location where) {
  if (enabled(Level::Debug)) {
    write("DEBUG", true, message, &where);
  }
}

void Logger::trace(std::string_view message, std::source_location where) {
  if (enabled(Level::Trace)) {
    write("TRACE", true, message, &where);
  }
}

void Logger::write(std::string_view prefix, bool precise, std::string_view message,
                   const std::source_location* where) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // localtime_r fills the caller's tm instead of a shared static one, so concurrent writers do not
  // overwrite each other's time.
  localtime_r(&t, &tm);
  std::string line;
  if (precise) {
    // The microseconds within the current second, from 0 to 999999, shown after the seconds.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1'000'000;
    line = fmt::format("{} {}: {:02d}:{:02d}:{:02d}.{:06d} {}:{}: ", scope_, prefix, tm.tm_hour,
                       tm.tm_min, tm.tm_sec, micros, baseName(where->file_name()), where->line());
  } else {
    // tm counts years from 1900 and months from 0, hence the + 1900 and + 1.
    line =
        fmt::format("{} {}: {:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", scope_, prefix,
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  // Messages carry what clients sent (usernames, realms, addresses in text): escaped, so that
  // no client can end this line early or write one of its own.
  textutil::appendPrintable(line, message);
  line.push_back('\n');
  // A sink receives the whole escaped line, including its newline.
  if (sink_) {
    sink_(line);
  } else {
    writeStdout(line);
  }
}

std::optional<Level> parseLevel(std::string_view name) {
  struct Named {
    std::string_view name;
    Level level;
  };
  // Names must match exactly, including case; "warn" is a second name for Warning.
  static constexpr Named kLevels[] = {{"disabled", Level::Disabled}, {"error", Level::Error},
                                      {"warning", Level::Warning},   {"warn", Level::Warning},
                                      {"info", Level::Info},         {"debug", Level::Debug},
                                      {"trace", Level::Trace}};
  for (const Named& n : kLevels) {
    if (n.name == name) {
      return n.level;
    }
  }
  return std::nullopt;
}

// Later entries override earlier ones. Entries without "=" or with an unknown level are skipped.
// For "all=info, turn=debug", scope "turn" gets Debug, any other scope gets Info, and an empty
// setting gives Error.
Level levelFor(std::string_view setting, std::string_view scope) {
  std::optional<Level> forAll;
  std::optional<Level> forScope;
  while (!setting.empty()) {
    const auto comma = setting.find(',');
    const std::string_view entry = textutil::trimBlanks(setting.substr(0, comma));
    // With no comma left, this entry was the last one.
    setting = comma == std::string_view::npos ? std::string_view{} : setting.substr(comma + 1);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    const std::string_view name = textutil::trimBlanks(entry.substr(0, eq));
    const std::optional<Level> level = parseLevel(textutil::trimBlanks(entry.substr(eq + 1)));
    if (!level) {
      continue;
    }
    if (name == "all") {
      forAll = level;
    } else if (name == scope) {
      forScope = level;
    }
  }
  // A scope's own entry wins over "all", whatever the order of the two.
  return forScope.value_or(forAll.value_or(Level::Error));
}

LoggerFactory defaultLoggerFactory() {
  const char* env = std::getenv(kLogEnv);
  // The variable is read once, when the factory is made; the copy in the lambda ignores later
  // changes to it.
  std::string setting = env != nullptr ? env : "";
  return [setting](std::string_view scope) {
    return std::make_unique<Logger>(std::string(scope), levelFor(setting, scope));
  };
}

}  // namespace turn
