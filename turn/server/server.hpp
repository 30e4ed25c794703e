#pragma once

// The TURN server component: built from a Config, serving on an Asio io_context from the moment
// it is created, stopped by close(). It knows nothing of the agent that assembles it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "turn/auth/auth.hpp"
#include "turn/auth/nonce.hpp"
#include "turn/core/context.hpp"
#include "turn/core/deadline.hpp"
#include "turn/core/diag.hpp"
#include "turn/policy/limits.hpp"
#include "turn/policy/netif.hpp"
#include "turn/policy/relay_policy.hpp"
#include "turn/stream/listener.hpp"
#include "turn/stream/tls.hpp"

namespace turn {

class Reader;

/// One UDP socket the server reads, with the policy for its relayed sockets and its peer rule.
struct SocketEntry {
  asio::ip::udp::socket* socket = nullptr;  // not owned; must outlive the server
  std::shared_ptr<const RelayAddressPolicy> relayPolicy;
  PeerRule peerRule = permitPeer;
};

/// One TCP or TLS listener the server accepts TURN connections on: what arrives on a connection
/// is served as a UDP socket's datagrams are, under the same policy, and an allocation made on
/// one ends with it.
struct StreamEntry {
  asio::ip::tcp::acceptor* acceptor = nullptr;  // not owned; open, bound and listening
  std::shared_ptr<TlsServer> tls;                // null: plain TCP
  std::shared_ptr<const RelayAddressPolicy> relayPolicy;
  PeerRule peerRule = permitPeer;
};

struct Config {
  std::vector<SocketEntry> sockets;
  /// Listeners for TURN over TCP and TLS; none by default.
  std::vector<StreamEntry> streams;
  /// What the listeners may hold, over all of them.
  StreamLimits streamLimits;
  std::string realm;
  AuthHook authHook;
  /// Zero: 10 minutes.
  std::chrono::milliseconds channelBindingLifetime{0};
  /// Size of the TURN socket's read buffer; a datagram that fills it is dropped. Zero: 1600.
  std::size_t inboundDatagramLimit = 0;
  /// Receive and send buffer asked for on each relayed socket, so that a burst from a peer is
  /// not dropped while the loop is busy. Zero: 1 MiB; negative: the system's default. The
  /// "turn" logger warns once when the system grants less.
  int relayedSocketBuffer = 0;
  /// Empty: defaultLoggerFactory(), which reads RELAY_TURN_LOG when the server is built.
  LoggerFactory loggerFactory;
  /// What one allocation, one username and the whole server may hold.
  Limits limits;
  /// How many lines of each kind that outside traffic can repeat the "turn" logger writes.
  /// Zero lines: no limit (tests of single lines).
  RateLimit logRateLimit;
  /// Send what a reader batch sends to peers through io_uring, in one submission, where the
  /// system offers it; false: each client's datagrams in a batched write of their own.
  bool ioUring = true;
  /// Called on the loop, with the read's error text, when a socket's reader ends although
  /// close() was not called: the server then no longer serves that socket.
  std::function<void(std::string)> onReaderEnd;

  // For tests and the fuzzer; the product leaves them unset.
  /// Zero: 300 s.
  std::chrono::milliseconds permissionLifetime{0};
  /// How long one second of a granted LIFETIME lasts. Zero: one second.
  std::chrono::milliseconds lifetimeUnit{0};
  /// Unix time in milliseconds for nonces. Empty: the system clock.
  std::function<std::int64_t()> clock;
  /// What the expiry timers measure. Empty: the system's steady clock.
  std::shared_ptr<DeadlineClock> deadlineClock;
  /// The nonce key. Empty: drawn from the cryptographic random source.
  std::optional<NonceKey> nonceKey;
};

class Server {
 public:
  /// Validates `config`, draws the nonce key, makes the "turn" logger and starts one reader per
  /// socket on `io`. Error: the first validation failure, the policy's error, or the random
  /// source's.
  static std::expected<std::unique_ptr<Server>, std::string> create(asio::io_context& io,
                                                                    Config config);
  /// Closes what close() has not, and every allocation.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Closes every socket and listener; each reader then ends and closes its allocations, and
  /// each connection closes with its allocation. Does not wait for that. Runs on the loop (or while the loop is not running). A second call does nothing.
  /// Error: the sockets' close errors, joined by "; ".
  std::expected<void, std::string> close();

  /// Why the sockets cannot report the address each datagram arrives at (and so answers, and
  /// datagrams to peers, leave from where the system's routes point), or no error when they
  /// can. Set once by create().
  const std::error_code& arrivalAddresses() const { return arrivalAddresses_; }
  /// Why io_uring was asked for and cannot be used (datagrams to peers then go in a batched
  /// write per client), or no error: in use, or not asked for. Set once by create().
  const std::error_code& ioUringError() const { return ioUringError_; }
  /// Whether datagrams to peers go through io_uring.
  bool usesIoUring() const { return ctx_->sendRing != nullptr; }
  /// What every socket's reader has counted and holds now, added up. Runs on the loop.
  Stats stats() const;

  /// The reader of socket entry `i`. For tests.
  Reader& reader(std::size_t i) { return *readers_.at(i); }
  /// The "turn" logger.
  Logger& logger() { return *ctx_->log; }

 private:
  Server() = default;
  /// Keeps `policy`'s host addresses current, unless a watch already keeps that list.
  void watchHostAddresses(asio::io_context& io, const RelayAddressPolicy& policy);

  std::shared_ptr<Context> ctx_;
  std::vector<SocketEntry> sockets_;
  std::vector<std::shared_ptr<Reader>> readers_;
  // One listener for each stream entry, and the reader that serves its connections' messages.
  std::vector<std::shared_ptr<StreamListener>> listeners_;
  std::vector<std::shared_ptr<Reader>> streamReaders_;
  std::function<void(std::string)> onReaderEnd_;
  std::error_code arrivalAddresses_;
  std::error_code ioUringError_;
  // Keep each policy's host addresses current, so that an address the host gains later is
  // judged as this host's when a client names it.
  std::vector<std::unique_ptr<AddressWatch>> addressWatches_;
  std::vector<std::shared_ptr<HostAddresses>> watchedHosts_;  // the lists the watches keep
  bool closed_ = false;
};

/// Sends through `socket`, mapping IPv4 clients to IPv4-mapped form on an IPv6 socket.
std::shared_ptr<ClientSink> socketSink(asio::ip::udp::socket& socket);

}  // namespace turn
