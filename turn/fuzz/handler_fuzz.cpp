// libFuzzer target for the TURN methods behind authentication. datagram_fuzz.cpp feeds signed
// seeds whose mutations almost never pass MESSAGE-INTEGRITY; here every mutated request is
// signed again with the fixture's long-term key, its NONCE made fresh for its client and its
// FINGERPRINT recomputed, so that CreatePermission, ChannelBind, Refresh, Send and ChannelData
// run on a live allocation. Time is a ManualClock that inputs move forward, so that permissions,
// channel bindings and allocations expire in the middle of a sequence. Peers are three sockets
// on loopback that can send to the relayed ports, so the relay readers run too; the peer rule
// admits loopback only, so no input can send traffic off this host.
//
// An input is a flags byte (bit 0 and 1: the clients' address family, as datagram_fuzz.cpp
// picks it), then chunks, each an op byte, a 16-bit big-endian length and that many bytes
// (the length alone for op kind 3):
//   op & 3 == 0  a STUN message from client (op >> 2) & 1, signed again before it is handled:
//                op bit 3 keeps its NONCE as it is, op bit 4 leaves a request unsigned; an
//                XOR-PEER-ADDRESS of 127.0.0.1 port 1, 2 or 3 is aimed at peer socket 1, 2, 3
//   op & 3 == 1  the bytes as they are, from client (op >> 2) & 1 (ChannelData, or anything)
//   op & 3 == 2  the bytes from peer socket (op >> 2) % 3 to client (op >> 4) & 1's relayed port
//   op & 3 == 3  the clock moves forward by the length in seconds
// Before the first chunk, client 0 holds an allocation made by a valid Allocate.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "turn/auth/nonce.hpp"
#include "turn/core/context.hpp"
#include "turn/core/deadline.hpp"
#include "turn/policy/relay_policy.hpp"
#include "turn/server/reader.hpp"
#include "turn/wire/message.hpp"

namespace {

using asio::ip::udp;

constexpr std::int64_t kStartMillis = 1'700'000'000'000;
constexpr std::string_view kRealm = "vorn.relay";
constexpr std::string_view kUser = "v1|9999999999|fuzz";

// The fixture's long-term key: the hook hands it out for every username in the realm.
const turn::AuthKey& fixtureKey() {
  static const turn::AuthKey key(16, 0x42);
  return key;
}

struct Fixture {
  asio::io_context io;
  std::int64_t nowMillis = kStartMillis;
  std::shared_ptr<turn::Context> ctx;
  std::shared_ptr<const turn::RelayAddressPolicy> policy =
      std::make_shared<turn::PublicIpRelayPolicy>("203.0.113.7");
  std::array<std::optional<udp::socket>, 3> peers;

  Fixture() {
    turn::NonceKey key;
    key.bytes.fill(0x01);
    ctx = std::make_shared<turn::Context>(turn::Context{
        .io = io,
        .realm = std::string(kRealm),
        .authHook = [](std::string_view, std::string_view realm, const udp::endpoint&,
                       turn::AuthScope) -> std::optional<turn::AuthKey> {
          // As the agent's hook: another realm is refused.
          if (realm != kRealm) {
            return std::nullopt;
          }
          return fixtureKey();
        },
        .nonceKey = key,
        // Every line is formatted, none is written.
        .log = std::make_unique<turn::Logger>("turn", turn::Level::Trace, [](std::string_view) {}),
        .nowMillis = [this] { return nowMillis; },
        .datagramLimit = 1600,
        .timing = {}});
    for (auto& p : peers) {
      std::error_code ec;
      p.emplace(io);
      p->open(udp::v4(), ec);
      if (!ec) {
        p->bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
      }
      if (!ec) {
        p->non_blocking(true, ec);
      }
      if (ec) {
        p.reset();
      }
    }
  }

  // Throws away what the relay sent to the peers, so their buffers never fill.
  void drainPeers() {
    std::array<std::uint8_t, 2048> buf{};
    for (auto& p : peers) {
      for (int i = 0; p && i < 4096; ++i) {
        std::error_code ec;
        udp::endpoint from;
        p->receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) {
          break;
        }
      }
    }
  }
};

class DiscardSink final : public turn::ClientSink {
 public:
  std::error_code send(turn::ByteView, const udp::endpoint&, const asio::ip::address&) override {
    return {};
  }
};

bool loopbackOnly(const udp::endpoint&, const asio::ip::address& peer) {
  return turn::normalize(peer).is_loopback();
}

std::string freshNonce(const Fixture& f, const udp::endpoint& client) {
  return turn::makeNonce(f.ctx->nonceKey, f.nowMillis, client.address()).value_or("");
}

// The XOR-coded value of `ep` (IPv4) for XOR-PEER-ADDRESS (RFC 5389 section 15.2).
std::array<std::uint8_t, 8> xorAddressV4(const udp::endpoint& ep) {
  const auto ip = ep.address().to_v4().to_bytes();
  const std::uint16_t port = ep.port() ^ (turn::kMagicCookie >> 16);
  std::array<std::uint8_t, 8> v{0, 1, static_cast<std::uint8_t>(port >> 8),
                                static_cast<std::uint8_t>(port)};
  for (std::size_t i = 0; i < 4; ++i) {
    v[4 + i] = ip[i] ^ static_cast<std::uint8_t>(turn::kMagicCookie >> (24 - 8 * i));
  }
  return v;
}

