#include "turn/limits.hpp"

#include <iterator>

namespace turn {

bool RefusalCounters::count(Refused kind, const asio::ip::address& client,
                            std::chrono::steady_clock::time_point now) {
  ++totals_[static_cast<std::size_t>(kind)];
  const Key key{ipKey(client), kind};
  if (auto it = lastLogged_.find(key); it != lastLogged_.end()) {
    if (now - it->second < kLogInterval) {
      return false;
    }
    it->second = now;
    return true;
  }
  if (lastLogged_.size() >= kMaxTracked) {
    // Only entries still inside their quiet minute matter; when all are, the oldest state is
    // dropped as a whole rather than growing without bound.
    std::erase_if(lastLogged_, [&](const auto& e) { return now - e.second >= kLogInterval; });
    if (lastLogged_.size() >= kMaxTracked) {
      lastLogged_.clear();
    }
  }
  lastLogged_.emplace(key, now);
  return true;
}

}  // namespace turn
