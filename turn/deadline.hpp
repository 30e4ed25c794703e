#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include <asio/steady_timer.hpp>

namespace turn {

/// A one-shot expiry with one waiter that re-checks a movable deadline, so that a refresh only
/// moves the deadline and never races the waiter into firing twice.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(const asio::any_io_executor& ex) : timer_(ex) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  /// Arms the deadline `after` from now. `onExpire` runs once when it has passed, unless
  /// cancelled first. `keep` holds this object's owner alive while a wait is pending.
  void start(Clock::duration after, std::shared_ptr<void> keep, std::function<void()> onExpire) {
    deadline_ = Clock::now() + after;
    onExpire_ = std::move(onExpire);
    timer_.expires_at(deadline_);
    wait(std::move(keep));
  }

  /// Moves the deadline to `after` from now. Returns false when the old deadline had already
  /// passed, its expiry fired but not yet run; the new deadline holds all the same.
  bool extend(Clock::duration after) {
    const auto now = Clock::now();
    const bool fired = now >= deadline_;
    deadline_ = now + after;
    if (deadline_ < timer_.expiry()) {
      timer_.expires_at(deadline_);  // the cancelled waiter waits again for the new deadline
    }
    return !fired;
  }

  /// No expiry runs after this.
  void cancel() {
    cancelled_ = true;
    onExpire_ = nullptr;
    timer_.cancel();
  }

  Clock::time_point deadline() const { return deadline_; }

 private:
  void wait(std::shared_ptr<void> keep) {
    timer_.async_wait([this, keep = std::move(keep)](std::error_code) mutable {
      if (cancelled_) {
        return;
      }
      if (deadline_ > Clock::now()) {
        if (timer_.expiry() != deadline_) {
          timer_.expires_at(deadline_);
        }
        return wait(std::move(keep));
      }
      cancelled_ = true;
      auto onExpire = std::move(onExpire_);
      onExpire_ = nullptr;
      if (onExpire) {
        onExpire();
      }
    });
  }

  asio::steady_timer timer_;
  Clock::time_point deadline_{};
  std::function<void()> onExpire_;
  bool cancelled_ = false;
};

}  // namespace turn
