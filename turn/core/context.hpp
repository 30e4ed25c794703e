#pragma once

// What the parts of the TURN component share: the loop, the realm and hook, the nonce key, the
// logger and the lifetimes. Written before the first datagram is read, only read afterwards.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "turn/auth/auth.hpp"
#include "turn/auth/nonce.hpp"
#include "turn/core/deadline.hpp"
#include "turn/core/diag.hpp"
#include "turn/io/send_ring.hpp"
#include "turn/io/socket_io.hpp"
#include "turn/policy/limits.hpp"
#include "turn/wire/message.hpp"

namespace turn {

using Clock = std::chrono::steady_clock;

/// Lifetimes the relay applies; tests shorten them.
struct Timing {
  std::chrono::milliseconds permissionLifetime{std::chrono::seconds(300)};
  std::chrono::milliseconds channelBindingLifetime{std::chrono::minutes(10)};
  /// How long one second of a granted LIFETIME lasts.
  std::chrono::milliseconds lifetimeUnit{std::chrono::seconds(1)};
};

/// The component's shared settings and services; one per server.
struct Context {
  asio::io_context& io;
  std::string realm;
  AuthHook authHook;
  NonceKey nonceKey;
  std::unique_ptr<Logger> log;
  /// Unix time in milliseconds, for nonces.
  std::function<std::int64_t()> nowMillis;
  std::size_t datagramLimit = 1600;
  Timing timing;
  /// Receive and send buffer asked for on each relayed socket; 0 leaves the system's default.
  int relayedSocketBuffer = 0;
  /// What the expiry timers measure; tests substitute a ManualClock.
  std::shared_ptr<DeadlineClock> deadlineClock = systemDeadlineClock();
  /// What one client, one username and the whole server may hold.
  Limits limits;
  /// Sends what a reader batch sends to peers in one submission; null sends each client's
  /// datagrams in a batched write of their own.
  std::shared_ptr<SendRing> sendRing;
  /// What every reader and listener holds, counted once for the limits that count a user or
  /// the descriptors; the one part of the context that changes as clients come and go.
  Holdings holdings{};
};

/// The way answers and relayed data go back to clients. Client addresses are given in their
/// plain form; each datagram leaves from the local address its client sends to (RFC 5389
/// section 7.3.1: the answer's source is the address the request was sent to), or from where
/// the system's route points when that is unspecified.
class ClientSink {
 public:
  virtual ~ClientSink() = default;
  /// Sends one whole datagram from `local` to `client`. Returns the write error.
  virtual std::error_code send(ByteView datagram, const asio::ip::udp::endpoint& client,
                               const asio::ip::address& local) = 0;
  /// Sends each datagram of `batch` from its `local` to its `peer`, in order, setting its
  /// `error`. The peers may be rewritten in the process.
  virtual void sendBatch(std::span<Datagram> batch) {
    for (Datagram& d : batch) {
      d.error = send(ByteView(d.data, d.size), d.peer, d.local);
    }
  }
};

}  // namespace turn
