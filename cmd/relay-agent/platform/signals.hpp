#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

namespace agent {

/// The one-slot queue that the main thread waits on: the first reason to stop fills it, later
/// ones are only counted, for a stop that waits and may be cut short. A stop signal puts its
/// number; the agent may put a reason of its own. Safe to use from any thread.
class StopSlot {
 public:
  StopSlot() : first_(promise_.get_future().share()) {}
  StopSlot(const StopSlot&) = delete;
  StopSlot& operator=(const StopSlot&) = delete;

  /// Fills the slot with `reason` unless it is full already.
  void put(int reason) {
    std::lock_guard lock(mutex_);
    ++offered_;
    if (!filled_) {
      filled_ = true;
      promise_.set_value(reason);
    }
    more_.notify_all();
  }
  /// What the slot is filled with, once it is.
  std::shared_future<int> first() const { return first_; }
  /// Waits until more than `seen` reasons have been put in all, for at most `timeout`. True
  /// when they have.
  bool waitMoreThan(std::uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return more_.wait_for(lock, timeout, [&] { return offered_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::promise<int> promise_;
  std::shared_future<int> first_;
  std::condition_variable more_;
  std::uint64_t offered_ = 0;
  bool filled_ = false;
};

/// The one-slot queue of stop signals (interrupt, terminate and hang-up). The first signal fills it;
/// later ones are taken and only counted in the slot, so they never end the process themselves.
class StopSignals {
 public:
  explicit StopSignals(std::shared_future<int> first) : first_(std::move(first)) {}

  /// Blocks until the first stop signal and returns its number.
  int waitFirst() { return first_.get(); }

  /// Like waitFirst, but gives up after `timeout` and returns nothing.
  std::optional<int> waitFirstFor(std::chrono::milliseconds timeout) {
    if (first_.wait_for(timeout) != std::future_status::ready) {
      return std::nullopt;
    }
    return first_.get();
  }

 private:
  std::shared_future<int> first_;
};

/// Makes a write to a connection the peer has closed or reset fail with an error instead of
/// ending the process (SIGPIPE ignored for the life of the process), so that nothing a client
/// does can end the relay. Call before any socket opens. Nothing to do where there is no such
/// signal. Error: the system's error text.
std::expected<void, std::string> ignoreBrokenPipes();

/// Registers for the stop signals on the thread that runs `io`, and waits until that is done,
/// so `io` must be running on another thread. From then on the signals are caught for the
/// life of the process and put into `slot`, which the returned queue waits on. Error: the
/// system's error text.
std::expected<std::unique_ptr<StopSignals>, std::string> registerStopSignals(
    asio::io_context& io, std::shared_ptr<StopSlot> slot = std::make_shared<StopSlot>());

}  // namespace agent
