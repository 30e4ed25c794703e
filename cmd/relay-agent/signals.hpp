#pragma once

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

namespace agent {

/// The one-slot queue of stop signals (interrupt, terminate and hang-up). The first signal fills it;
/// later ones are taken and dropped, so they neither end the process nor change anything.
class StopSignals {
 public:
  explicit StopSignals(std::future<int> first) : first_(first.share()) {}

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

/// Registers for the stop signals on the thread that runs `io`, and waits until that is done,
/// so `io` must be running on another thread. From then on the signals are caught for the
/// life of the process. Error: the system's error text.
std::expected<std::unique_ptr<StopSignals>, std::string> registerStopSignals(asio::io_context& io);

}  // namespace agent
