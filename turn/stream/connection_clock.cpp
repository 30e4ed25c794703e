/*
 * Tracks when one connection's stages began and checks them against the limits in a fixed order:
 * when several are past, the first-message limit wins, then the partial one, then the allocation
 * one.
 */
#include "turn/stream/connection_clock.hpp"

namespace turn {

void ConnectionClock::partial(bool waiting, TimePoint now) {
  if (!waiting) {
    partialSince_.reset();
  } else if (!partialSince_ || completed_) {
    partialSince_ = now;
  }
  completed_ = false;
}

void ConnectionClock::allocation(bool held, TimePoint now) {
  if (held) {
    without_.reset();
  } else if (!without_) {
    without_ = now;
  }
}

std::optional<StreamClose> ConnectionClock::overdue(TimePoint now,
                                                    const StreamTimeouts& limits) const {
  if (!greeted_ && now - accepted_ >= limits.firstMessage) {
    return StreamClose::FirstMessageTimeout;
  }
  if (partialSince_ && now - *partialSince_ >= limits.partialMessage) {
    return StreamClose::PartialTimeout;
  }
  if (without_ && now - *without_ >= limits.withoutAllocation) {
    return StreamClose::NoAllocation;
  }
  return std::nullopt;
}

}  // namespace turn
