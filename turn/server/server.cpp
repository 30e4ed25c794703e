/*
 * Turns a Config into a running server: it checks every socket and stream entry, builds one shared
 * Context, then starts one Reader per UDP socket, which sends through a SocketSink, and one Reader
 * per stream acceptor, which is fed by a StreamListener. All readers share the context. The stream
 * listeners also share one ConnectionBudget. Host-address watches keep each relay policy's host
 * list current, with one watch per distinct list. close() drops the watches, then closes the
 * listeners and sockets. The destructor calls close() and then stops every reader. stats() sums
 * the readers and adds what the listeners count.
 */
#include "turn/server/server.hpp"

#include <algorithm>
#include <chrono>

#include "turn/server/reader.hpp"

namespace turn {
namespace {

// Used when inboundDatagramLimit is 0.
constexpr std::size_t kDefaultDatagramLimit = 1600;
// 1 << 20 bytes, used when relayedSocketBuffer is 0.
constexpr int kDefaultRelayedSocketBuffer = 1 << 20;

// Default nowMillis when Config has no clock; nonces are made and checked against this time.
std::int64_t systemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace {

class SocketSink final : public ClientSink {
 public:
  // Whether the socket is IPv6 is read once here; an error from local_endpoint is not reported.
  explicit SocketSink(asio::ip::udp::socket& socket) : socket_(socket) {
    std::error_code ec;
    v6_ = socket.local_endpoint(ec).address().is_v6();
  }

  std::error_code send(ByteView datagram, const asio::ip::udp::endpoint& client,
                       const asio::ip::address& local) override {
    // sendOne yields a pair, and only its error part is returned.
    return sendOne(socket_, datagram.data(), datagram.size(), wire(client), local).second;
  }

  // Rewrites each peer in the caller's batch in place before sending it.
  void sendBatch(std::span<Datagram> batch) override {
    for (Datagram& d : batch) {
      d.peer = wire(d.peer);
    }
    turn::sendBatch(socket_, batch);
  }

 private:
  // IPv4 clients of a dual-stack socket are addressed in IPv4-mapped form.
  asio::ip::udp::endpoint wire(const asio::ip::udp::endpoint& client) const {
    if (v6_ && client.address().is_v4()) {
      return {asio::ip::make_address_v6(asio::ip::v4_mapped, client.address().to_v4()),
              client.port()};
    }
    return client;
  }

  asio::ip::udp::socket& socket_;
  bool v6_ = false;
};

}  // namespace

std::shared_ptr<ClientSink> socketSink(asio::ip::udp::socket& socket) {
  return std::make_shared<SocketSink>(socket);
}

std::expected<std::unique_ptr<Server>, std::string> Server::create(asio::io_context& io,
                                                                   Config config) {
  // Every check runs before anything is built, and the first failing entry's message is returned.
  if (config.sockets.empty()) {
    return std::unexpected(std::string("turn: server must have at least one socket"));
  }
  for (const StreamEntry& entry : config.streams) {
    if (entry.acceptor == nullptr || !entry.acceptor->is_open()) {
      return std::unexpected(std::string("turn: stream entry must hold an open acceptor"));
    }
    if (!entry.relayPolicy) {
      return std::unexpected(std::string("turn: stream entry must hold a relay address policy"));
    }
    if (auto valid = entry.relayPolicy->validate(); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  for (const SocketEntry& entry : config.sockets) {
    if (entry.socket == nullptr || !entry.socket->is_open()) {
      return std::unexpected(std::string("turn: socket entry must hold an open socket"));
    }
    if (!entry.relayPolicy) {
      return std::unexpected(std::string("turn: socket entry must hold a relay address policy"));
    }
    if (auto valid = entry.relayPolicy->validate(); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  LoggerFactory factory =
      config.loggerFactory ? std::move(config.loggerFactory) : defaultLoggerFactory();

  // A configured key is copied; otherwise a fresh one is drawn, and failing to draw one aborts
  // creation.
  NonceKey nonceKey;
  if (config.nonceKey) {
    nonceKey = *config.nonceKey;
  } else {
    auto drawn = NonceKey::generate();
    if (!drawn) {
      return std::unexpected(std::move(drawn.error()));
    }
    nonceKey = *drawn;
  }

  // A datagram limit of 0 means the 1600 default; timing starts from its defaults and is
  // overridden below.
  auto ctx = std::make_shared<Context>(Context{
      .io = io,
      .realm = std::move(config.realm),
      .authHook = std::move(config.authHook),
      .nonceKey = nonceKey,
      .log = factory("turn"),
      .nowMillis = config.clock ? std::move(config.clock) : systemMillis,
      .datagramLimit = config.inboundDatagramLimit != 0 ? config.inboundDatagramLimit
                                                        : kDefaultDatagramLimit,
      .timing = {},
      .limits = config.limits,
      .sendRing = nullptr});
  // Zero or negative durations keep the context's defaults, here and for lifetimeUnit.
  if (config.channelBindingLifetime.count() > 0) {
    ctx->timing.channelBindingLifetime = config.channelBindingLifetime;
  }
  if (config.permissionLifetime.count() > 0) {
    ctx->timing.permissionLifetime = config.permissionLifetime;
  }
  // A value of 0 gives 1048576, and a negative one is clamped to 0 by std::max, so -5 becomes 0.
  ctx->relayedSocketBuffer = config.relayedSocketBuffer == 0 ? kDefaultRelayedSocketBuffer
                                                            : std::max(config.relayedSocketBuffer, 0);
  if (config.lifetimeUnit.count() > 0) {
    ctx->timing.lifetimeUnit = config.lifetimeUnit;
  }
  if (config.deadlineClock) {
    ctx->deadlineClock = std::move(config.deadlineClock);
  }

  // This must come after deadlineClock is set above, since the rate limiter is given that clock.
  if (config.logRateLimit.lines > 0) {
    ctx->log->limitRate(io.get_executor(), ctx->deadlineClock, config.logRateLimit);
  }

  std::unique_ptr<Server> server(new Server());
  // When the ring cannot be opened, its error is kept in ioUringError_ and the server runs with a
  // null sendRing.
  if (config.ioUring && sendRingBuilt()) {
    if (auto ring = openSendRing()) {
      ctx->sendRing = std::move(*ring);
    } else {
      server->ioUringError_ = ring.error();
    }
  }
  server->ctx_ = ctx;
  server->onReaderEnd_ = std::move(config.onReaderEnd);
  server->sockets_ = std::move(config.sockets);
  for (SocketEntry& entry : server->sockets_) {
    // Not fatal: without arrival addresses the reader serves as on a host with one address.
    if (const auto ec = reportArrivalAddresses(*entry.socket); ec && !server->arrivalAddresses_) {
      server->arrivalAddresses_ = ec;
    }
    std::error_code ec;
    const auto local = entry.socket->local_endpoint(ec);
    // The local endpoint's error is ignored here.
    auto reader = std::make_shared<Reader>(ctx, entry.relayPolicy, entry.peerRule,
                                           socketSink(*entry.socket), local);
    // The reader ends before the server only when its socket was closed behind the server's
    // back; the server outlives every call, since its destructor stops the readers first.
    reader->start(*entry.socket, [raw = server.get()](std::string why) {
      // The closed_ check keeps close(), which ends readers by closing their sockets, from calling
      // onReaderEnd_.
      if (!raw->closed_ && raw->onReaderEnd_) {
        raw->onReaderEnd_(std::move(why));
      }
    });
    server->readers_.push_back(std::move(reader));
    // Called for each entry; watchHostAddresses skips policies whose host list is already watched.
    server->watchHostAddresses(io, *entry.relayPolicy);
  }
  // The connections count among the descriptors the allocation ceiling is about; the budget
  // keeps the context alive while a connection might still release its count.
  auto budget = std::make_shared<ConnectionBudget>(
      config.streamLimits, std::shared_ptr<Holdings>(ctx, &ctx->holdings),
      config.limits.allocations);
  for (StreamEntry& entry : config.streams) {
    std::error_code ec;
    const auto at = entry.acceptor->local_endpoint(ec);
    auto listener = std::make_shared<StreamListener>(io, *entry.acceptor, entry.tls,
                                                     config.streamLimits, budget,
                                                     ctx->datagramLimit, *ctx->log,
                                                     ctx->deadlineClock);
    // Stream readers are built with replyBudget false, so they keep no per-source reply budget.
    auto reader = std::make_shared<Reader>(ctx, entry.relayPolicy, entry.peerRule, listener,
                                           asio::ip::udp::endpoint(at.address(), at.port()),
                                           /*replyBudget=*/false);
    // The server keeps the reader; the listener's handler only points at it, and the
    // listener is closed before the reader stops.
    Reader* r = reader.get();
    listener->start(StreamHandler{
        .message = [r](ByteView m, const asio::ip::udp::endpoint& client,
                       const asio::ip::address& local) { r->serve(m, client, local); },
        .closed = [r](const asio::ip::udp::endpoint& client) { r->table().remove(client); },
        .holdsAllocation = [r](const asio::ip::udp::endpoint& client) {
          return r->table().find(client) != nullptr;
        },
        // What one read's messages send to peers goes out together, as a datagram batch's does.
        .batch = [r](bool begin) {
          if (begin) {
            r->beginBatch();
          } else {
            r->endBatch();
          }
        }});
    server->listeners_.push_back(std::move(listener));
    server->streamReaders_.push_back(std::move(reader));
    server->watchHostAddresses(io, *entry.relayPolicy);
  }
  return server;
}

void Server::watchHostAddresses(asio::io_context& io, const RelayAddressPolicy& policy) {
  // A policy without a host list gets no watch.
  auto hosts = policy.hostAddresses();
  // Sockets and listeners that share one policy share its list, and one watch keeps it.
  if (!hosts ||
      std::find(watchedHosts_.begin(), watchedHosts_.end(), hosts) != watchedHosts_.end()) {
    return;
  }
  watchedHosts_.push_back(hosts);
  // The callback holds the list itself, so the list lives as long as the watch and is replaced
  // whenever interface addresses change.
  addressWatches_.push_back(watchInterfaceAddresses(
      io, [hosts](std::vector<asio::ip::address> list) { hosts->replace(std::move(list)); }));
}

std::expected<void, std::string> Server::close() {
  // A second call does nothing and reports success.
  if (closed_) {
    return {};
  }
  closed_ = true;
  // The watches hold the loop's attention as the sockets do; once closed, the loop may run out
  // of work.
  addressWatches_.clear();
  // Listeners close before the sockets; every socket is tried even after one fails.
  for (auto& listener : listeners_) {
    listener->close();
  }
  std::string errors;
  for (SocketEntry& entry : sockets_) {
    std::error_code ec;
    entry.socket->close(ec);
    if (ec) {
      // Errors are joined with "; ", for example "a; b".
      errors += (errors.empty() ? "" : "; ") + ec.message();
    }
  }
  if (!errors.empty()) {
    return std::unexpected(errors);
  }
  return {};
}

// Closing first sets closed_, so readers that end during shutdown do not call onReaderEnd_.
Server::~Server() {
  (void)close();
  for (auto& reader : readers_) {
    reader->stop();
  }
  for (auto& reader : streamReaders_) {
    reader->stop();
  }
}

Stats Server::stats() const {
  Stats total;
  // True only when there is at least one socket reader and every socket reader reports running;
  // stream readers do not affect it.
  total.readersRunning = !readers_.empty();
  auto add = [&total](const Stats& s) {
    total.counters += s.counters;
    // Limit refusals are summed kind by kind.
    for (std::size_t k = 0; k < total.limitRefusals.size(); ++k) {
      total.limitRefusals[k] += s.limitRefusals[k];
    }
    total.budgetDrops += s.budgetDrops;
    total.allocations += s.allocations;
    total.permissions += s.permissions;
    total.channels += s.channels;
  };
  for (const auto& reader : readers_) {
    const Stats s = reader->stats();
    add(s);
    total.readersRunning = total.readersRunning && s.readersRunning;
  }
  // A stream reader reads nothing itself: its listener hands it what arrives.
  for (const auto& reader : streamReaders_) {
    add(reader->stats());
  }
  for (const auto& listener : listeners_) {
    // Each listener adds its own counts directly into total.
    listener->count(total);
  }
  return total;
}

}  // namespace turn
