/*
 * Drives TURN and STUN exchanges with one relay over a single connected UDP socket, turning each
 * exchange into a blocking call by running the asio io_context one handler at a time until a
 * datagram arrives or a deadline passes. transact sends a request, retransmits with a doubling
 * timeout, and leaves the matching answer in last_, which request and each public method then
 * read. challenge stores the realm, nonce and long-term key that every signed request needs, so
 * authenticated calls work only after it has run; allocate runs it itself when no nonce is held
 * yet. Peer data that arrives while an answer is awaited is queued in inbox_, and receiveData
 * drains that queue before it reads the socket.
 */
#include "tools/relay-probe/turn_client.hpp"

#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <fmt/format.h>

#include "internal/crypto/crypto.hpp"

namespace probe {

namespace {

// 65536 bytes holds any UDP payload, so a datagram is never cut short on receive.
constexpr std::size_t kReceiveBuffer = 65536;
// The IP protocol number for UDP, sent as REQUESTED-TRANSPORT so the relay allocates a UDP relayed
// address.
constexpr std::uint8_t kUdp = 17;

// Code 0 means the error response had no readable ERROR-CODE. Otherwise a known code gets its
// phrase, such as 400 giving "error 400 Bad Request", and an unknown one such as 499 gives just
// "error 499".
std::string errorText(const turn::Message& m, int code) {
  if (code == 0) {
    return fmt::format("{} error response without an error code", turn::methodName(m.method));
  }
  auto phrase = reasonPhrase(code);
  return phrase.empty() ? fmt::format("error {}", code) : fmt::format("error {} {}", code, phrase);
}

}  // namespace

turn::TransactionId newTransactionId() {
  turn::TransactionId id{};
  if (!crypto::randomBytes(id)) {
    // The random source failing is rare enough; a counter-like ID still pairs answers.
    static std::uint64_t counter = 0;
    ++counter;
    for (std::size_t i = 0; i < 8; ++i) {
      id[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    }
  }
  return id;
}

// Unknown codes map to an empty view, which errorText takes as the signal to print the bare
// number.
std::string_view reasonPhrase(int code) {
  switch (code) {
    case 300:
      return "Try Alternate";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 420:
      return "Unknown Attribute";
    case 437:
      return "Allocation Mismatch";
    case 438:
      return "Stale Nonce";
    case 440:
      return "Address Family not Supported";
    case 441:
      return "Wrong Credentials";
    case 442:
      return "Unsupported Transport Protocol";
    case 486:
      return "Allocation Quota Reached";
    case 500:
      return "Server Error";
    case 508:
      return "Insufficient Capacity";
    default:
      return {};
  }
}

// The socket opens with the relay's address family and is connected to the relay, so plain send
// and receive go only to it. Any error comes back as the system's message text.
std::expected<TurnClient, std::string> TurnClient::open(asio::io_context& io, const Endpoint& relay,
                                                        Credentials creds, Timing timing) {
  std::error_code ec;
  asio::ip::udp::socket socket(io);
  socket.open(relay.protocol(), ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  socket.connect(relay, ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  return TurnClient(io, std::move(socket), relay, std::move(creds), timing);
}

TurnClient::TurnClient(asio::io_context& io, asio::ip::udp::socket socket, const Endpoint& relay,
                       Credentials creds, Timing timing)
    : io_(&io),
      socket_(std::move(socket)),
      timer_(io),
      relay_(relay),
      creds_(std::move(creds)),
      timing_(timing) {
  // Sized once, so each receive reads into the same full-size buffer.
  rxbuf_.resize(kReceiveBuffer);
}

Endpoint TurnClient::localEndpoint() const {
  std::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  // A default Endpoint signals that the local address could not be read.
  return ec ? Endpoint{} : ep;
}

TurnClient::Received TurnClient::receiveOne(Clock::time_point deadline, turn::Bytes& out,
                                            std::error_code& ec) {
  // A deadline that has already passed returns Timeout before starting any handler, so nothing
  // needs to be cancelled.
  if (Clock::now() >= deadline) {
    return Received::Timeout;
  }
  // Two handlers are always started and both are waited for, so neither outlives this frame.
  int pending = 2;
  bool received = false;
  std::size_t size = 0;
  std::error_code rec;
  socket_.async_receive(asio::buffer(rxbuf_), [&](std::error_code e, std::size_t n) {
    --pending;
    rec = e;
    size = n;
    received = !e;
    // A datagram or a socket error cancels the timer, so the timer handler runs promptly with an
    // error and touches nothing.
    timer_.cancel();
  });
  timer_.expires_at(deadline);
  timer_.async_wait([&](std::error_code e) {
    --pending;
    // Only a real expiry, not a cancellation, cancels the receive; the receive then completes with
    // operation_aborted, which is reported as Timeout.
    if (!e) {
      std::error_code ignored;
      socket_.cancel(ignored);
    }
  });
  // restart() is needed because an earlier run that ran out of handlers leaves the io_context
  // stopped, and run_one would then return without running anything.
  io_->restart();
  while (pending > 0) {
    io_->run_one();
  }
  if (received) {
    // Only the first `size` bytes belong to this datagram; the rest of rxbuf_ holds stale data.
    out.assign(rxbuf_.begin(), rxbuf_.begin() + static_cast<std::ptrdiff_t>(size));
    return Received::Datagram;
  }
  if (rec == asio::error::operation_aborted) {
    return Received::Timeout;
  }
  ec = rec;
  return Received::Failed;
}

// Returns true when the datagram was peer traffic, meaning it is consumed even if it was unusable,
// and false when it should be treated as a STUN answer. ChannelData entries record the channel,
// and Data indications record the peer's normalized address.
bool TurnClient::keepPeerData(turn::ByteView dgram) {
  if (auto cd = turn::classifyChannelData(dgram)) {
    PeerData d;
    d.channel = cd->channel;
    d.data.assign(cd->data.begin(), cd->data.end());
    inbox_.push_back(std::move(d));
    return true;
  }
  auto m = turn::decode(dgram);
  if (!m || m->method != turn::Method::Data || m->cls != turn::Class::Indication) {
    return false;
  }
  const auto* peer = m->find(turn::Attr::XorPeerAddress);
  const auto* data = m->find(turn::Attr::Data);
  if (peer == nullptr || data == nullptr) {
    return true;  // a Data indication without its two attributes carries nothing usable
  }
  auto ep = turn::decodeXorAddress(peer->value, m->transactionId);
  if (!ep) {
    return true;
  }
  PeerData d;
  d.peer = turn::normalize(*ep);
  d.data.assign(data->value.begin(), data->value.end());
  inbox_.push_back(std::move(d));
  return true;
}

std::expected<void, TurnError> TurnClient::transact(const turn::Bytes& request,
                                                    const turn::TransactionId& id) {
  // Example: an rto of 250 ms with 3 transmissions waits 250, 500 and then 1000 ms after the
  // successive sends, which is 1750 ms before Timeout.
  auto rto = timing_.rto;
  turn::Bytes dgram;
  for (int attempt = 1; attempt <= timing_.transmissions; ++attempt) {
    std::error_code ec;
    const auto sent = Clock::now();
    // Each retransmission resends the same bytes under the same transaction ID, so a late answer
    // to an earlier copy still matches.
    socket_.send(asio::buffer(request), 0, ec);
    if (ec == asio::error::connection_refused) {
      // An ICMP error from an earlier send surfaces here.
      return std::unexpected(TurnError{TurnError::Kind::Refused, 0, ec.message(), attempt});
    }
    if (ec) {
      return std::unexpected(TurnError{TurnError::Kind::Network, 0, ec.message(), attempt});
    }
    // The deadline stays fixed while unrelated datagrams are skipped, so stray traffic cannot
    // stretch the wait.
    const auto deadline = sent + rto;
    for (;;) {
      const auto r = receiveOne(deadline, dgram, ec);
      if (r == Received::Timeout) {
        break;
      }
      if (r == Received::Failed) {
        auto kind = ec == asio::error::connection_refused ? TurnError::Kind::Refused
                                                          : TurnError::Kind::Network;
        return std::unexpected(TurnError{kind, 0, ec.message(), attempt});
      }
      if (keepPeerData(dgram)) {
        continue;
      }
      last_.bytes = std::move(dgram);
      // A moved-from vector is only valid, not guaranteed empty, so it is cleared before being
      // reused.
      dgram.clear();
      auto decoded = turn::decode(last_.bytes, last_.message);
      if (!decoded || last_.message.transactionId != id ||
          (last_.message.cls != turn::Class::Success && last_.message.cls != turn::Class::Error)) {
        // Wrong-ID answers and indications are dropped, and the wait continues until the same
        // deadline.
        continue;  // not the answer to this request
      }
      // The round-trip time is measured from the latest send, even when the answer was to an
      // earlier copy.
      last_.rtt = Clock::now() - sent;
      last_.attempts = attempt;
      return {};
    }
    rto *= 2;
  }
  return std::unexpected(
      TurnError{TurnError::Kind::Timeout, 0, "no answer", timing_.transmissions});
}

template <typename AddAttrs>
std::expected<void, TurnError> TurnClient::request(turn::Method method, bool auth,
                                                   AddAttrs addAttrs) {
  // A stale nonce is renewed once: the request then goes out again under the new nonce.
  for (int round = 0; round < 2; ++round) {
    // A fresh transaction ID each round keeps an answer to the first round from matching the
    // second.
    const auto id = newTransactionId();
    turn::Bytes buf;
    turn::MessageBuilder b(buf, method, turn::Class::Request, id);
    addAttrs(b);
    // USERNAME, REALM and NONCE must come before MESSAGE-INTEGRITY, because the integrity covers
    // everything added before it. It signs with key_, so challenge must already have run.
    if (auth) {
      b.addText(turn::Attr::Username, creds_.username);
      b.addText(turn::Attr::Realm, realm_);
      b.addText(turn::Attr::Nonce, nonce_);
      if (auto signedOk = b.addIntegrity(key_); !signedOk) {
        return std::unexpected(
            TurnError{TurnError::Kind::Protocol, 0, signedOk.error(), last_.attempts});
      }
    }
    // FINGERPRINT is added last, after the integrity, on every request, signed or not.
    b.addFingerprint();
    if (auto r = transact(buf, id); !r) {
      return r;
    }
    const auto& m = last_.message;
    if (m.cls == turn::Class::Success) {
      return checkSuccess(method, auth);
    }
    // A missing or undecodable ERROR-CODE leaves code at 0, which errorText words as a response
    // without a code.
    int code = 0;
    if (const auto* ec = m.find(turn::Attr::ErrorCode)) {
      if (auto e = turn::decodeErrorCode(ec->value)) {
        code = e->code;
      }
    }
    // Only a signed first round that gets 438 with a new NONCE is retried; a second 438 falls
    // through as an ordinary error response.
    if (code == 438 && auth && round == 0) {
      if (auto nonce = m.text(turn::Attr::Nonce)) {
        nonce_ = std::string(*nonce);
        continue;
      }
    }
    return std::unexpected(
        TurnError{TurnError::Kind::Response, code, errorText(m, code), last_.attempts});
  }
  return std::unexpected(TurnError{TurnError::Kind::Response, 438,
                                   "error 438 Stale Nonce, twice in a row", last_.attempts});
}

std::expected<void, TurnError> TurnClient::checkSuccess(turn::Method method, bool auth) {
  // Only answers to signed requests are checked against key_; error responses are never checked
  // here.
  if (auth && !turn::verifyIntegrity(last_.message, key_)) {
    return std::unexpected(TurnError{
        TurnError::Kind::Protocol, 0,
        fmt::format("the {} success response failed the integrity check", turn::methodName(method)),
        last_.attempts});
  }
  return {};
}

std::expected<Endpoint, TurnError> TurnClient::binding() {
  // Binding carries no attributes and is never signed; its success holds this client's address as
  // the relay saw it.
  if (auto r = request(turn::Method::Binding, false, [](turn::MessageBuilder&) {}); !r) {
    return std::unexpected(r.error());
  }
  const auto& m = last_.message;
  const auto* a = m.find(turn::Attr::XorMappedAddress);
  if (a == nullptr) {
    return std::unexpected(TurnError{TurnError::Kind::Protocol, 0,
                                     "the Binding response has no XOR-MAPPED-ADDRESS",
                                     last_.attempts});
  }
  auto ep = turn::decodeXorAddress(a->value, m.transactionId);
  if (!ep) {
    return std::unexpected(TurnError{TurnError::Kind::Protocol, 0,
                                     "bad XOR-MAPPED-ADDRESS: " + ep.error(), last_.attempts});
  }
  return turn::normalize(*ep);
}

std::expected<Challenge, TurnError> TurnClient::challenge() {
  // The first Allocate goes out unsigned, so the relay is expected to answer 401 with its realm
  // and nonce.
  auto r = request(turn::Method::Allocate, false,
                   [](turn::MessageBuilder& b) { b.addRequestedTransport(kUdp); });
  if (r) {
    return std::unexpected(TurnError{TurnError::Kind::Protocol, 0,
                                     "the relay allocated without asking for credentials",
                                     last_.attempts});
  }
  // Any error other than a 401 response, including timeouts and network errors, is passed on
  // unchanged.
  if (r.error().kind != TurnError::Kind::Response || r.error().code != 401) {
    return std::unexpected(r.error());
  }
  const auto& m = last_.message;
  auto realm = m.text(turn::Attr::Realm);
  auto nonce = m.text(turn::Attr::Nonce);
  if (!realm || !nonce) {
    return std::unexpected(TurnError{TurnError::Kind::Protocol, 401,
                                     "the 401 challenge lacks REALM or NONCE", last_.attempts});
  }
  realm_ = std::string(*realm);
  nonce_ = std::string(*nonce);
  // The long-term key is derived from the username, the realm just learned and the password. Every
  // later signed request and integrity check uses it.
  auto key = turn::longTermKey(creds_.username, realm_, creds_.password);
  if (!key) {
    return std::unexpected(TurnError{TurnError::Kind::Protocol, 0, key.error(), last_.attempts});
  }
  key_ = std::move(*key);
  return Challenge{401, realm_};
}

std::expected<Allocation, TurnError> TurnClient::allocate(std::optional<std::uint32_t> lifetime) {
  // An empty nonce means no challenge has run yet; once one has, later calls reuse its realm,
  // nonce and key.
  if (nonce_.empty()) {
    if (auto c = challenge(); !c) {
      return std::unexpected(c.error());
    }
  }
  auto r = request(turn::Method::Allocate, true, [&](turn::MessageBuilder& b) {
    b.addRequestedTransport(kUdp);
    // Without a requested lifetime, the relay picks its own and reports it in the response.
    if (lifetime) {
      b.addU32(turn::Attr::Lifetime, *lifetime);
    }
  });
  if (!r) {
    return std::unexpected(r.error());
  }
  const auto& m = last_.message;
  Allocation out;
  const auto* relayed = m.find(turn::Attr::XorRelayedAddress);
  const auto* mapped = m.find(turn::Attr::XorMappedAddress);
  const auto* life = m.find(turn::Attr::Lifetime);
  if (relayed == nullptr || life == nullptr) {
    return std::unexpected(TurnError{TurnError::Kind::Protocol, 0,
                                     "the Allocate response lacks XOR-RELAYED-ADDRESS or LIFETIME",
                                     last_.attempts});
  }
  auto rel = turn::decodeXorAddress(relayed->value, m.transactionId);
  auto secs = turn::decodeU32(life->value);
  if (!rel || !secs) {
    return std::unexpected(TurnError{TurnError::Kind::Protocol, 0,
                                     "the Allocate response has a malformed address or lifetime",
                                     last_.attempts});
  }
  out.relayed = turn::normalize(*rel);
  out.lifetime = *secs;
  // XOR-MAPPED-ADDRESS is optional here; when it is absent or malformed, out.mapped is left unset
  // rather than failing the allocation.
  if (mapped != nullptr) {
    if (auto map = turn::decodeXorAddress(mapped->value, m.transactionId)) {
      out.mapped = turn::normalize(*map);
    }
  }
  // The relayed address is kept so the client knows it holds an allocation until a Refresh with
  // lifetime 0 succeeds.
  relayed_ = out.relayed;
  return out;
}

std::expected<void, TurnError> TurnClient::createPermission(const Endpoint& peer) {
  return request(turn::Method::CreatePermission, true, [&](turn::MessageBuilder& b) {
    b.addXorAddress(turn::Attr::XorPeerAddress, peer);
  });
}

std::expected<void, TurnError> TurnClient::channelBind(std::uint16_t channel,
                                                       const Endpoint& peer) {
  return request(turn::Method::ChannelBind, true, [&](turn::MessageBuilder& b) {
    b.addChannelNumber(channel);
    b.addXorAddress(turn::Attr::XorPeerAddress, peer);
  });
}

std::expected<std::uint32_t, TurnError> TurnClient::refresh(std::uint32_t lifetime) {
  auto r = request(turn::Method::Refresh, true,
                   [&](turn::MessageBuilder& b) { b.addU32(turn::Attr::Lifetime, lifetime); });
  if (!r) {
    return std::unexpected(r.error());
  }
  const auto* life = last_.message.find(turn::Attr::Lifetime);
  auto secs = life != nullptr ? turn::decodeU32(life->value) : std::nullopt;
  if (!secs) {
    return std::unexpected(TurnError{TurnError::Kind::Protocol, 0,
                                     "the Refresh response lacks LIFETIME", last_.attempts});
  }
  // A successful Refresh with lifetime 0 ends the allocation, so the stored relayed address is
  // dropped only after the relay has confirmed.
  if (lifetime == 0) {
    relayed_.reset();
  }
  return *secs;
}

std::expected<void, std::string> TurnClient::sendIndication(const Endpoint& peer,
                                                            turn::ByteView data) {
  turn::Bytes buf;
  // A Send indication is sent once, unsigned, and gets no answer, so a lost datagram shows only as
  // missing echo data.
  turn::MessageBuilder(buf, turn::Method::Send, turn::Class::Indication, newTransactionId())
      .addXorAddress(turn::Attr::XorPeerAddress, peer)
      .add(turn::Attr::Data, data);
  std::error_code ec;
  socket_.send(asio::buffer(buf), 0, ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  return {};
}

std::expected<void, std::string> TurnClient::sendChannelData(std::uint16_t channel,
                                                             turn::ByteView data) {
  turn::Bytes buf;
  // ChannelData has no STUN header or integrity; the relay forwards it only on a channel already
  // bound.
  turn::encodeChannelData(channel, data, buf);
  std::error_code ec;
  socket_.send(asio::buffer(buf), 0, ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  return {};
}

std::expected<std::optional<PeerData>, TurnError> TurnClient::receiveData(
    Clock::time_point deadline) {
  turn::Bytes dgram;
  // Peer data queued during earlier transactions is returned first, before the socket is read
  // again.
  while (inbox_.empty()) {
    std::error_code ec;
    const auto r = receiveOne(deadline, dgram, ec);
    if (r == Received::Timeout) {
      return std::nullopt;
    }
    if (r == Received::Failed) {
      auto kind = ec == asio::error::connection_refused ? TurnError::Kind::Refused
                                                        : TurnError::Kind::Network;
      // No request is involved here, so the attempts count is 0.
      return std::unexpected(TurnError{kind, 0, ec.message(), 0});
    }
    keepPeerData(dgram);  // anything else (a late answer) is of no use here
  }
  // Queued data comes out in arrival order.
  PeerData d = std::move(inbox_.front());
  inbox_.pop_front();
  return d;
}

}  // namespace probe
