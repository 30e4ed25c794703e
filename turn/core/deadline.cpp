/*
 * Provides one shared system clock and ManualClock's list of waiting deadlines: track adds a
 * deadline once, untrack removes it, and advance moves the time and wakes each deadline that is
 * due.
 */
#include "turn/core/deadline.hpp"

#include <algorithm>

namespace turn {
namespace {

class SystemDeadlineClock final : public DeadlineClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
};

}  // namespace

std::shared_ptr<DeadlineClock> systemDeadlineClock() {
  static const auto clock = std::make_shared<SystemDeadlineClock>();
  return clock;
}

void ManualClock::track(Deadline& d) {
  // No duplicates, so advance wakes a deadline only once.
  if (std::find(waiting_.begin(), waiting_.end(), &d) == waiting_.end()) {
    waiting_.push_back(&d);
  }
}

void ManualClock::untrack(Deadline& d) { std::erase(waiting_, &d); }

void ManualClock::advance(Clock::duration by) {
  now_ += by;
  for (Deadline* d : waiting_) {
    // The comparison includes equality, so a deadline that is exactly due wakes.
    if (d->deadline() <= now_) {
      d->wake();
    }
  }
}

}  // namespace turn
