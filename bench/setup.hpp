#pragma once

// Setting up the load generator's clients on a relay, many at a time: each client challenges
// with an Allocate, allocates with its long-term credentials, then binds a channel to its peer
// or installs a permission for it. Requests are retransmitted (fixed RTO, doubling) and every
// phase has a deadline, so set-up ends whatever the relay does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "bench/batch_io.hpp"
#include "bench/stream.hpp"

namespace bench {

/// How each client reaches its peer through the relay.
enum class Route { Channel, SendIndication };

struct LoadClient {
  Fd fd = kNoFd;  // connected to the relay (over a stream: the connection's socket)
  std::unique_ptr<StreamConn> stream;  // over TCP or TLS; null over UDP
  std::uint32_t id = 0;
  std::uint16_t channel = 0;  // Route::Channel
  Endpoint peer;              // the echo peer this client talks to
  Endpoint relayed;           // XOR-RELAYED-ADDRESS of its allocation
  bool allocated = false;
  bool bound = false;  // channel bound or permission installed
  // Set-up state.
  std::string nonce;
};

struct SetupOptions {
  std::string username;
  std::string password;
  std::string realm = "vorn.relay";
  Route route = Route::Channel;
  std::size_t inFlight = 64;  // clients in set-up at once
  std::chrono::milliseconds rto{250};
  int transmissions = 6;
  std::chrono::milliseconds deadline{30000};  // per phase
};

struct PhaseReport {
  double seconds = 0;
  std::size_t done = 0;
  std::size_t failed = 0;
  std::string firstError;  // of the first client that failed, for the log
};

/// Over TCP or TLS: opens a connection for every client (`inFlight` under way at once) and
/// finishes each one's TLS handshake, within `deadline` in all. Sets `stream` and `fd`.
PhaseReport connectAll(std::span<LoadClient> clients, const Endpoint& local, const Endpoint& server,
                       const std::shared_ptr<TlsClient>& tls, const SetupOptions& options);
/// The challenge and the authenticated Allocate for every client. Sets `allocated` and
/// `relayed`.
PhaseReport allocateAll(std::span<LoadClient> clients, const SetupOptions& options);
/// ChannelBind (Route::Channel) or CreatePermission for every allocated client. Sets `bound`.
PhaseReport bindAll(std::span<LoadClient> clients, const SetupOptions& options);

}  // namespace bench
