/*
 * Turns the agent's settings into options for the TURN server, opens the TCP and TLS listeners,
 * builds the start-up log lines, and assembles the server on the agent's UDP socket inside a
 * TurnService. The expected order is turnOptions and openStreamListeners first, then
 * assembleTurnService with their results; the socket and listeners stay with the caller and must
 * outlive the service. TurnService confines the server to the event loop: close and destruction
 * run directly on the loop thread and are posted there from any other thread.
 */
#include "cmd/relay-agent/turn_service.hpp"

#include <algorithm>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "cmd/relay-agent/auth/auth_hook.hpp"
#include "cmd/relay-agent/turn_socket.hpp"
#include "turn/policy/relay_policy.hpp"
#include "turn/server/server.hpp"

namespace agent {

namespace {

// The TLS handshake bursts, in seconds of their rates.
constexpr std::size_t kHandshakeBurstSeconds = 2;
// Per source a burst lasts five seconds of the rate, overall two: a per-source rate of 4 allows a
// burst of 20, an overall rate of 50 a burst of 100.
constexpr std::size_t kHandshakeBurstSecondsPerSource = 5;
// Beyond this a rate is no limit in practice, and its burst cannot overflow.
constexpr std::int64_t kRateCeiling = 1'000'000'000;

// These strings go through fmt::runtime, so their placeholders are matched to the arguments at run
// time, not compile time.
constexpr std::string_view kNoArrivalAddresses =
    "relay-agent: warning: the TURN socket cannot tell which local address a datagram arrived "
    "at ({}); on a host with several addresses, answers and relayed data leave from the "
    "address the system's routes pick";

constexpr std::string_view kNoIoUring =
    "relay-agent: io_uring is not available ({}); datagrams to peers go in a batched write per "
    "client";

constexpr std::string_view kTlsNeedsFiles =
    "relay-agent: -tls-listen needs -tls-cert-file and -tls-key-file";
constexpr std::string_view kFilesNeedTls =
    "relay-agent: -tls-cert-file and -tls-key-file need -tls-listen";
constexpr std::string_view kBadStreamListen = "relay-agent: bad -{}: {}";
constexpr std::string_view kStreamListen = "relay-agent: {} listen: {}: {}";
constexpr std::string_view kTlsFile = "relay-agent: -{} {}: {}";
constexpr std::string_view kTlsPair =
    "relay-agent: -tls-key-file {} does not go with -tls-cert-file {}: {}";
constexpr std::string_view kTlsUnavailable = "relay-agent: -tls-listen: {}";
constexpr std::string_view kStreamLine = "relay-agent: TURN over {} on {}";

}  // namespace

// server_ is declared before the two error codes, so it is already set when they are read; reading
// them once here lets the line methods answer on any thread without touching the server.
TurnService::TurnService(asio::io_context& io, std::unique_ptr<turn::Server> server)
    : io_(io),
      server_(std::move(server)),
      arrivalAddresses_(server_->arrivalAddresses()),
      ioUringError_(server_->ioUringError()) {}

// An empty error code means the server reported no io_uring failure, so there is nothing to warn
// about.
std::optional<std::string> TurnService::ioUringLine() const {
  if (!ioUringError_) {
    return std::nullopt;
  }
  return fmt::format(fmt::runtime(kNoIoUring), ioUringError_.message());
}

// Same pattern as ioUringLine: the line exists only when the server reported an error for arrival
// addresses.
std::optional<std::string> TurnService::arrivalAddressesLine() const {
  if (!arrivalAddresses_) {
    return std::nullopt;
  }
  return fmt::format(fmt::runtime(kNoArrivalAddresses), arrivalAddresses_.message());
}

// A close() posted earlier holds its own copy of server_, so the server lives until that handler
// has run as well.
TurnService::~TurnService() {
  // The server's sockets and timers belong to the loop: it goes there, unless the loop is this
  // thread or has stopped, and then it goes now.
  if (io_.get_executor().running_in_this_thread() || io_.stopped()) {
    server_.reset();
    return;
  }
  // The empty lambda only owns the moved pointer; the server is destroyed when the handler runs,
  // or when the loop destroys handlers it never ran.
  asio::post(io_, [server = std::move(server_)] {});
}

std::expected<void, std::string> TurnService::close() {
  // exchange reads and sets the flag in one atomic step, so when two threads call close at once
  // only one goes on.
  if (closed_.exchange(true)) {
    return {};
  }
  // On the loop thread the close runs at once and its errors reach the caller; the posted handler
  // copies server_, keeping the server alive even if the service is destroyed before the handler
  // runs.
  if (io_.get_executor().running_in_this_thread()) {
    return server_->close();
  }
  // Does not wait: the close errors are dropped, as the shutdown sequence ignores them.
  asio::post(io_, [server = server_] { (void)server->close(); });
  return {};
}

// Calls the server directly without posting, so the caller must already be on the loop.
turn::Stats TurnService::stats() const { return server_->stats(); }

// Peer ranges are parsed first, so a bad range is reported before a negative count; every count is
// checked before any cast, so no negative value reaches a size_t.
std::expected<TurnOptions, std::string> turnOptions(const Settings& settings) {
  auto allow = turn::parseIpRanges(settings.allowPeer);
  if (!allow) {
    return std::unexpected("relay-agent: bad -allow-peer: " + allow.error());
  }
  auto deny = turn::parseIpRanges(settings.denyPeer);
  if (!deny) {
    return std::unexpected("relay-agent: bad -deny-peer: " + deny.error());
  }
  TurnOptions options;
  // The setting names double as the flags in the error text; the first negative value in this
  // order is the one reported.
  const std::pair<std::string_view, std::int64_t> counts[] = {
      {"max-allocations-per-user", settings.maxAllocationsPerUser},
      {"max-channels-per-allocation", settings.maxChannelsPerAllocation},
      {"max-permissions-per-allocation", settings.maxPermissionsPerAllocation},
      {"reply-budget-burst", settings.replyBudgetBurst},
      {"reply-budget-rate", settings.replyBudgetRate},
      {"max-stream-connections", settings.maxStreamConnections},
      {"max-stream-connections-per-source", settings.maxStreamConnectionsPerSource},
      {"tls-handshake-rate", settings.tlsHandshakeRate},
      {"tls-handshake-rate-per-source", settings.tlsHandshakeRatePerSource},
  };
  for (const auto& [name, value] : counts) {
    if (value < 0) {
      return std::unexpected(fmt::format("relay-agent: -{} must not be negative", name));
    }
  }
  // Each value is known non-negative here, so the cast keeps it unchanged; 0 stays 0.
  options.limits.allocationsPerUser = static_cast<std::size_t>(settings.maxAllocationsPerUser);
  options.limits.channelsPerAllocation =
      static_cast<std::size_t>(settings.maxChannelsPerAllocation);
  options.limits.permissionsPerAllocation =
      static_cast<std::size_t>(settings.maxPermissionsPerAllocation);
  options.limits.repliesPerSecond = static_cast<std::size_t>(settings.replyBudgetRate);
  options.limits.replyBurst = static_cast<std::size_t>(settings.replyBudgetBurst);
  options.streamLimits.connections = static_cast<std::size_t>(settings.maxStreamConnections);
  options.streamLimits.perSource =
      static_cast<std::size_t>(settings.maxStreamConnectionsPerSource);
  // A burst lets a meeting's clients behind one address, or every client after a restart,
  // connect at once; the rate is what a flood gets after it.
  const auto rate = static_cast<std::size_t>(std::min(settings.tlsHandshakeRate, kRateCeiling));
  // Clamping keeps the products below within range: a rate of 3,000,000,000 becomes 1,000,000,000,
  // giving an overall burst of 2,000,000,000 and a per-source burst of 5,000,000,000, which fits
  // in a 64-bit size_t.
  const auto rateBySource =
      static_cast<std::size_t>(std::min(settings.tlsHandshakeRatePerSource, kRateCeiling));
  options.streamLimits.handshakesPerSecond = rate;
  options.streamLimits.handshakeBurst = rate * kHandshakeBurstSeconds;
  options.streamLimits.handshakesPerSourcePerSecond = rateBySource;
  options.streamLimits.handshakeBurstPerSource = rateBySource * kHandshakeBurstSecondsPerSource;
  options.peers = turn::PeerPolicy(std::move(*allow), std::move(*deny));
  // Reads the -io-uring setting; its error text is passed on as it stands.
  auto ioUring = ioUringWanted(settings.ioUring);
  if (!ioUring) {
    return std::unexpected(std::move(ioUring.error()));
  }
  options.ioUring = *ioUring;
  return options;
}

// Every check, both address parses and the TLS load happen before any socket is bound, so a bad
// flag or file fails without opening a listener.
std::expected<StreamListeners, std::string> openStreamListeners(asio::io_context& io,
                                                                const Settings& settings) {
  StreamListeners out;
  // Whether TLS is served depends only on -tls-listen being non-empty; the two checks below reject
  // a certificate or key given without it and the reverse.
  const bool tls = !settings.tlsListen.empty();
  if (tls && (settings.tlsCertFile.empty() || settings.tlsKeyFile.empty())) {
    return std::unexpected(std::string(kTlsNeedsFiles));
  }
  if (!tls && (!settings.tlsCertFile.empty() || !settings.tlsKeyFile.empty())) {
    return std::unexpected(std::string(kFilesNeedTls));
  }
  std::optional<ListenAddress> tcpAt;
  std::optional<ListenAddress> tlsAt;
  // Pointers to the setting and to the local optional let one loop parse both flags with the flag
  // name used in the error.
  for (auto [flag, text, at] : {std::tuple{"tcp-listen", &settings.tcpListen, &tcpAt},
                                std::tuple{"tls-listen", &settings.tlsListen, &tlsAt}}) {
    if (text->empty()) {
      continue;
    }
    auto parsed = parseListenAddress(*text);
    if (!parsed) {
      return std::unexpected(fmt::format(fmt::runtime(kBadStreamListen), flag, parsed.error()));
    }
    *at = std::move(*parsed);
  }
  if (tls) {
    auto loaded = turn::loadTlsServer(settings.tlsCertFile, settings.tlsKeyFile);
    if (!loaded) {
      const turn::TlsLoadError& e = loaded.error();
      // An error equal to turn::kNoTls is reported against -tls-listen rather than against either
      // file.
      if (e.text == turn::kNoTls) {
        return std::unexpected(fmt::format(fmt::runtime(kTlsUnavailable), e.text));
      }
      // The error names the file at fault: the certificate, the key, or the pair not matching,
      // whose message names the key first.
      switch (e.file) {
        case turn::TlsFile::Certificate:
          return std::unexpected(fmt::format(fmt::runtime(kTlsFile), "tls-cert-file",
                                             settings.tlsCertFile, e.text));
        case turn::TlsFile::Key:
          return std::unexpected(
              fmt::format(fmt::runtime(kTlsFile), "tls-key-file", settings.tlsKeyFile, e.text));
        case turn::TlsFile::Pair:
          return std::unexpected(fmt::format(fmt::runtime(kTlsPair), settings.tlsKeyFile,
                                             settings.tlsCertFile, e.text));
      }
    }
    out.tlsServer = std::move(*loaded);
  }
  // TCP opens before TLS; if TLS then fails, the TCP acceptor already in `out` is destroyed when
  // `out` goes out of scope.
  for (auto [name, at, into] :
       {std::tuple{"tcp", &tcpAt, &out.tcp}, std::tuple{"tls", &tlsAt, &out.tls}}) {
    if (!*at) {
      continue;
    }
    auto opened = openStreamListener(io, **at);
    if (!opened) {
      return std::unexpected(fmt::format(fmt::runtime(kStreamListen), name,
                                         formatListenAddress(**at), opened.error()));
    }
    into->emplace(std::move(*opened));
  }
  return out;
}

// Reads each listener's bound endpoint, so a listen address with port 0 is shown with the port the
// system picked.
std::vector<std::string> streamListenerLines(const StreamListeners& listeners) {
  std::vector<std::string> lines;
  for (auto [name, acceptor] :
       {std::pair{"TCP", &listeners.tcp}, std::pair{"TLS", &listeners.tls}}) {
    if (!*acceptor) {
      continue;
    }
    std::error_code ec;
    const auto at = (*acceptor)->local_endpoint(ec);
    lines.push_back(fmt::format(
        fmt::runtime(kStreamLine), name,
        formatListenAddress({.host = at.address().to_string(), .port = at.port()})));
  }
  return lines;
}

// An empty allow list is printed as "none" instead of an empty string.
std::optional<std::string> peerPolicyLine(const turn::PeerPolicy& peers) {
  if (peers.isDefault()) {
    return std::nullopt;
  }
  const std::string allowed = turn::formatIpRanges(peers.allowed());
  return fmt::format("relay-agent: peers: allow {}; deny {}; loopback always refused",
                     allowed.empty() ? "none" : allowed, turn::formatIpRanges(peers.denied()));
}

// Builds one relay policy and one peer rule and hands the same pair to the UDP socket and to each
// stream listener, so every transport relays under identical rules.
std::expected<std::unique_ptr<TurnService>, std::string> assembleTurnService(
    asio::io_context& io, asio::ip::udp::socket& socket, const std::string& publicIp,
    turn::AuthHook hook, TurnOptions options, std::function<void(std::string)> onReaderEnd,
    StreamListeners* streams) {
  turn::Config config;
  turn::PeerRule rule = turn::permitPeer;
  // With default peer ranges the stock permitPeer rule is used; otherwise the policy moves into a
  // shared_ptr that every copy of the rule shares, and the rule ignores the client endpoint and
  // judges only the peer address.
  if (!options.peers.isDefault()) {
    rule = [peers = std::make_shared<const turn::PeerPolicy>(std::move(options.peers))](
               const asio::ip::udp::endpoint&, const asio::ip::address& peer) {
      return peers->permits(peer);
    };
  }
  // publicIp is not checked here; the tests show an unparsable one makes Server::create fail with
  // "relay address must be a valid IP address".
  auto policy = std::make_shared<turn::PublicIpRelayPolicy>(publicIp);
  // The socket is passed by raw pointer; the caller keeps ownership.
  config.sockets.push_back({&socket, policy, rule});
  if (streams != nullptr) {
    if (streams->tcp) {
      // A plain TCP stream gets no TLS server; the TLS one gets the server loaded by
      // openStreamListeners.
      config.streams.push_back({&*streams->tcp, nullptr, policy, rule});
    }
    if (streams->tls) {
      config.streams.push_back({&*streams->tls, streams->tlsServer, policy, rule});
    }
  }
  config.streamLimits = options.streamLimits;
  config.realm = std::string(kRealm);
  config.authHook = std::move(hook);
  config.limits = options.limits;
  config.ioUring = options.ioUring;
  config.onReaderEnd = std::move(onReaderEnd);
  // Creating the server starts it serving on `io`; its error text is returned as it stands.
  auto server = turn::Server::create(io, std::move(config));
  if (!server) {
    return std::unexpected(std::move(server.error()));
  }
  return std::make_unique<TurnService>(io, std::move(*server));
}

}  // namespace agent
