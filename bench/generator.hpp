#pragma once

// The data phase of the load generator: every set-up client sends payloads to its peer through
// the relay (ChannelData, or Send indications) and checks each echo. Closed loop keeps `window`
// datagrams in flight per client; paced mode sends `rate` datagrams per second in total, round
// robin over the clients. Round trips, bytes and round-trip times count only inside the
// measurement window that follows the warm-up; every datagram sent counts for loss.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "bench/payload.hpp"
#include "bench/setup.hpp"

namespace bench {

struct DataOptions {
  Route route = Route::Channel;
  std::size_t payload = 100;
  std::size_t window = 1;  // closed loop: datagrams in flight per client
  double rate = 0;         // > 0: paced, datagrams per second over all clients
  double warmupSeconds = 1;
  double measureSeconds = 5;
  double drainSeconds = 1;        // after the window, to let the last echoes come back
  double lossTimeoutSeconds = 1;  // an echo later than this counts as lost
  std::size_t maxSamples = 20'000'000;
  /// Called once when the measurement window opens and once when it closes.
  std::function<void()> onWindowStart;
  std::function<void()> onWindowEnd;
};

struct DataReport {
  double windowSeconds = 0;
  std::uint64_t roundTrips = 0;    // echoes that came back Ok inside the window
  std::uint64_t payloadBytes = 0;  // their payload bytes
  std::uint64_t sent = 0;          // every datagram sent, warm-up and window
  std::uint64_t returned = 0;      // every echo that came back Ok
  std::uint64_t lost = 0;          // sent and never back within the loss time-out
  std::uint64_t sendFailures = 0;  // sends the socket refused (buffer full or error)
  std::uint64_t pacedSkipped = 0;  // paced sends dropped from the schedule: the generator lagged
  VerdictCounts verdicts;
  std::vector<std::uint32_t> rttNanos;  // of the window's round trips
  std::string firstProblem;             // the first echo that was not Ok, for the log
};

/// Runs the data phase over the clients that are set up (`bound`).
DataReport runData(std::span<LoadClient> clients, const DataOptions& options);

/// The value at quantile `q` (0..1) of `samples`, which it partly sorts. 0 when empty.
std::uint32_t quantile(std::vector<std::uint32_t>& samples, double q);

}  // namespace bench
