#include "turn/policy/counters.hpp"

#include <gtest/gtest.h>

#include "turn/server/test_support.hpp"

namespace turn::testing {
namespace {

bool permitAll(const udp::endpoint&, const asio::ip::address&) { return true; }

std::uint64_t requests(const Stats& s, Method m, turn::Answer a) {
  return s.counters.requests[countedMethodIndex(m)][static_cast<std::size_t>(a)];
}
std::uint64_t drops(const Stats& s, Drop d) {
  return s.counters.drops[static_cast<std::size_t>(d)];
}

// A server on loopback whose peers may be loopback sockets, with one allocated client.
struct CountersTest : ::testing::Test {
  void SetUp() override {
    client_ = h_.client();
    auto a = client_->allocate();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->msg.cls, Class::Success);
    target_ = udp::endpoint(asio::ip::make_address("127.0.0.1"),
                            a->address(Attr::XorRelayedAddress).port());
  }

  // Runs the loop until `done` holds for the server's stats, or 2 s pass.
  bool waitFor(const std::function<bool(const Stats&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!done(h_.server->stats()) && std::chrono::steady_clock::now() < deadline) {
      h_.io.restart();
      h_.io.run_for(5ms);
    }
    return done(h_.server->stats());
  }

  Bytes sendIndication(const udp::endpoint& to, std::string_view data) {
    Bytes b;
    MessageBuilder(b, Method::Send, Class::Indication, newId())
        .addXorAddress(Attr::XorPeerAddress, to)
        .add(Attr::Data, textBytes(data));
    return b;
  }

  Harness h_{HarnessOptions{.peerRule = permitAll}};
  Client* client_ = nullptr;  // owned by the harness
  udp::endpoint target_;      // the relayed socket, as a loopback peer reaches it
};

// Every request is counted under its method and the answer it got: success, the error code of
// a challenge or an error, and none for one left unanswered; the credential check's own
// refusals are counted by reason, the hook's are not its to tell.
TEST_F(CountersTest, RequestsByMethodAndAnswer) {
  const Stats before = h_.server->stats();
  // SetUp's Allocate: a 401 challenge, then success.
  EXPECT_EQ(requests(before, Method::Allocate, turn::Answer::E401), 1u);
  EXPECT_EQ(requests(before, Method::Allocate, turn::Answer::Success), 1u);

  // Another Allocate on the same 5-tuple: 437.
  auto again = client_->allocate();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->errorCode(), 437);

  // A nonce this server never made: a 438 challenge.
  Bytes stale;
  {
    MessageBuilder b(stale, Method::Refresh, Class::Request, newId());
    b.addText(Attr::Username, kUser).addText(Attr::Realm, kRealm).addText(Attr::Nonce, "bogus");
    ASSERT_TRUE(b.addIntegrity(keyOf(kUser, kRealm, kPass)));
  }
  auto staleAnswer = client_->exchange(stale);
  ASSERT_TRUE(staleAnswer);
  EXPECT_EQ(staleAnswer->errorCode(), 438);

  // The right user under the wrong password: 400, bad integrity.
  auto bad = client_->exchange(
      client_->signedRequest(Method::Refresh, Class::Request, newId(), {}, kUser, kRealm, "wrong"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->errorCode(), 400);

  // A user the hook refuses: 400, and not bad integrity.
  auto stranger = client_->exchange(client_->signedRequest(
      Method::CreatePermission, Class::Request, newId(),
      [](MessageBuilder& b) {
        b.addXorAddress(Attr::XorPeerAddress,
                        udp::endpoint(asio::ip::make_address("127.0.0.1"), 9));
      },
      "v1|9999999999|mallory", kRealm, kPass));
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->errorCode(), 400);

  // A Binding request: success, without authentication.
  Bytes binding;
  MessageBuilder(binding, Method::Binding, Class::Request, newId());
  ASSERT_TRUE(client_->exchange(binding));

  // A Refresh from a client without an allocation: no answer.
  Client* lone = h_.client();
  EXPECT_TRUE(lone->unanswered(lone->signedRequest(Method::Refresh, Class::Request, newId(), {})));

  const Stats after = h_.server->stats();
  EXPECT_EQ(requests(after, Method::Allocate, turn::Answer::E437), 1u);
  EXPECT_EQ(requests(after, Method::Allocate, turn::Answer::Success), 1u);
  EXPECT_EQ(requests(after, Method::Refresh, turn::Answer::E438), 1u);
  EXPECT_EQ(requests(after, Method::Refresh, turn::Answer::E400), 1u);
  EXPECT_EQ(requests(after, Method::Refresh, turn::Answer::None), 1u);
  EXPECT_EQ(requests(after, Method::CreatePermission, turn::Answer::E400), 1u);
  EXPECT_EQ(requests(after, Method::CreatePermission, turn::Answer::Success), 0u);
  // The lone client's Binding came from unanswered() and the nonce() of its own 401.
  EXPECT_EQ(requests(after, Method::Binding, turn::Answer::Success), 2u);
  EXPECT_EQ(requests(after, Method::Allocate, turn::Answer::E401), 2u);
  EXPECT_EQ(after.counters.staleNonces, 1u);
  EXPECT_EQ(after.counters.badIntegrity, 1u);
}

