/*
 * Formats and writes the loggers' lines and works out each scope's level from the setting string.
 * Each level method checks enabled() and then calls write(). write() stamps the line with local
 * time: error, warning and info get date and seconds, while debug and trace get microseconds and
 * the caller's file:line. The line then goes to the sink, or to standard output under one
 * process-wide mutex. defaultLoggerFactory() copies the environment value once, and levelFor()
 * parses it for each scope.
 */
#include "turn/diag.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "internal/textutil/textutil.hpp"

namespace turn {
namespace {

// A function-local static, so every logger writing to standard output shares one lock and whole
// lines never interleave.
std::mutex& outputMutex() {
  static std::mutex m;
  return m;
}

// Keeps what follows the last '/', e.g. "turn/diag_test.cpp" gives "diag_test.cpp"; a path without
// '/' is returned whole.
std::string_view baseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void writeStdout(std::string_view line) {
  std::lock_guard lock(outputMutex());
  // errno is cleared first so that a short write which sets no errno reports "short write" rather
  // than an older error.
  errno = 0;
  const std::size_t n = std::fwrite(line.data(), 1, line.size(), stdout);
  if (n != line.size() || std::fflush(stdout) != 0) {
    const int err = errno;
    std::fprintf(stderr, "Unable to log: %s\n",
                 err != 0 ? std::strerror(err) : "short write to standard output");
    // Clears the stream's error flag so that later lines are still attempted.
    std::clearerr(stdout);
  }
}

}  // namespace

Logger::Logger(std::string scope, Level level, LineSink sink)
    : scope_(std::move(scope)), level_(level), sink_(std::move(sink)) {}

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

// `where` is read only when `precise` is true, so callers passing true must pass a non-null
// location, as debug and trace do.
void Logger::write(std::string_view prefix, bool precise, std::string_view message,
                   const std::source_location* where) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line;
  if (precise) {
    // The fraction of the current second, e.g. 12.000042 s since the epoch gives 42, printed as
    // 000042.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1'000'000;
    line = fmt::format("{} {}: {:02d}:{:02d}:{:02d}.{:06d} {}:{}: {}\n", scope_, prefix,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, micros, baseName(where->file_name()),
                       where->line(), message);
  } else {
    line = fmt::format("{} {}: {:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", scope_, prefix,
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                       tm.tm_sec, message);
  }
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
  // Matching is exact and case-sensitive; "warn" is accepted as well as "warning".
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

// Entries with no '=' or an unknown level are skipped. A later entry for the same name overrides
// an earlier one. So "all=info, turn=trace" gives Trace for "turn" and Info for other scopes.
Level levelFor(std::string_view setting, std::string_view scope) {
  std::optional<Level> forAll;
  std::optional<Level> forScope;
  while (!setting.empty()) {
    const auto comma = setting.find(',');
    const std::string_view entry = textutil::trimBlanks(setting.substr(0, comma));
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
  // A named scope beats "all", which beats the default of error.
  return forScope.value_or(forAll.value_or(Level::Error));
}

LoggerFactory defaultLoggerFactory() {
  const char* env = std::getenv(kLogEnv);
  std::string setting = env != nullptr ? env : "";
  // The setting is copied into the closure, so later changes to the environment do not affect this
  // factory.
  return [setting](std::string_view scope) {
    return std::make_unique<Logger>(std::string(scope), levelFor(setting, scope));
  };
}

}  // namespace turn
