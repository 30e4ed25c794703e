#include "turn/policy/limits.hpp"

#include <algorithm>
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

ReplyBudget::ReplyBudget(std::size_t perSecond, std::size_t burst, std::uint64_t seed)
    : seed_(seed) {
  if (perSecond == 0) {
    return;
  }
  constexpr std::int64_t kSecond = 1'000'000'000;
  interval_ = std::max<std::int64_t>(
      1, kSecond / static_cast<std::int64_t>(std::min<std::size_t>(perSecond, kSecond)));
  const auto extra = static_cast<std::int64_t>(std::min<std::size_t>(burst, 1'000'000));
  tolerance_ = std::max<std::int64_t>(0, extra - 1) * interval_;
  slots_.resize(kSlots);
}

bool ReplyBudget::take(const asio::ip::address& source, Clock::time_point now) {
  if (slots_.empty() || source.is_loopback()) {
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
  const std::int64_t t =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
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
