/*
 * Builds each log line as a local-time prefix, the message and a trailing newline, then writes it
 * under one process-wide mutex to the test sink if one is set, else to standard error. The mutex
 * and sink are function-local statics, created on first use, and setLogSink takes the same lock,
 * so swapping the sink never races a write.
 */
#include "cmd/relay-agent/platform/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace agent {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& logSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

std::string logPrefix(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void logLine(std::string_view message) {
  std::string line = logPrefix(static_cast<long long>(std::time(nullptr)));
  line.append(message);
  if (line.empty() || line.back() != '\n') {
    line.push_back('\n');
  }
  std::lock_guard lock(logMutex());
  if (auto& sink = logSink()) {
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void setLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace agent
