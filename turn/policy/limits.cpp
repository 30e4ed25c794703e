#include "turn/policy/limits.hpp"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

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

namespace {

// splitmix64's finaliser: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

void Holdings::addAllocation(std::string_view username, std::uint16_t port) {
  ++allocations_;
  ++perUser_[std::string(username)];
  ++ports_[port];
}

void Holdings::removeAllocation(std::string_view username, std::uint16_t port) {
  if (allocations_ > 0) {
    --allocations_;
  }
  if (auto it = perUser_.find(std::string(username)); it != perUser_.end() && --it->second == 0) {
    perUser_.erase(it);
  }
  if (ports_[port] > 0) {
    --ports_[port];
  }
}

std::size_t Holdings::allocationsOf(std::string_view username) const {
  if (auto it = perUser_.find(std::string(username)); it != perUser_.end()) {
    return it->second;
  }
  return 0;
}

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// The GCRA's step and tolerance for `perSecond` after a burst of `burst`.
std::pair<std::int64_t, std::int64_t> gcra(std::size_t perSecond, std::size_t burst) {
  const std::int64_t interval = std::max<std::int64_t>(
      1, kSecond / static_cast<std::int64_t>(std::min<std::size_t>(perSecond, kSecond)));
  const auto extra = static_cast<std::int64_t>(std::min<std::size_t>(burst, 1'000'000));
  return {interval, std::max<std::int64_t>(0, extra - 1) * interval};
}

std::int64_t nanosOf(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

RateGate::RateGate(std::size_t perSecond, std::size_t burst) {
  if (perSecond != 0) {
    std::tie(interval_, tolerance_) = gcra(perSecond, burst);
  }
}

bool RateGate::take(Clock::time_point now) {
  if (interval_ == 0) {
    return true;
  }
  const std::int64_t t = nanosOf(now);
  const std::int64_t due = std::max(due_, t);
  if (due - t > tolerance_) {
    return false;
  }
  due_ = due + interval_;
  return true;
}

ReplyBudget::ReplyBudget(std::size_t perSecond, std::size_t burst, std::uint64_t seed,
                         bool exemptLoopback)
    : seed_(seed), exemptLoopback_(exemptLoopback) {
  if (perSecond == 0) {
    return;
  }
  std::tie(interval_, tolerance_) = gcra(perSecond, burst);
  slots_.resize(kSlots);
}

bool ReplyBudget::take(const asio::ip::address& source, Clock::time_point now) {
  if (slots_.empty() || (exemptLoopback_ && source.is_loopback())) {
    return true;
  }
  Slot want;
  if (source.is_v4()) {
    want.key = source.to_v4().to_uint();
    want.family = 4;
  } else {
    const auto b = source.to_v6().to_bytes();
    for (std::size_t i = 0; i < 8; ++i) {
      want.key = (want.key << 8) | b[i];
    }
    want.family = 6;
  }
  const std::int64_t t = nanosOf(now);
  const std::size_t start = mix(want.key ^ seed_ ^ want.family) % kSlots;
  Slot* found = nullptr;
  Slot* spare = nullptr;  // a free slot, else the neighbour with the least debt
  for (std::size_t i = 0; i < kProbe; ++i) {
    Slot& s = slots_[(start + i) % kSlots];
    if (s.family == want.family && s.key == want.key) {
      found = &s;
      break;
    }
    if (spare == nullptr || (spare->family != 0 && (s.family == 0 || s.due < spare->due))) {
      spare = &s;
    }
  }
  if (found == nullptr) {
    found = spare;
    *found = want;
    found->due = t;
  }
  const std::int64_t due = std::max(found->due, t);
  if (due - t > tolerance_) {
    return false;
  }
  found->due = due + interval_;
  return true;
}

std::size_t ReplyBudget::tracked() const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.family != 0; }));
}

}  // namespace turn
