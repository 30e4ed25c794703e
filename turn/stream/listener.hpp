#pragma once

// A TURN listener over TCP or TLS: accepts connections within the connection caps, cuts each
// stream into messages for the request handling, and carries what goes back to each client on
// its own connection through a bounded output queue. It is the ClientSink of the stream side:
// a client is known by its connection's address and port, as a UDP client by its 5-tuple.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "turn/core/context.hpp"
#include "turn/core/deadline.hpp"
#include "turn/core/diag.hpp"
#include "turn/policy/counters.hpp"
#include "turn/policy/limits.hpp"
#include "turn/stream/connection_clock.hpp"
#include "turn/stream/tls.hpp"
#include "turn/wire/address.hpp"

namespace turn {

/// What the listeners of one server may hold.
struct StreamLimits {
  /// Connections open at once over every listener; 0: no cap.
  std::size_t connections = 0;
  /// Connections open at once from one source (an IPv4 address, or an IPv6 /64); 0: no cap.
  std::size_t perSource = 0;
  /// Bytes waiting for one slow client; what would go past it is dropped.
  std::size_t outputQueue = 256 * 1024;
  /// While more than this waits for a client, its connection is not read: a client that does
  /// not take its answers cannot make the relay build more of them. 0: always read.
  std::size_t readPause = 64 * 1024;
  /// Send and receive buffer asked of the system for each connection, so that a client that
  /// never reads (or a sender the relay does not read) pins little kernel memory; the system
  /// doubles it for its bookkeeping. 0: the system's own, which grows to megabytes.
  int socketBuffer = 64 * 1024;
  /// TLS handshakes begun per second over every TLS listener, after a burst of
  /// `handshakeBurst`; past it a new TLS connection is closed at accept. 0: no limit.
  std::size_t handshakesPerSecond = 0;
  std::size_t handshakeBurst = 0;
  /// The same from one source (an IPv4 address, or an IPv6 /64; loopback included). 0: no
  /// limit.
  std::size_t handshakesPerSourcePerSecond = 0;
  std::size_t handshakeBurstPerSource = 0;
  StreamTimeouts timeouts;
};

/// The connections open over every listener of a server, in all and by source, and the TLS
/// handshakes begun, so that the caps hold across TCP and TLS together.
class ConnectionBudget {
 public:
  using Clock = std::chrono::steady_clock;
  /// A budget with the caps and handshake rates of `limits`. With `holdings`, each open
  /// connection is counted there too, and a connection is refused while the server's clients
  /// hold `descriptors` descriptors (0: no such ceiling).
  explicit ConnectionBudget(const StreamLimits& limits,
                            std::shared_ptr<Holdings> holdings = nullptr,
                            std::size_t descriptors = 0);
  /// Counts a connection from `source` at `now`, and for `tls` the handshake it will begin, or
  /// names the limit it would pass.
  std::optional<StreamClose> admit(const asio::ip::address& source, bool tls, Clock::time_point now);
  /// Counts one connection from `source` less.
  void release(const asio::ip::address& source);
  /// Connections open now.
  std::size_t open() const { return open_; }

 private:
  std::size_t total_;
  std::size_t perSource_;
  std::shared_ptr<Holdings> holdings_;  // may be null
  std::size_t descriptors_;
  std::size_t open_ = 0;
  std::unordered_map<IpKey, std::size_t, IpKeyHash> bySource_;
  RateGate handshakes_;
  ReplyBudget handshakesBySource_;
};

/// What the server does with the connections' messages.
struct StreamHandler {
  /// A whole message from `client`, which connected to `local`.
  std::function<void(ByteView message, const asio::ip::udp::endpoint& client,
                     const asio::ip::address& local)>
      message;
  /// The connection of `client` closed: what it held ends now.
  std::function<void(const asio::ip::udp::endpoint& client)> closed;
  /// Whether `client` holds an allocation.
  std::function<bool(const asio::ip::udp::endpoint& client)> holdsAllocation;
  /// Called with true before the messages of one read are handed over and with false after
  /// them: the messages' bytes stay valid in between, so what they send may wait for the end.
  std::function<void(bool)> batch;
};

class StreamConnection;

class StreamListener final : public ClientSink,
                             public std::enable_shared_from_this<StreamListener> {
 public:
  /// A listener on `acceptor` (not owned; open, bound and listening), TLS when `tls` is set.
  /// `log` is not owned and outlives it. Messages longer than `messageLimit` close their
  /// connection.
  StreamListener(asio::io_context& io, asio::ip::tcp::acceptor& acceptor,
                 std::shared_ptr<TlsServer> tls, StreamLimits limits,
                 std::shared_ptr<ConnectionBudget> budget, std::size_t messageLimit, Logger& log,
                 std::shared_ptr<DeadlineClock> clock);
  ~StreamListener() override;
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  /// Starts accepting, handing what arrives to `handler`.
  void start(StreamHandler handler);
  /// Stops accepting and closes every connection (each counted as Shutdown, its handler told).
  /// A second call does nothing.
  void close();

  /// Queues `datagram` for `client`'s connection and writes what the socket takes now. Error:
  /// sendBufferFull() when the client's queue has no room (the datagram is dropped), or
  /// not_connected when it has no connection.
  std::error_code send(ByteView datagram, const asio::ip::udp::endpoint& client,
                       const asio::ip::address& local) override;
  /// Queues each datagram of `batch`, then writes each connection it touched once.
  void sendBatch(std::span<Datagram> batch) override;

  /// TCP or TLS.
  StreamTransport transport() const { return transport_; }
  /// Connections open on this listener now.
  std::size_t connections() const { return connections_.size(); }
  /// Adds the open connections and the closes counted to `into`.
  void count(Stats& into) const;
  /// Checks every connection's time limits and the TLS files now, as the once-a-second sweep
  /// does. For tests.
  void sweep();

 private:
  friend class StreamConnection;

  void acceptNext();
  void onAccept(std::error_code ec, asio::ip::tcp::socket socket);
  void armSweep();
  /// Takes a closed connection out of the books and tells the handler.
  void forget(StreamConnection& c, StreamClose why);
  StreamConnection* find(const asio::ip::udp::endpoint& client);

  asio::io_context& io_;
  asio::ip::tcp::acceptor& acceptor_;  // not owned
  std::shared_ptr<TlsServer> tls_;
  StreamTransport transport_;
  StreamLimits limits_;
  std::shared_ptr<ConnectionBudget> budget_;
  std::size_t messageLimit_;
  Logger& log_;  // not owned
  std::shared_ptr<DeadlineClock> clock_;
  StreamHandler handler_;
  asio::steady_timer sweepTimer_;
  asio::steady_timer acceptRetry_;
  int sweeps_ = 0;
  bool closed_ = false;
  std::unordered_map<EndpointKey, std::shared_ptr<StreamConnection>, EndpointKeyHash>
      connections_;
  std::array<std::uint64_t, kStreamCloses> closes_{};
  /// Where every connection reads into; only the part of a message a read leaves incomplete is
  /// kept per connection.
  std::vector<std::uint8_t> scratch_;
  /// The connection whose messages are being handled: answers to it wait for the end of the
  /// read.
  const StreamConnection* dispatching_ = nullptr;
  /// The connections a batch queued for, written once at its end.
  std::vector<std::shared_ptr<StreamConnection>> touched_;
};

}  // namespace turn
