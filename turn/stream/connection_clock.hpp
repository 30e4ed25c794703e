#pragma once

// The time limits of one TURN connection, so that bytes from an unauthenticated stranger buy
// little: the TLS handshake and the first whole message soon after accept, no message left
// half-sent for long, no connection kept open without an allocation. Pure state on a given
// clock; the listener asks it once a second.

#include <chrono>
#include <optional>

#include "turn/policy/counters.hpp"

namespace turn {

/// How long each stage may take.
struct StreamTimeouts {
  /// From accept to the end of the TLS handshake and the first whole message.
  std::chrono::steady_clock::duration firstMessage = std::chrono::seconds(10);
  /// How long part of a message may wait for the rest.
  std::chrono::steady_clock::duration partialMessage = std::chrono::seconds(30);
  /// How long a connection may go without an allocation (before its first, or after one ends).
  std::chrono::steady_clock::duration withoutAllocation = std::chrono::seconds(60);
};

/// When one connection's stages began, and which limit it has run past.
class ConnectionClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  /// A connection accepted at `accepted`.
  explicit ConnectionClock(TimePoint accepted) : accepted_(accepted), without_(accepted) {}

  /// A whole message arrived.
  void message() {
    greeted_ = true;
    completed_ = true;
  }
  /// After a read: whether part of a message now waits for the rest, at `now`. The part's time
  /// starts at the first read that leaves one, or at a read that completed a message before
  /// leaving the next one's start: what is measured is one message's wait for its rest, not a
  /// stream that is never caught up.
  void partial(bool waiting, TimePoint now);
  /// Whether the connection holds an allocation at `now`.
  void allocation(bool held, TimePoint now);

  /// The limit the connection has run past at `now`, if any.
  std::optional<StreamClose> overdue(TimePoint now, const StreamTimeouts& limits) const;

 private:
  TimePoint accepted_;
  bool greeted_ = false;
  bool completed_ = false;  // a message completed since the last partial()
  std::optional<TimePoint> partialSince_;
  std::optional<TimePoint> without_;
};

}  // namespace turn
