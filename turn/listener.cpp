/*
 * Serves one TURN UDP socket. The reader waits until the socket is readable, pulls datagrams in
 * batches into fixed slots of one buffer, and passes each to handleDatagram. handleDatagram sends
 * ChannelData to its own path, and decodes everything else into request_ before dispatch picks a
 * per-method handler. Handlers build replies in out_ and send them through the sink. Data for
 * peers goes through toPeer, which queues it while batching_ is set; flushPeerSends writes the
 * queue at the end of the batch, or earlier when a message other than a Send indication arrives.
 * request_, out_ and the slot arrays are reused, so each datagram is handled to completion before
 * the next one starts.
 */
#include "turn/listener.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <asio/error.hpp>
#include <asio/post.hpp>

namespace turn {
namespace {

// These refusal texts are what authenticate hands to sendError as the cause the reader logs.
constexpr std::string_view kAttributeNotFound = "attribute not found";
constexpr std::string_view kIntegrityFailed = "integrity check failed";
constexpr std::string_view kNoSuchUser = "no such user exists";

// What the reader's buffers may hold at most: a large datagram limit gets fewer slots.
constexpr std::size_t kReadBufferBudget = 128 * 1024;

// A send failing with either code means the socket was closed or its operations were cancelled;
// send() then reports nothing, so a shutdown logs no send errors.
bool isClosedSocket(const std::error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted;
}

}  // namespace

// Members initialize in declaration order: ctxOwner_ comes before ctx_, and policy_ and sink_ come
// before table_, which binds to them. batchSize_ is the budget divided by the datagram limit,
// clamped to [1, kMaxBatch]. A limit of 1500 gives 87 (or kMaxBatch if that is lower), 65536 gives
// 2, and anything over 131072 gives 0, which is raised to 1.
Listener::Listener(std::shared_ptr<Context> ctx, std::shared_ptr<const RelayAddressPolicy> policy,
                   PeerRule peerRule, std::shared_ptr<ClientSink> sink,
                   asio::ip::udp::endpoint serverAddress)
    : ctxOwner_(std::move(ctx)),
      policy_(std::move(policy)),
      ctx_(*ctxOwner_),
      peerRule_(std::move(peerRule)),
      sink_(std::move(sink)),
      table_(ctx_, *policy_, *sink_, serverAddress),
      batchSize_(std::clamp<std::size_t>(kReadBufferBudget / ctx_.datagramLimit, 1, kMaxBatch)),
      buf_(batchSize_ * ctx_.datagramLimit) {
  // Each in_ slot points at its own datagramLimit-sized region of buf_, so buf_ must never be
  // resized after this.
  for (std::size_t i = 0; i < batchSize_; ++i) {
    in_[i].data = buf_.data() + i * ctx_.datagramLimit;
    in_[i].capacity = ctx_.datagramLimit;
  }
}

// The socket is only borrowed and must outlive every wait the reader arms.
void Listener::startReader(asio::ip::udp::socket& socket) {
  socket_ = &socket;
  // Started on the loop, so that building the server from another thread never touches the
  // socket while the loop runs.
  asio::post(ctx_.io, [self = shared_from_this()] { self->readNext(); });
}

// Callbacks still pending see stopped_ and return without arming another wait, which releases the
// shared pointers they hold.
void Listener::stop() {
  stopped_ = true;
  (void)table_.closeAll();
}

// This waits for readability instead of receiving, so that onReadable can take every queued
// datagram with one receiveBatch call. The captured shared pointer keeps the listener alive while
// the wait is pending.
void Listener::readNext() {
  if (stopped_) {
    return;
  }
  socket_->async_wait(asio::socket_base::wait_read,
                      [self = shared_from_this()](std::error_code ec) { self->onReadable(ec); });
}

// An error, from the wait or from a receive, closes every allocation and ends reading for good,
// since nothing arms a new wait. A short batch means the queue is drained, so the reader waits
// again. After kRoundsPerTurn full batches it posts a fresh turn, so other loop work runs in
// between.
void Listener::onReadable(std::error_code ec) {
  if (stopped_) {
    return;
  }
  const std::size_t limit = ctx_.datagramLimit;
  for (int round = 0; round < kRoundsPerTurn; ++round) {
    std::size_t got = 0;
    if (!ec) {
      got = receiveBatch(*socket_, std::span(in_.data(), batchSize_), ec);
    }
    if (ec) {
      if (ctx_.log->enabled(Level::Debug)) {
        ctx_.log->debug(fmt::format("Exit read loop on error: {}", ec.message()));
      }
      if (auto closed = table_.closeAll(); !closed) {
        ctx_.log->error(fmt::format("Failed to close AllocationManager: {}", closed.error()));
      }
      return;
    }
    // While this is set, toPeer queues peer sends instead of writing them; they are flushed before
    // the flag is cleared.
    batching_ = true;
    for (std::size_t i = 0; i < got; ++i) {
      const Datagram& d = in_[i];
      // A datagram that fills the buffer may have been cut, whatever the socket layer says.
      if (d.truncated || d.size >= limit) {
        if (ctx_.log->enabled(Level::Debug)) {
          ctx_.log->debug("Read bytes exceeded MTU, packet is possibly truncated");
        }
        continue;
      }
      // A failing datagram is only logged; the rest of the batch is still handled.
      if (auto r = handleDatagram(ByteView(d.data, d.size), d.peer); !r) {
        ctx_.log->error(fmt::format("Failed to handle datagram: {}", r.error()));
      }
    }
    flushPeerSends();
    batching_ = false;
    if (got < batchSize_) {
      return readNext();
    }
  }
  asio::post(ctx_.io, [self = shared_from_this()] { self->onReadable({}); });
}

// Outside a batch the send happens now. Inside one, a full queue is flushed first. A queued send
// reports the full size and no error; a real failure shows only in flushPeerSends' log.
std::pair<std::size_t, std::error_code> Listener::toPeer(Allocation& allocation, ByteView data,
                                                         const asio::ip::udp::endpoint& peer,
                                                         const asio::ip::udp::endpoint& client,
                                                         bool channelData) {
  if (!batching_) {
    return allocation.sendToPeer(data, peer);
  }
  if (peerQueued_ == peerOut_.size()) {
    flushPeerSends();
  }
  Datagram& d = peerOut_[peerQueued_];
  // The bytes stay in the reader's buffer until the flush; sending never writes to them.
  d.data = const_cast<std::uint8_t*>(data.data());
  d.size = data.size();
  d.peer = peer;
  peerMeta_[peerQueued_] = {&allocation, client, channelData};
  ++peerQueued_;
  return {data.size(), {}};
}

// Consecutive entries of one allocation go out in a single sendToPeers call. For example, a queue
// A, A, B, A makes three calls, covering slots 0–1, then 2, then 3, in queue order. Each slot's
// error is read only after all sends have run.
void Listener::flushPeerSends() {
  std::size_t i = 0;
  while (i < peerQueued_) {
    std::size_t j = i + 1;
    while (j < peerQueued_ && peerMeta_[j].allocation == peerMeta_[i].allocation) {
      ++j;
    }
    peerMeta_[i].allocation->sendToPeers(std::span(peerOut_.data() + i, j - i));
    i = j;
  }
  for (std::size_t k = 0; k < peerQueued_; ++k) {
    const Datagram& d = peerOut_[k];
    if (!d.error) {
      continue;
    }
    // The texts a send made at once would have logged.
    const PeerSend& m = peerMeta_[k];
    if (m.channelData) {
      ctx_.log->error(fmt::format(
          "Failed to handle datagram: unable to handle ChannelData from {}: failed writing to "
          "socket: {}",
          formatAddress(m.client), d.error.message()));
    } else {
      ctx_.log->error(fmt::format(
          "Failed to handle datagram: failed to handle {}-{} from {}: packet write smaller "
          "than packet 0 != {} (expected) err: {}",
          methodName(Method::Send), className(Class::Indication), formatAddress(m.client),
          d.size, d.error.message()));
    }
  }
  // Resetting the count drops the queued pointers into the reader's buffer before the next batch
  // overwrites it.
  peerQueued_ = 0;
}

std::expected<void, std::string> Listener::handleDatagram(ByteView datagram,
                                                          const asio::ip::udp::endpoint& from) {
  // An IPv4 client on a dual-stack socket is an IPv4 client everywhere from here on.
  const asio::ip::udp::endpoint client = normalize(from);
  // Anything classifyChannelData recognizes never reaches STUN decoding.
  if (auto cd = classifyChannelData(datagram)) {
    return handleChannelData(*cd, client);
  }
  return handleStun(datagram, client);
}

Listener::Result Listener::handleStun(ByteView datagram, const asio::ip::udp::endpoint& client) {
  // decode overwrites request_, which dispatch and every handler read afterwards.
  if (auto decoded = decode(datagram, request_); !decoded) {
    return std::unexpected(
        fmt::format("failed to create stun message from packet: {}", decoded.error()));
  }
  if (request_.cls != Class::Indication || request_.method != Method::Send) {
    // What earlier datagrams of the batch send to peers goes before anything a request does.
    flushPeerSends();
  }
  if (auto cause = dispatch(client)) {
    return std::unexpected(std::move(*cause));
  }
  return {};
}

// reason marks a message this relay does not handle; cause is the failure a handler returned. The
// two never both get set, because reason is set only on paths where no handler runs. Either one is
// wrapped with the method, class and client address.
std::optional<std::string> Listener::dispatch(const asio::ip::udp::endpoint& client) {
  const Method m = request_.method;
  const Class c = request_.cls;
  std::optional<std::string> cause;
  std::string reason;
  if (c == Class::Request) {
    switch (m) {
      case Method::Binding: cause = handleBinding(client); break;
      case Method::Allocate: cause = handleAllocate(client); break;
      case Method::Refresh: cause = handleRefresh(client); break;
      case Method::CreatePermission: cause = handleCreatePermission(client); break;
      case Method::ChannelBind: cause = handleChannelBind(client); break;
      default: reason = "unexpected method: " + methodName(m);
    }
  } else if (c == Class::Indication) {
    if (m == Method::Send) {
      cause = handleSend(client);
    } else {
      reason = "unexpected method: " + methodName(m);
    }
  } else {
    reason = fmt::format("unexpected class: {}", className(c));
  }
  if (!reason.empty()) {
    return fmt::format("unhandled STUN packet {}-{} from {}: {}", methodName(m), className(c),
                       formatAddress(client), reason);
  }
  if (cause) {
    return fmt::format("failed to handle {}-{} from {}: {}", methodName(m), className(c),
                       formatAddress(client), *cause);
  }
  return std::nullopt;
}

// out_ is sent as it stands, so the caller must have built the reply into it first.
std::optional<std::string> Listener::send(const asio::ip::udp::endpoint& client) {
  const std::error_code ec = sink_->send(out_, client);
  if (ec && !isClosedSocket(ec)) {
    return ec.message();
  }
  return std::nullopt;
}

// The error response reuses the request's method and transaction ID.
std::optional<std::string> Listener::sendError(const asio::ip::udp::endpoint& client, int code,
                                               std::optional<std::string> cause) {
  MessageBuilder b(out_, request_.method, Class::Error, request_.transactionId);
  b.addErrorCode(code);
  if (code == 420) {
    // The one attribute this relay refuses to understand.
    const std::uint16_t unknown[] = {static_cast<std::uint16_t>(Attr::DontFragment)};
    b.addUnknownAttributes(unknown);
  }
  if (auto failed = send(client)) {
    return fmt::format("failed to send error message {} {}", *failed, cause.value_or(""));
  }
  // After a successful send the cause comes back unchanged, so the reader still logs the refusal.
  return cause;
}

// The nonce stamps the current time in milliseconds, so validNonce accepts it later only within
// the nonce lifetime. If the nonce cannot be made, nothing is sent. A successful send returns
// nothing, so the challenge is not logged as a failure.
std::optional<std::string> Listener::sendChallenge(const asio::ip::udp::endpoint& client,
                                                   int code) {
  auto nonce = makeNonce(ctx_.nonceKey, ctx_.nowMillis());
  if (!nonce) {
    return fmt::format("failed to generate nonce: {}", nonce.error());
  }
  MessageBuilder(out_, request_.method, Class::Error, request_.transactionId)
      .addErrorCode(code)
      .addText(Attr::Nonce, *nonce)
      .addText(Attr::Realm, ctx_.realm);
  return send(client);
}

// The text names the client and the table's server address.
std::string Listener::noAllocation(const asio::ip::udp::endpoint& client) const {
  return fmt::format("no allocation found {}:{}", formatAddress(client),
                     formatAddress(table_.serverAddress()));
}

// Checks run in a fixed order, and the first one that fails answers. No MESSAGE-INTEGRITY gets a
// 401 challenge, and a missing NONCE gets 400. A malformed, expired or foreign nonce gets a 438
// challenge. A missing REALM or USERNAME gets 400, no key from the hook gets 400 naming the user,
// and a failed integrity check gets 400.
Listener::Auth Listener::authenticate(const asio::ip::udp::endpoint& client) {
  const Message& m = request_;
  if (!m.has(Attr::MessageIntegrity)) {
    return std::unexpected(sendChallenge(client, 401));
  }
  const auto nonce = m.text(Attr::Nonce);
  if (!nonce) {
    return std::unexpected(sendError(client, 400, std::string(kAttributeNotFound)));
  }
  if (!validNonce(ctx_.nonceKey, *nonce, ctx_.nowMillis())) {
    return std::unexpected(sendChallenge(client, 438));
  }
  const auto realm = m.text(Attr::Realm);
  if (!realm) {
    return std::unexpected(sendError(client, 400, std::string(kAttributeNotFound)));
  }
  const auto username = m.text(Attr::Username);
  if (!username) {
    return std::unexpected(sendError(client, 400, std::string(kAttributeNotFound)));
  }
  // Without an authHook no user has a key, so every request reaching this point is refused.
  std::optional<AuthKey> key;
  if (ctx_.authHook) {
    key = ctx_.authHook(*username, *realm, client);
  }
  if (!key) {
    return std::unexpected(sendError(client, 400, fmt::format("{} {}", kNoSuchUser, *username)));
  }
  if (!verifyIntegrity(m, *key)) {
    return std::unexpected(sendError(client, 400, std::string(kIntegrityFailed)));
  }
  return std::move(*key);
}

// Binding needs no authentication. The reply carries the normalized client address, XOR-encoded,
// followed by a FINGERPRINT.
std::optional<std::string> Listener::handleBinding(const asio::ip::udp::endpoint& client) {
  MessageBuilder(out_, Method::Binding, Class::Success, request_.transactionId)
      .addXorAddress(Attr::XorMappedAddress, client)
      .addFingerprint();
  return send(client);
}

}  // namespace turn
