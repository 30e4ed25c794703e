#pragma once

// Expiry of allocations, permissions and channel bindings: a movable deadline with one waiter,
// measured on a clock the component is given, so that tests run expiry in virtual time.

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include <asio/steady_timer.hpp>

namespace turn {

class Deadline;

/// Where deadlines read the time and when the loop wakes them.
class DeadlineClock {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~DeadlineClock() = default;
  /// The current time.
  virtual Clock::time_point now() const = 0;
  /// When the loop's timer should wake a waiter for `deadline`: at it for a clock that moves by
  /// itself; never for a clock that wakes its due deadlines itself.
  virtual Clock::time_point wakeAt(Clock::time_point deadline) const { return deadline; }
  /// `d` waits for its deadline from now on until untrack(); a clock that wakes deadlines
  /// itself keeps the list.
  virtual void track(Deadline& /*d*/) {}
  /// `d` no longer waits.
  virtual void untrack(Deadline& /*d*/) {}
};

/// The system's steady clock: what the product runs on.
std::shared_ptr<DeadlineClock> systemDeadlineClock();

/// A one-shot expiry with one waiter that re-checks a movable deadline, so that a refresh only
/// moves the deadline and never races the waiter into firing twice.
class Deadline {
 public:
  using Clock = DeadlineClock::Clock;

  /// A deadline on `clock`, whose waiter runs on `ex`.
  Deadline(const asio::any_io_executor& ex, std::shared_ptr<DeadlineClock> clock)
      : timer_(ex), clock_(std::move(clock)) {}
  ~Deadline() { clock_->untrack(*this); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  /// Arms the deadline `after` from now. `onExpire` runs once when it has passed, unless
  /// cancelled first. `keep` holds this object's owner alive while a wait is pending.
  void start(Clock::duration after, std::shared_ptr<void> keep, std::function<void()> onExpire) {
    deadline_ = clock_->now() + after;
    onExpire_ = std::move(onExpire);
    timer_.expires_at(clock_->wakeAt(deadline_));
    clock_->track(*this);
    wait(std::move(keep));
  }

  /// Moves the deadline to `after` from now. Returns false when the old deadline had already
  /// passed, its expiry fired but not yet run; the new deadline holds all the same.
  bool extend(Clock::duration after) {
    const auto now = clock_->now();
    const bool fired = now >= deadline_;
    deadline_ = now + after;
    if (clock_->wakeAt(deadline_) < timer_.expiry()) {
      // The cancelled waiter waits again for the new deadline.
      timer_.expires_at(clock_->wakeAt(deadline_));
    }
    return !fired;
  }

  /// No expiry runs after this.
  void cancel() {
    cancelled_ = true;
    onExpire_ = nullptr;
    clock_->untrack(*this);
    timer_.cancel();
  }

  /// Makes the waiter look at the clock now, as if its timer had run out; a deadline that has
  /// not passed waits on. For clocks that wake their due deadlines themselves.
  void wake() { timer_.cancel(); }

  Clock::time_point deadline() const { return deadline_; }

 private:
  void wait(std::shared_ptr<void> keep) {
    timer_.async_wait([this, keep = std::move(keep)](std::error_code) mutable {
      if (cancelled_) {
        return;
      }
      if (deadline_ > clock_->now()) {
        if (timer_.expiry() != clock_->wakeAt(deadline_)) {
          timer_.expires_at(clock_->wakeAt(deadline_));
        }
        return wait(std::move(keep));
      }
      cancelled_ = true;
      clock_->untrack(*this);
      auto onExpire = std::move(onExpire_);
      onExpire_ = nullptr;
      if (onExpire) {
        onExpire();
      }
    });
  }

  asio::steady_timer timer_;
  std::shared_ptr<DeadlineClock> clock_;
  Clock::time_point deadline_{};
  std::function<void()> onExpire_;
  bool cancelled_ = false;
};

/// A clock that moves only when advance() is called, for tests: its deadlines never wake on
/// their own; advance() wakes the due ones, and they run when the loop next runs.
class ManualClock final : public DeadlineClock {
 public:
  Clock::time_point now() const override { return now_; }
  Clock::time_point wakeAt(Clock::time_point) const override { return Clock::time_point::max(); }
  void track(Deadline& d) override;
  void untrack(Deadline& d) override;

  /// Moves the time forward by `by` and wakes every deadline that has now passed.
  void advance(Clock::duration by);
  /// How many deadlines wait.
  std::size_t waiting() const { return waiting_.size(); }

 private:
  Clock::time_point now_ = Clock::now();
  std::vector<Deadline*> waiting_;  // not owned: each leaves the list before it goes away
};

}  // namespace turn
