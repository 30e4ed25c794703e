#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "cmd/relay-agent/settings.hpp"
#include "turn/auth/auth.hpp"
#include "turn/policy/counters.hpp"
#include "turn/policy/limits.hpp"
#include "turn/policy/peer_policy.hpp"
#include "turn/stream/listener.hpp"
#include "turn/stream/tls.hpp"

namespace turn {
class Server;
}

namespace agent {

/// The running TURN server component as the entry point holds it. Everything of the component
/// runs on the loop, so calls from other threads are posted there.
class TurnService {
 public:
  /// Takes over `server`, which serves on `io`.
  TurnService(asio::io_context& io, std::unique_ptr<turn::Server> server);
  /// Hands the server to the loop to be destroyed there, or destroys it now when the loop is
  /// this thread or has stopped.
  ~TurnService();
  TurnService(const TurnService&) = delete;
  TurnService& operator=(const TurnService&) = delete;

  /// Closes the TURN socket, which ends the reader and releases every allocation. Does not
  /// wait. Safe to call from any thread; a second call does nothing. Error: the close errors.
  std::expected<void, std::string> close();

  /// The start-up line saying that answers and relayed data leave from wherever the system's
  /// routes point, because the TURN socket cannot report where datagrams arrive; nothing when
  /// it can. Fixed when the service is assembled, so any thread may ask.
  std::optional<std::string> arrivalAddressesLine() const;
  /// The start-up line saying that io_uring was asked for and cannot be set up, so datagrams
  /// to peers go in a batched write per client; nothing when it is in use or was turned off.
  std::optional<std::string> ioUringLine() const;
  /// What the component has counted and holds now. Runs on the loop only.
  turn::Stats stats() const;

 private:
  asio::io_context& io_;
  std::shared_ptr<turn::Server> server_;
  std::error_code arrivalAddresses_;
  std::error_code ioUringError_;
  std::atomic<bool> closed_{false};
};

/// What the settings choose of the TURN component beyond its address and hook.
struct TurnOptions {
  turn::Limits limits;
  turn::PeerPolicy peers;
  bool ioUring = true;  // datagrams to peers through io_uring where the system offers it
  turn::StreamLimits streamLimits;
};

/// The listeners for TURN over TCP and TLS that the settings ask for, bound and listening; the
/// entry point keeps them while the service runs.
struct StreamListeners {
  std::optional<asio::ip::tcp::acceptor> tcp;
  std::optional<asio::ip::tcp::acceptor> tls;
  std::shared_ptr<turn::TlsServer> tlsServer;  // set with `tls`
};

/// Checks the TCP and TLS settings, loads the certificate and key, and opens the listeners:
/// nothing at all when neither -tcp-listen nor -tls-listen is set. Error: the line to log,
/// naming the setting ("relay-agent: bad -tcp-listen: ...", "relay-agent: -tls-listen needs
/// -tls-cert-file and -tls-key-file", "relay-agent: -tls-cert-file <path>: <why>", "relay-agent:
/// tls listen: <addr>: <why>", ...).
std::expected<StreamListeners, std::string> openStreamListeners(asio::io_context& io,
                                                                const Settings& settings);

/// The start-up lines naming where TURN over TCP and TLS is served, one per listener.
std::vector<std::string> streamListenerLines(const StreamListeners& listeners);

/// The limits and peer ranges the settings give. Error: the line to log, naming the setting
/// ("relay-agent: bad -allow-peer: ..." or "relay-agent: -max-... must not be negative").
std::expected<TurnOptions, std::string> turnOptions(const Settings& settings);

/// The start-up line that lists the effective peer ranges, or nothing when they are the
/// defaults.
std::optional<std::string> peerPolicyLine(const turn::PeerPolicy& peers);

/// Assembles the TURN server component on `socket` (which the caller keeps owning and which
/// must outlive the service) with the relay address policy built from `publicIp`, the realm
/// "vorn.relay", `hook` and `options`, and starts serving on `io`. `onReaderEnd` is called on
/// the loop, with the read's error text, if the socket's reader ends before close(): the
/// service then answers nothing more. Error: the construction error's text.
/// `streams`, when given, are served too, under the same policies, and must outlive the
/// service.
std::expected<std::unique_ptr<TurnService>, std::string> assembleTurnService(
    asio::io_context& io, asio::ip::udp::socket& socket, const std::string& publicIp,
    turn::AuthHook hook, TurnOptions options = {},
    std::function<void(std::string)> onReaderEnd = {}, StreamListeners* streams = nullptr);

}  // namespace agent