// `chunk` as a message signed again: nothing after MESSAGE-INTEGRITY, a fresh NONCE unless
// `keepNonce`, peer placeholders aimed at the peer sockets, MESSAGE-INTEGRITY for a request
// unless `unsigned_`, then FINGERPRINT. Nothing when the chunk is no STUN message.
std::optional<turn::Bytes> resign(Fixture& f, turn::ByteView chunk, const udp::endpoint& client,
                                  bool keepNonce, bool unsigned_) {
  turn::Message m;
  if (!turn::decode(chunk, m)) {
    return std::nullopt;
  }
  turn::Bytes out;
  turn::MessageBuilder b(out, m.method, m.cls, m.transactionId);
  const auto type = [](turn::Attr a) { return static_cast<std::uint16_t>(a); };
  for (const turn::AttributeView& a : m.attributes) {
    if (a.type == type(turn::Attr::MessageIntegrity) || a.type == type(turn::Attr::Fingerprint)) {
      continue;
    }
    if (a.type == type(turn::Attr::Nonce) && !keepNonce) {
      b.addText(turn::Attr::Nonce, freshNonce(f, client));
      continue;
    }
    if (a.type == type(turn::Attr::XorPeerAddress)) {
      auto peer = turn::decodeXorAddress(a.value, m.transactionId);
      if (peer && peer->address() == asio::ip::make_address("127.0.0.1") && peer->port() >= 1 &&
          peer->port() <= f.peers.size() && f.peers[peer->port() - 1]) {
        std::error_code ec;
        const auto target = f.peers[peer->port() - 1]->local_endpoint(ec);
        if (!ec) {
          const auto v = xorAddressV4(target);
          b.add(a.type, turn::ByteView(v.data(), v.size()));
          continue;
        }
      }
    }
    b.add(a.type, a.value);
  }
  if (m.cls == turn::Class::Request && !unsigned_) {
    if (!b.addIntegrity(fixtureKey())) {
      return std::nullopt;
    }
  }
  b.addFingerprint();
  return out;
}

// A valid Allocate from `client`, so that every input starts with an allocation.
turn::Bytes allocate(Fixture& f, const udp::endpoint& client) {
  turn::Bytes out;
  turn::TransactionId id{};
  id.fill(0xA5);
  turn::MessageBuilder b(out, turn::Method::Allocate, turn::Class::Request, id);
  b.addRequestedTransport(17)
      .addText(turn::Attr::Username, kUser)
      .addText(turn::Attr::Realm, kRealm)
      .addText(turn::Attr::Nonce, freshNonce(f, client));
  (void)b.addIntegrity(fixtureKey());
  b.addFingerprint();
  return out;
}

void runLoop(Fixture& f) {
  f.io.restart();
  f.io.poll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* f = new Fixture();
  if (size < 1) {
    return 0;
  }
  const char* ip = "192.0.2.1";
  switch (data[0] % 3) {
    case 0:
      break;
    case 1:
      ip = "::ffff:192.0.2.1";
      break;
    default:
      ip = "2001:db8::1";
      break;
  }
  const std::array<udp::endpoint, 2> clients{udp::endpoint(asio::ip::make_address(ip), 40000),
                                             udp::endpoint(asio::ip::make_address(ip), 40001)};
  // Each input starts at the same instant on a clock of its own.
  f->nowMillis = kStartMillis;
  auto clock = std::make_shared<turn::ManualClock>();
  f->ctx->deadlineClock = clock;
  {
    auto reader = std::make_shared<turn::Reader>(
        f->ctx, f->policy, loopbackOnly, std::make_shared<DiscardSink>(),
        udp::endpoint(asio::ip::make_address("0.0.0.0"), 3478));
    (void)reader->handleDatagram(allocate(*f, clients[0]), clients[0]);
    std::size_t pos = 1;
    while (pos + 3 <= size) {
      const std::uint8_t op = data[pos];
      const std::size_t len = (std::size_t{data[pos + 1]} << 8) | data[pos + 2];
      pos += 3;
      if ((op & 3) == 3) {
        clock->advance(std::chrono::seconds(len));
        f->nowMillis += static_cast<std::int64_t>(len) * 1000;
        runLoop(*f);
        continue;
      }
      const std::size_t take = len < size - pos ? len : size - pos;
      const turn::ByteView chunk(data + pos, take);
      pos += take;
      if ((op & 3) == 2) {
        auto& peer = f->peers[(op >> 2) % 3];
        const auto allocation = reader->table().find(clients[(op >> 4) & 1]);
        if (peer && allocation) {
          std::error_code ec;
          peer->send_to(
              asio::buffer(chunk.data(), chunk.size()),
              udp::endpoint(asio::ip::address_v4::loopback(), allocation->relayedAddress().port()),
              0, ec);
          runLoop(*f);
        }
        continue;
      }
      const udp::endpoint& client = clients[(op >> 2) & 1];
      std::optional<turn::Bytes> signedAgain;
      if ((op & 3) == 0) {
        signedAgain = resign(*f, chunk, client, (op & 0x08) != 0, (op & 0x10) != 0);
      }
      const turn::ByteView datagram = signedAgain ? turn::ByteView(*signedAgain) : chunk;
      if (datagram.size() < f->ctx->datagramLimit) {
        (void)reader->handleDatagram(datagram, client);
      }
    }
    reader->stop();
  }
  runLoop(*f);
  f->drainPeers();
  return 0;
}
