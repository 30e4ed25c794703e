#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "tools/relay-probe/fake_relay_test.hpp"
#include "tools/relay-probe/turn_client.hpp"

namespace {

using probe::TurnError;
using probe::testing::FakeRelay;
using probe::testing::Replies;
using probe::testing::respond;
using turn::Attr;
using turn::Class;
using turn::Method;
using udp = asio::ip::udp;

constexpr std::string_view kUser = "v1|4102444800|test";
constexpr std::string_view kPass = "secret-password";
constexpr std::string_view kRealm = "vorn.relay";

probe::Timing fastTiming(int transmissions = 5) {
  return probe::Timing{std::chrono::milliseconds(40), transmissions};
}

probe::TurnClient openClient(asio::io_context& io, const udp::endpoint& relay,
                             probe::Timing timing = fastTiming()) {
  auto c = probe::TurnClient::open(io, relay, {std::string(kUser), std::string(kPass)}, timing);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

turn::Bytes key() {
  auto k = turn::longTermKey(kUser, kRealm, kPass);
  EXPECT_TRUE(k) << k.error();
  return k.value_or(turn::Bytes{});
}

std::optional<std::string> nonceOf(const turn::Message& m) {
  auto n = m.text(Attr::Nonce);
  return n ? std::optional<std::string>(std::string(*n)) : std::nullopt;
}

// The relay's side of the long-term credential exchange: a 401 with `nonce` for a request
// without MESSAGE-INTEGRITY, then `authed` for one that carries the right USERNAME, REALM and
// integrity (anything else gets a 400).
std::vector<turn::Bytes> challengeOr(const turn::Message& m, const std::string& nonce,
                                     const std::function<Replies()>& authed) {
  if (!m.has(Attr::MessageIntegrity)) {
    return {respond(m, Class::Error, [&](turn::MessageBuilder& b) {
      b.addErrorCode(401).addText(Attr::Nonce, nonce).addText(Attr::Realm, kRealm);
    })};
  }
  if (m.text(Attr::Username) != kUser || m.text(Attr::Realm) != kRealm ||
      !turn::verifyIntegrity(m, key())) {
    return {respond(m, Class::Error, [](turn::MessageBuilder& b) { b.addErrorCode(400); })};
  }
  return authed();
}

// Lost requests are sent again with the same transaction ID until one is answered.
TEST(TurnClient, RetransmitsUntilAnswered) {
  std::atomic<int> seen = 0;
  FakeRelay relay([&](const turn::Message& m, const udp::endpoint& from) {
    if (++seen < 3) {
      return Replies{};
    }
    return Replies{respond(m, Class::Success, [&](turn::MessageBuilder& b) {
      b.addXorAddress(Attr::XorMappedAddress, from).addFingerprint();
    })};
  });
  asio::io_context io;
  auto client = openClient(io, relay.endpoint());
  auto mapped = client.binding();
  ASSERT_TRUE(mapped.has_value()) << mapped.error().text;
  EXPECT_EQ(*mapped, client.localEndpoint());
  EXPECT_EQ(client.lastAnswer().attempts, 3);
  auto got = relay.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[1], got[2]);
}

// A relay that never answers gets every transmission and then a timeout, never a hang.
TEST(TurnClient, GivesUpAfterTheLastTransmission) {
  FakeRelay relay([](const turn::Message&, const udp::endpoint&) { return Replies{}; });
  asio::io_context io;
  auto client = openClient(io, relay.endpoint(), fastTiming(4));
  auto r = client.binding();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TurnError::Kind::Timeout);
  EXPECT_EQ(r.error().attempts, 4);
  EXPECT_EQ(relay.received().size(), 4u);
}

// A port where nothing listens is reported as refused (ICMP), not as a timeout.
TEST(TurnClient, ClosedPortIsRefused) {
  asio::io_context io;
  udp::endpoint closed;
  {
    udp::socket s(io, {asio::ip::address_v4::loopback(), 0});
    closed = s.local_endpoint();
  }
  auto client = openClient(io, closed, fastTiming(3));
  auto r = client.binding();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TurnError::Kind::Refused) << r.error().text;
}

// The 401 gives realm and nonce; the Allocate that follows carries USERNAME, REALM, NONCE and
// integrity under the long-term key, and the answer's addresses and lifetime are read back.
TEST(TurnClient, AllocatesAfterTheChallenge) {
  const udp::endpoint relayed(asio::ip::make_address("198.18.0.1"), 50002);
  FakeRelay relay([&](const turn::Message& m, const udp::endpoint& from) {
    return challengeOr(m, "nonce-1", [&] {
      EXPECT_EQ(nonceOf(m), "nonce-1");
      return Replies{respond(m, Class::Success, [&](turn::MessageBuilder& b) {
        b.addXorAddress(Attr::XorRelayedAddress, relayed)
            .addU32(Attr::Lifetime, 600)
            .addXorAddress(Attr::XorMappedAddress, from)
            .addIntegrity(key());
      })};
    });
  });
  asio::io_context io;
  auto client = openClient(io, relay.endpoint());
  auto ch = client.challenge();
  ASSERT_TRUE(ch.has_value()) << ch.error().text;
  EXPECT_EQ(ch->code, 401);
  EXPECT_EQ(ch->realm, kRealm);
  auto a = client.allocate();
  ASSERT_TRUE(a.has_value()) << a.error().text;
  EXPECT_EQ(a->relayed, relayed);
  EXPECT_EQ(a->lifetime, 600u);
  EXPECT_EQ(a->mapped, client.localEndpoint());
  EXPECT_EQ(client.relayed(), relayed);
}