// Payload relayed each way is counted in datagrams and bytes, and every datagram that is not
// relayed is counted under its reason; the gauges follow permissions, channels and
// allocations.
TEST_F(CountersTest, TrafficDropsAndGauges) {
  // The peer is a second allocation, reached on its relayed port: this host's own addresses
  // are peers only there.
  Client* other = h_.client();
  auto a = other->allocate();
  ASSERT_TRUE(a);
  const udp::endpoint otherRelayed(asio::ip::make_address("127.0.0.1"),
                                   a->address(Attr::XorRelayedAddress).port());
  auto bound = client_->call(Method::ChannelBind, [&](MessageBuilder& b) {
    b.addChannelNumber(0x4000).addXorAddress(Attr::XorPeerAddress, otherRelayed);
  });
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->msg.cls, Class::Success);
  auto permitted = other->call(Method::CreatePermission, [&](MessageBuilder& b) {
    b.addXorAddress(Attr::XorPeerAddress, target_);
  });
  ASSERT_TRUE(permitted);
  ASSERT_EQ(permitted->msg.cls, Class::Success);
  Stats s = h_.server->stats();
  EXPECT_EQ(s.allocations, 2u);
  EXPECT_EQ(s.permissions, 2u);
  EXPECT_EQ(s.channels, 1u);
  EXPECT_TRUE(s.readersRunning);

  // Relayed: a Send indication of 5 bytes and ChannelData of 3 one way, 7 bytes back.
  client_->send(sendIndication(otherRelayed, "hello"));
  ASSERT_TRUE(other->receive());
  Bytes cd;
  encodeChannelData(0x4000, textBytes("abc"), cd);
  client_->send(cd);
  ASSERT_TRUE(other->receive());
  other->send(sendIndication(target_, "goodbye"));
  ASSERT_TRUE(client_->receive());

  // Dropped: a Send to a peer without a permission, a Send to this host on a port that is no
  // relayed socket's, ChannelData on an unbound channel, a peer without a permission,
  // ChannelData from a client without an allocation, and a datagram longer than the read
  // buffer.
  client_->send(sendIndication(udp::endpoint(asio::ip::make_address("127.0.0.2"), 9), "x"));
  client_->send(sendIndication(udp::endpoint(asio::ip::make_address("127.0.0.1"), 9), "x"));
  encodeChannelData(0x4001, textBytes("abc"), cd);
  client_->send(cd);
  Client stranger(h_.io, target_, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  stranger.send(textBytes("let me in"));
  h_.client()->send(cd);
  client_->send(Bytes(2000, 0));

  ASSERT_TRUE(waitFor([](const Stats& st) {
    return st.counters.drops[static_cast<std::size_t>(Drop::TooLarge)] == 1 &&
           st.counters.drops[static_cast<std::size_t>(Drop::NoPermission)] == 2;
  }));
  s = h_.server->stats();
  EXPECT_EQ(s.counters.toPeers, (Traffic{3, 15}));
  EXPECT_EQ(s.counters.toClients, (Traffic{3, 15}));
  EXPECT_EQ(drops(s, Drop::NoPermission), 2u);
  EXPECT_EQ(drops(s, Drop::NoChannel), 1u);
  EXPECT_EQ(drops(s, Drop::NoAllocation), 1u);
  EXPECT_EQ(drops(s, Drop::TooLarge), 1u);
  EXPECT_EQ(drops(s, Drop::HostPort), 1u);

  // Refresh with LIFETIME 0 ends an allocation; closing the server ends the reader.
  auto gone =
      client_->call(Method::Refresh, [](MessageBuilder& b) { b.addU32(Attr::Lifetime, 0); });
  ASSERT_TRUE(gone);
  s = h_.server->stats();
  EXPECT_EQ(s.allocations, 1u);
  EXPECT_EQ(s.permissions, 1u);
  EXPECT_EQ(s.channels, 0u);
  ASSERT_TRUE(h_.server->close());
  EXPECT_TRUE(waitFor([](const Stats& st) { return !st.readersRunning; }));
}

// Totals over several sockets add every counter.
TEST(Counters, AddUp) {
  Counters a;
  a.request(Method::Allocate, turn::Answer::E486);
  a.request(Method::Send, turn::Answer::Success);  // not a counted method: ignored
  a.drop(Drop::HostPort);
  a.toPeers.add(10);
  a.authFailure(AuthFailure::StaleNonce);
  Counters b;
  b.request(Method::Allocate, turn::Answer::E486);
  b.toClients.add(3);
  b.authFailure(AuthFailure::BadIntegrity);
  b.authFailure(AuthFailure::None);
  Counters sum;
  sum += a;
  sum += b;
  EXPECT_EQ(
      sum.requests[countedMethodIndex(Method::Allocate)][static_cast<std::size_t>(turn::Answer::E486)],
      2u);
  std::uint64_t all = 0;
  for (const auto& row : sum.requests) {
    for (std::uint64_t n : row) {
      all += n;
    }
  }
  EXPECT_EQ(all, 2u);
  EXPECT_EQ(sum.drops[static_cast<std::size_t>(Drop::HostPort)], 1u);
  EXPECT_EQ(sum.toPeers, (Traffic{1, 10}));
  EXPECT_EQ(sum.toClients, (Traffic{1, 3}));
  EXPECT_EQ(sum.staleNonces, 1u);
  EXPECT_EQ(sum.badIntegrity, 1u);
}

// Each error code this relay answers with has its own slot; any other lands in Other.
TEST(Counters, AnswerOfCode) {
  const std::pair<int, turn::Answer> cases[] = {
      {400, turn::Answer::E400}, {401, turn::Answer::E401}, {403, turn::Answer::E403},  {420, turn::Answer::E420},
      {437, turn::Answer::E437}, {438, turn::Answer::E438}, {441, turn::Answer::E441},  {442, turn::Answer::E442},
      {486, turn::Answer::E486}, {508, turn::Answer::E508}, {500, turn::Answer::Other}, {0, turn::Answer::Other},
  };
  for (const auto& [code, answer] : cases) {
    EXPECT_EQ(answerOfCode(code), answer) << code;
  }
}

}  // namespace
}  // namespace turn::testing
