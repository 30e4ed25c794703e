#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace agent {

/// Writes one line of the agent's own log to standard error: the local date and time
/// ("2006/01/02 15:04:05 "), the message, and a newline unless the message ends with one.
/// Safe to call from any thread; lines never interleave.
void logLine(std::string_view message);

/// Formats the local-time prefix of a log line for the given Unix time in seconds.
std::string logPrefix(long long unixSeconds);

/// Sends every following line (already prefixed and newline-terminated) to `sink` instead of
/// standard error; an empty function restores standard error. For tests.
void setLogSink(std::function<void(std::string_view)> sink);

}  // namespace agent