// A stale nonce (438) is replaced by the one the relay sends and the request goes out once
// more; a relay that calls every nonce stale ends in a 438 error, not a loop.
TEST(TurnClient, RenewsAStaleNonceOnce) {
  for (bool alwaysStale : {false, true}) {
    std::atomic<int> stale = 0;
    FakeRelay relay([&](const turn::Message& m, const udp::endpoint&) {
      return challengeOr(m, "old", [&] {
        if (alwaysStale || nonceOf(m) == "old") {
          ++stale;
          return Replies{respond(m, Class::Error, [&](turn::MessageBuilder& b) {
            b.addErrorCode(438)
                .addText(Attr::Nonce, "new-" + std::to_string(stale.load()))
                .addText(Attr::Realm, kRealm);
          })};
        }
        return Replies{respond(m, Class::Success, [&](turn::MessageBuilder& b) {
          b.addU32(Attr::Lifetime, 300).addIntegrity(key());
        })};
      });
    });
    asio::io_context io;
    auto client = openClient(io, relay.endpoint());
    ASSERT_TRUE(client.challenge().has_value());
    auto r = client.refresh(300);
    if (alwaysStale) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, 438);
      EXPECT_EQ(stale.load(), 2);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(*r, 300u);
      EXPECT_EQ(stale.load(), 1);
    }
  }
}

// Error responses give their code; an error response without ERROR-CODE gives code 0; a
// success response whose integrity does not verify is not taken as success.
TEST(TurnClient, ReportsErrorsAndBadIntegrity) {
  FakeRelay relay([&](const turn::Message& m, const udp::endpoint&) {
    return challengeOr(m, "n", [&] {
      switch (m.method) {
        case Method::CreatePermission:  // as the agent refuses a peer
          return Replies{
              respond(m, Class::Error, [](turn::MessageBuilder& b) { b.addIntegrity(key()); })};
        case Method::ChannelBind:
          return Replies{respond(m, Class::Success, [](turn::MessageBuilder& b) {
            const turn::Bytes other =
                turn::longTermKey(kUser, kRealm, "another").value_or(turn::Bytes{});
            b.addIntegrity(other);
          })};
        default:
          return Replies{
              respond(m, Class::Error, [](turn::MessageBuilder& b) { b.addErrorCode(508); })};
      }
    });
  });
  asio::io_context io;
  auto client = openClient(io, relay.endpoint());
  ASSERT_TRUE(client.challenge().has_value());
  const udp::endpoint peer(asio::ip::make_address("198.18.0.2"), 7);

  auto a = client.allocate();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind, TurnError::Kind::Response);
  EXPECT_EQ(a.error().code, 508);
  EXPECT_EQ(a.error().text, "error 508 Insufficient Capacity");

  auto p = client.createPermission(peer);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind, TurnError::Kind::Response);
  EXPECT_EQ(p.error().code, 0);

  auto c = client.channelBind(0x4000, peer);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, TurnError::Kind::Protocol);
}

// Peer data that arrives while a request waits for its answer is kept, in order, for
// receiveData(): ChannelData by channel, Data indications with their peer.
TEST(TurnClient, KeepsPeerDataThatArrivesDuringARequest) {
  const udp::endpoint peer(asio::ip::make_address("198.18.0.2"), 7);
  const turn::Bytes one = {'a', 'b', 'c'};
  const turn::Bytes two = {'x', 'y', 'z', '!', '?'};
  FakeRelay relay([&](const turn::Message& m, const udp::endpoint&) {
    return challengeOr(m, "n", [&] {
      turn::Bytes cd;
      turn::encodeChannelData(0x4001, one, cd);
      turn::Bytes ind;
      turn::MessageBuilder(ind, Method::Data, Class::Indication, probe::newTransactionId())
          .addXorAddress(Attr::XorPeerAddress, peer)
          .add(Attr::Data, two);
      return Replies{cd, ind, respond(m, Class::Success, [](turn::MessageBuilder& b) {
                       b.addU32(Attr::Lifetime, 600).addIntegrity(key());
                     })};
    });
  });
  asio::io_context io;
  auto client = openClient(io, relay.endpoint());
  ASSERT_TRUE(client.challenge().has_value());
  ASSERT_TRUE(client.refresh(600).has_value());

  const auto deadline = probe::Clock::now() + std::chrono::seconds(2);
  auto first = client.receiveData(deadline);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->channel, 0x4001);
  EXPECT_EQ((*first)->data, one);
  auto second = client.receiveData(deadline);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_FALSE((*second)->channel.has_value());
  EXPECT_EQ((*second)->peer, peer);
  EXPECT_EQ((*second)->data, two);
  auto none = client.receiveData(probe::Clock::now() + std::chrono::milliseconds(50));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
