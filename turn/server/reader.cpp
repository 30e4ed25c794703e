/*
 * Reads one UDP socket in batches and routes each datagram: ChannelData goes to its channel's
 * peer, a Send indication to its permitted peer, and a request to Requests, whose answer goes back
 * through the sink. serve logs what handleDatagram returns, under the failure kind the handlers
 * leave in failure_. While batching_ is set, toPeer queues peer writes in peerSends_. The queue is
 * flushed at each batch's end and before any STUN message other than a Send indication. request_
 * and answer_ are reused for every message, so messages are handled one at a time.
 */
#include "turn/server/reader.hpp"

#include <algorithm>
#include <chrono>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "turn/policy/netif.hpp"

namespace turn {
namespace {

// What the reader's buffers may hold at most: a large datagram limit gets fewer slots.
constexpr std::size_t kReadBufferBudget = 128 * 1024;

}  // namespace

// ctx_, table_, requests_ and peerSends_ refer to objects owned by members declared above them, so
// that declaration order must hold. batchSize_ is kReadBufferBudget / datagramLimit, clamped to
// 1..kMaxBatch. For example, a limit of 1500 gives 131072 / 1500 = 87 slots, and a limit of 65536
// gives 2.
Reader::Reader(std::shared_ptr<Context> ctx, std::shared_ptr<const RelayAddressPolicy> policy,
               PeerRule peerRule, std::shared_ptr<ClientSink> sink,
               asio::ip::udp::endpoint serverAddress, bool replyBudget)
    : ctxOwner_(std::move(ctx)),
      policy_(std::move(policy)),
      ctx_(*ctxOwner_),
      sink_(std::move(sink)),
      table_(ctx_, *policy_, *sink_, serverAddress),
      requests_(ctx_, table_, std::move(peerRule), replyBudget),
      peerSends_(*ctx_.log, &table_.refusals(), ctx_.sendRing.get()),
      batchSize_(std::clamp<std::size_t>(kReadBufferBudget / ctx_.datagramLimit, 1, kMaxBatch)),
      buf_(batchSize_ * ctx_.datagramLimit) {
  // Without the list, a subnet's broadcast address passes for a unicast one: its answers fail
  // to leave, as they would have before the list existed, and nothing else is lost.
  if (auto broadcasts = listBroadcastAddresses()) {
    broadcasts_ = std::move(*broadcasts);
  }
  for (std::size_t i = 0; i < batchSize_; ++i) {
    // Slot i starts i * datagramLimit bytes into buf_; with a limit of 1500, slot 2 starts at byte
    // 3000.
    in_[i].data = buf_.data() + i * ctx_.datagramLimit;
    in_[i].capacity = ctx_.datagramLimit;
  }
}

void Reader::start(asio::ip::udp::socket& socket, std::function<void(std::string)> ended) {
  // The socket is not owned and must outlive every read this reader still has pending.
  socket_ = &socket;
  ended_ = std::move(ended);
  running_ = true;
  // Started on the loop, so that building the server from another thread never touches the
  // socket while the loop runs.
  asio::post(ctx_.io, [self = shared_from_this()] { self->readNext(); });
}

void Reader::stop() {
  // stopped_ makes a pending wait's completion return before it touches the socket. Clearing
  // ended_ means that completion never reports an end.
  stopped_ = true;
  ended_ = nullptr;
  running_ = false;
  (void)table_.closeAll();
}

void Reader::readNext() {
  if (stopped_) {
    return;
  }
  // Waits for readability instead of receiving, so that receiveBatch can take several datagrams in
  // one call. The captured shared pointer keeps the reader alive while the wait is pending.
  socket_->async_wait(asio::socket_base::wait_read,
                      [self = shared_from_this()](std::error_code ec) { self->onReadable(ec); });
}

void Reader::onReadable(std::error_code ec) {
  if (stopped_) {
    return;
  }
  const std::size_t limit = ctx_.datagramLimit;
  // At most kRoundsPerTurn full batches are handled before the loop yields: with 87 slots, that is
  // up to 696 datagrams.
  for (int round = 0; round < kRoundsPerTurn; ++round) {
    std::size_t got = 0;
    if (!ec) {
      // An error from the wait itself skips the read and is judged below like a read error.
      got = receiveBatch(*socket_, std::span(in_.data(), batchSize_), ec);
    }
    if (ec && !isClosedSocket(ec)) {
      // One datagram's or one peer's trouble (an ICMP error for an earlier send, no buffer
      // space, no memory): the socket still serves everyone else.
      if (ctx_.log->admit(Level::Error, Kind::TurnRead)) {
        ctx_.log->error(fmt::format("Read error on the TURN socket, reading on: {}", ec.message()));
      }
      return readNext();
    }
    if (ec) {
      // Only a closed socket ends the loop. ended_ is moved out first, so it is called at most
      // once, even if it stops the reader.
      running_ = false;
      if (ctx_.log->enabled(Level::Debug)) {
        ctx_.log->debug(fmt::format("Exit read loop on error: {}", ec.message()));
      }
      if (auto closed = table_.closeAll(); !closed) {
        ctx_.log->error(fmt::format("Failed to close AllocationManager: {}", closed.error()));
      }
      if (auto ended = std::move(ended_)) {
        ended(ec.message());
      }
      return;
    }
    // From here, toPeer queues peer writes instead of sending each one.
    batching_ = true;
    for (std::size_t i = 0; i < got; ++i) {
      const Datagram& d = in_[i];
      // A datagram that fills the buffer may have been cut, whatever the socket layer says.
      if (d.truncated || d.size >= limit) {
        table_.counters().drop(Drop::TooLarge);
        if (ctx_.log->enabled(Level::Debug)) {
          ctx_.log->debug("Read bytes exceeded MTU, packet is possibly truncated");
        }
        continue;
      }
      serve(ByteView(d.data, d.size), d.peer, d.local);
    }
    // The queue is flushed while batching_ is still set, and before the flag is cleared.
    peerSends_.flush();
    batching_ = false;
    // A batch that is not full means the socket is drained, so the loop waits for readability
    // again.
    if (got < batchSize_) {
      return readNext();
    }
  }
  // The socket may still hold datagrams, so the loop reposts itself with no error. It reads on
  // after other queued work has run.
  asio::post(ctx_.io, [self = shared_from_this()] { self->onReadable({}); });
}

void Reader::endBatch() {
  // Same order as the end of a read-loop batch: flush, then clear the flag.
  peerSends_.flush();
  batching_ = false;
}

void Reader::serve(ByteView datagram, const asio::ip::udp::endpoint& client,
                   const asio::ip::address& local) {
  if (auto r = handleDatagram(datagram, client, local);
      !r && ctx_.log->admit(Level::Error, failure_)) {
    ctx_.log->error(fmt::format("Failed to handle datagram: {}", r.error()));
  }
}

std::expected<void, std::string> Reader::handleDatagram(ByteView datagram,
                                                        const asio::ip::udp::endpoint& from,
                                                        const asio::ip::address& local) {
  // An IPv4 client on a dual-stack socket is an IPv4 client everywhere from here on.
  const asio::ip::udp::endpoint client = normalize(from);
  // Judged only when the arrival address changes, so a run from one address costs a compare.
  if (local != lastArrival_) {
    lastArrival_ = local;
    // An arrival address no answer may leave from is replaced by the unspecified address, so the
    // answer leaves by the route back.
    table_.arrivedAt(canAnswerFrom(local) ? local : asio::ip::address());
  }
  if (auto cd = classifyChannelData(datagram)) {
    // failure_ is set before forwarding, so any failure of this path is logged under the
    // ChannelData kind.
    failure_ = Kind::BadChannelData;
    return forwardChannelData(*cd, client);
  }
  return handleStun(datagram, client);
}

bool Reader::canAnswerFrom(const asio::ip::address& local) const {
  // A multicast address is never a source. Any IPv6 address other than multicast is accepted,
  // because only IPv4 has broadcast addresses to check.
  if (local.is_multicast()) {
    return false;
  }
  if (!local.is_v4()) {
    return true;
  }
  const asio::ip::address_v4 v4 = local.to_v4();
  return v4 != asio::ip::address_v4::broadcast() &&
         std::find(broadcasts_.begin(), broadcasts_.end(), v4) == broadcasts_.end();
}

Reader::Result Reader::handleStun(ByteView datagram, const asio::ip::udp::endpoint& client) {
  // The message is decoded into the reused request_, which stays valid until the next datagram is
  // decoded.
  if (auto decoded = decode(datagram, request_); !decoded) {
    failure_ = Kind::BadStun;
    return std::unexpected(
        fmt::format("failed to create stun message from packet: {}", decoded.error()));
  }
  const Method m = request_.method;
  const Class c = request_.cls;
  const bool sendIndication = c == Class::Indication && m == Method::Send;
  if (!sendIndication) {
    // What earlier datagrams of the batch send to peers goes before anything a request does.
    peerSends_.flush();
  }
  Result served;
  if (c == Class::Request && Requests::answers(m)) {
    served = reply(requests_.handle(request_, client, answer_), client);
  } else if (sendIndication) {
    served = forwardSend(request_, client);
  } else {
    failure_ = Kind::Unhandled;
    // Requests and indications are refused for their method, responses for their class:
    // Connect-request gives "unexpected method: Connect", and Binding success gives "unexpected
    // class: success response".
    const std::string reason = c == Class::Request || c == Class::Indication
                                   ? "unexpected method: " + methodName(m)
                                   : fmt::format("unexpected class: {}", className(c));
    return std::unexpected(fmt::format("unhandled STUN packet {}-{} from {}: {}", methodName(m),
                                       className(c), formatAddress(client), reason));
  }
  if (!served) {
    failure_ = Kind::FailedRequest;
    return std::unexpected(fmt::format("failed to handle {}-{} from {}: {}", methodName(m),
                                       className(c), formatAddress(client), served.error()));
  }
  return {};
}

Reader::Result Reader::reply(std::expected<void, Refusal> handled,
                             const asio::ip::udp::endpoint& client) {
  Counters& counters = table_.counters();
  if (handled) {
    counters.request(request_.method, Answer::Success);
    return send(client);
  }
  Refusal& refusal = handled.error();
  // A refusal that sends nothing is counted under Answer::None; any other is counted under the
  // answer class of its code.
  counters.request(request_.method, refusal.kind == Refusal::Kind::Unanswered
                                        ? Answer::None
                                        : answerOfCode(refusal.code));
  counters.authFailure(refusal.auth);
  // A challenge reports only a failed write. An error answer is sent, then its cause is returned
  // unless it is quiet. A failed send of a loud error gives, for example, "failed to send error
  // message <write error> attribute not found".
  switch (refusal.kind) {
    case Refusal::Kind::Challenge: return send(client);
    case Refusal::Kind::Error:
      if (auto sent = send(client); !sent) {
        if (refusal.quiet) {
          return sent;
        }
        return std::unexpected(
            fmt::format("failed to send error message {} {}", sent.error(), refusal.cause));
      }
      if (refusal.quiet) {
        return {};
      }
      return std::unexpected(std::move(refusal.cause));
    case Refusal::Kind::Unanswered:
      if (refusal.quiet) {
        return {};  // dropped by the reply budget: counted, never logged
      }
      return std::unexpected(std::move(refusal.cause));
  }
  // Reached only for a refusal kind outside the three cases above.
  return std::unexpected(std::move(refusal.cause));
}

Reader::Result Reader::send(const asio::ip::udp::endpoint& client) {
  const std::error_code ec = sink_->send(answer_, client, table_.arrival());
  // A full send buffer is counted as a refusal and still returned as the write's failure below.
  if (ec == sendBufferFull()) {
    table_.refusals().add(Refused::SendBufferFull);
  }
  // A closed socket counts as sent, so answers at shutdown are not logged as failures.
  if (ec && !isClosedSocket(ec)) {
    return std::unexpected(ec.message());
  }
  return {};
}

Reader::Result Reader::forwardSend(const Message& indication,
                                   const asio::ip::udp::endpoint& client) {
  auto allocation = table_.find(client);
  if (!allocation) {
    table_.counters().drop(Drop::NoAllocation);
    return std::unexpected(noAllocationFound(client, table_.serverAddress()));
  }
  const AttributeView* data = indication.find(Attr::Data);
  if (data == nullptr) {
    return std::unexpected(std::string(kAttributeNotFound));
  }
  const AttributeView* peerAttr = indication.find(Attr::XorPeerAddress);
  if (peerAttr == nullptr) {
    return std::unexpected(std::string(kAttributeNotFound));
  }
  // The peer address is XOR-decoded against the indication's own transaction id.
  auto peer = decodeXorAddress(peerAttr->value, indication.transactionId);
  if (!peer) {
    return std::unexpected(std::move(peer.error()));
  }
  bool hostPeer = false;
  // hasPermission also reports, through hostPeer, whether the peer is one of this host's
  // addresses.
  if (!allocation->hasPermission(peer->address(), &hostPeer)) {
    table_.counters().drop(Drop::NoPermission);
    return std::unexpected(fmt::format(
        "unable to handle send-indication, no permission added: {}", formatAddress(*peer)));
  }
  // Only now has the indication shown it belongs to the allocation's traffic: anyone can spoof
  // the client's address and port, so nothing less may move where the client is answered from.
  allocation->answerFrom(table_.arrival());
  // A peer on this host is reached only on a port that a relayed socket holds.
  if (hostPeer && !table_.isRelayedPort(peer->port())) {
    return dropHostPort(client, *peer);
  }
  // The allocation is handed on, so a queued write keeps it alive until the flush.
  const auto [n, ec] = toPeer(std::move(allocation), data->value, *peer, client, false);
  if (ec == sendBufferFull()) {
    table_.refusals().add(Refused::SendBufferFull);
  }
  // During a batch, toPeer always reports the full size and no error, so only direct sends can
  // fail here.
  if (ec || n != data->value.size()) {
    return std::unexpected(
        fmt::format("packet write smaller than packet {} != {} (expected) err: {}", n,
                    data->value.size(), ec ? ec.message() : "<nil>"));
  }
  return {};
}

Reader::Result Reader::forwardChannelData(const ChannelData& cd,
                                          const asio::ip::udp::endpoint& client) {
  const auto fail = [&](std::string cause) -> Result {
    return std::unexpected(fmt::format("unable to handle ChannelData from {}: {}",
                                       formatAddress(client), cause));
  };
  auto allocation = table_.find(client);
  if (!allocation) {
    table_.counters().drop(Drop::NoAllocation);
    return fail(noAllocationFound(client, table_.serverAddress()));
  }
  // No permission is consulted: the binding is enough.
  bool hostPeer = false;
  const auto peer = allocation->channelPeer(cd.channel, &hostPeer);
  if (!peer) {
    table_.counters().drop(Drop::NoChannel);
    return fail(fmt::format("no such channel bind {:x}", cd.channel));
  }
  // A bound channel, and only that, moves the return path (see forwardSend).
  allocation->answerFrom(table_.arrival());
  if (hostPeer && !table_.isRelayedPort(peer->port())) {
    // dropHostPort returns an error only when the client's log gate is open; otherwise the drop is
    // counted in silence.
    if (auto dropped = dropHostPort(client, *peer); !dropped) {
      return fail(std::move(dropped.error()));
    }
    return {};
  }
  const auto [n, ec] = toPeer(std::move(allocation), cd.data, *peer, client, true);
  if (ec == sendBufferFull()) {
    table_.refusals().add(Refused::SendBufferFull);
  }
  if (ec) {
    return fail(fmt::format("failed writing to socket: {}", ec.message()));
  }
  if (n != cd.data.size()) {
    return fail(fmt::format("packet write smaller than packet {} != {} (expected)", n,
                            cd.data.size()));
  }
  return {};
}

Reader::Result Reader::dropHostPort(const asio::ip::udp::endpoint& client,
                                   const asio::ip::udp::endpoint& peer) {
  table_.counters().drop(Drop::HostPort);
  // Every drop is counted, but count() decides per client address whether this one is also logged.
  if (table_.refusals().count(Refused::HostPort, client.address(),
                              std::chrono::steady_clock::now())) {
    return std::unexpected(fmt::format("dropped a datagram to {}: this host, and no relayed port",
                                       formatAddress(peer)));
  }
  return {};
}

std::pair<std::size_t, std::error_code> Reader::toPeer(std::shared_ptr<Allocation> allocation,
                                                       ByteView data,
                                                       const asio::ip::udp::endpoint& peer,
                                                       const asio::ip::udp::endpoint& client,
                                                       bool channelData) {
  // A direct send adds to toPeers only when it succeeds. Queued writes are counted by the queue
  // and reported as fully written, so their failures surface at the flush.
  if (!batching_) {
    const auto sent = allocation->sendToPeer(data, peer);
    if (!sent.second) {
      table_.counters().toPeers.add(sent.first);
    }
    return sent;
  }
  peerSends_.push(std::move(allocation), data, peer, client, channelData);
  return {data.size(), {}};
}

Stats Reader::stats() const {
  Stats s;
  s.counters = table_.counters();
  // Bytes written by batched writes are counted by peerSends_, not in the table's counters, so
  // they are added here.
  s.counters.toPeers += peerSends_.sent();
  for (std::size_t k = 0; k < s.limitRefusals.size(); ++k) {
    // Each Refused value is an index into limitRefusals, from 0 up to its size.
    s.limitRefusals[k] = table_.refusals().total(static_cast<Refused>(k));
  }
  s.budgetDrops = table_.refusals().budgetDrops();
  s.allocations = table_.size();
  const auto [permissions, channels] = table_.permissionsAndChannels();
  s.permissions = permissions;
  s.channels = channels;
  s.readersRunning = running_;
  return s;
}

}  // namespace turn
