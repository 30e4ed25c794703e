#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/relay-agent/http/http_client.hpp"
#include "cmd/relay-agent/platform/log.hpp"

namespace cptest {

/// Captures the agent's log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    agent::setLogSink([this](std::string_view line) {
      std::lock_guard lock(m_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { agent::setLogSink(nullptr); }

  /// The messages, without the date prefix and the final newline.
  std::vector<std::string> messages() {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      out.push_back(l.substr(20, l.size() - 21));
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(m_);
    lines_.clear();
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

/// A client configured from the given variables only.
inline agent::ClientConfig configFrom(std::map<std::string, std::string> env) {
  return agent::ClientConfig::fromEnvironment([env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

inline const std::string kUserAgent = "User-Agent: relay-agent/" RELAY_AGENT_VERSION;

}  // namespace cptest
