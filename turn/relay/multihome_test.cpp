// A relay on a host with several addresses, over real UDP: everything the TURN socket sends a
// client leaves from the address that client sent to, and everything a relayed socket sends a
// peer leaves from the relayed address, whatever address the route back would pick.
//
// Two scenes. On loopback (no privileges) the two addresses are 127.0.0.1 and 127.0.0.2, both on
// lo. Inside a network namespace the test creates (root only), they are 127.0.0.1 and 198.18.0.1
// on a veth interface, which is also the public IP, so relayed sockets send from it. In both,
// a client on one address sends to the other, so the route back points at the client's own
// address, not the one it sent to. Each case runs on an IPv4 wildcard TURN socket and on a
// dual-stack one.

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "turn/relay/netns_test_support.hpp"
#include "turn/server/test_support.hpp"

namespace turn::testing {
namespace {

enum class Scene { Loopback, Namespace };
enum class Wildcard { V4, DualStack };

/// A fresh network namespace with lo and one end of a veth pair holding 198.18.0.1,
/// 2001:db8::1 and 2001:db8::5, entered by the calling thread for the life of the object; the
/// other end sits in a second namespace for peers, with 198.18.0.2 and 2001:db8::2.
class HostNamespace : public NamespacePair {
 public:
  HostNamespace()
      : NamespacePair("relay-mh-", {"198.18.0.1/15", "2001:db8::1/64", "2001:db8::5/64"},
                      {"198.18.0.2/15", "2001:db8::2/64"}) {}
};

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

bool permitAll(const udp::endpoint&, const asio::ip::address&) { return true; }

class MultihomeTest : public ::testing::TestWithParam<std::tuple<Scene, Wildcard>> {
 protected:
  void SetUp() override {
    const bool ns = std::get<0>(GetParam()) == Scene::Namespace;
    if (ns) {
      ns_.emplace();
      if (!ns_->why().empty()) {
        GTEST_SKIP() << ns_->why();
      }
    }
    first_ = ip("127.0.0.1");
    second_ = ns ? ip("198.18.0.1") : ip("127.0.0.2");
    // Loopback: a public IP this host does not hold, and relayed sockets reached on loopback.
    publicIp_ = ns ? "198.18.0.1" : "203.0.113.7";
    reachable_ = ns ? second_ : first_;
    const bool dual = std::get<1>(GetParam()) == Wildcard::DualStack;
    h_ = std::make_unique<Harness>(
        HarnessOptions{.listen = udp::endpoint(dual ? ip("::") : ip("0.0.0.0"), 0),
                       .publicIp = publicIp_,
                       .peerRule = permitAll});
    ASSERT_FALSE(h_->server->arrivalAddresses()) << h_->server->arrivalAddresses().message();
  }

  /// A client on `from` aimed at the TURN port on `to`.
  std::unique_ptr<Client> client(const asio::ip::address& from, const asio::ip::address& to) {
    return std::make_unique<Client>(h_->io, udp::endpoint(to, h_->address.port()),
                                    udp::endpoint(from, 0));
  }

  /// The two ways across: from the first address to the second, and back.
  std::vector<std::pair<asio::ip::address, asio::ip::address>> crossings() const {
    return {{first_, second_}, {second_, first_}};
  }

  std::optional<HostNamespace> ns_;
  asio::ip::address first_;
  asio::ip::address second_;
  std::string publicIp_;
  asio::ip::address reachable_;  // where peers send to reach a relayed socket
  std::unique_ptr<Harness> h_;
};

std::string trace(const asio::ip::address& from, const asio::ip::address& to) {
  return "client on " + from.to_string() + " sends to " + to.to_string();
}

// A Binding request and an unauthenticated Allocate are answered from the exact address they
// were sent to, with the client's own address mapped, in both directions.
TEST_P(MultihomeTest, AnswersLeaveFromTheAddressSentTo) {
  for (const auto& [from, to] : crossings()) {
    SCOPED_TRACE(trace(from, to));
    auto c = client(from, to);
    const udp::endpoint server(to, h_->address.port());

    Bytes binding;
    MessageBuilder(binding, Method::Binding, Class::Request, newId());
    c->send(binding);
    udp::endpoint sender;
    auto answer = c->receive(2000ms, &sender);
    ASSERT_TRUE(answer);
    EXPECT_EQ(sender, server);
    EXPECT_EQ(Answer(*answer).address(Attr::XorMappedAddress), c->local());

    Bytes allocate;
    MessageBuilder(allocate, Method::Allocate, Class::Request, newId()).addRequestedTransport(17);
    c->send(allocate);
    auto challenge = c->receive(2000ms, &sender);
    ASSERT_TRUE(challenge);
    EXPECT_EQ(sender, server);
    EXPECT_EQ(Answer(*challenge).errorCode(), 401);
  }
}

// A peer's datagrams reach the client from the address the client sent to, as Data
// indications and as ChannelData; when the client moves to the other address, they follow it.
TEST_P(MultihomeTest, RelayedDataLeavesFromTheAddressSentTo) {
  for (const auto& [from, to] : crossings()) {
    SCOPED_TRACE(trace(from, to));
    auto c = client(from, to);
    auto a = c->allocate();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->msg.cls, Class::Success);
    EXPECT_EQ(a->address(Attr::XorMappedAddress), c->local());
    const udp::endpoint relayed(reachable_, a->address(Attr::XorRelayedAddress).port());
    Client peer(h_->io, relayed, udp::endpoint(ip("127.0.0.3"), 0));
    Client sibling(h_->io, relayed, udp::endpoint(ip("127.0.0.3"), 0));
    auto bound = c->call(Method::ChannelBind, [&](MessageBuilder& b) {
      b.addChannelNumber(0x4000).addXorAddress(Attr::XorPeerAddress, peer.local());
    });
    ASSERT_TRUE(bound);
    ASSERT_EQ(bound->msg.cls, Class::Success);

    const auto arrivesFrom = [&](Client& p, const asio::ip::address& at, std::uint8_t first) {
      p.send(textBytes("from the peer"));
      udp::endpoint sender;
      auto got = c->receive(2000ms, &sender);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->at(0), first);
      EXPECT_EQ(sender, udp::endpoint(at, h_->address.port()));
    };
    arrivesFrom(peer, to, 0x40);     // ChannelData
    arrivesFrom(sibling, to, 0x00);  // a Data indication: permitted IP, unbound port

    // The same client socket now sends to the other address: a Refresh moves the allocation.
    const asio::ip::address other = to == first_ ? second_ : first_;
    Bytes refresh = c->signedRequest(Method::Refresh, Class::Request, newId(), nullptr);
    c->socket().send_to(asio::buffer(refresh), udp::endpoint(other, h_->address.port()));
    udp::endpoint sender;
    auto refreshed = c->receive(2000ms, &sender);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(Answer(*refreshed).msg.cls, Class::Success);
    EXPECT_EQ(sender, udp::endpoint(other, h_->address.port()));
    arrivesFrom(peer, other, 0x40);
    arrivesFrom(sibling, other, 0x00);
  }
}

// Only a datagram that passes moves the address a client is answered from. Sent from the
// client's own address and port to the host's other address, ChannelData on an unbound channel,
// a Send indication to a peer without a permission and a Refresh signed with the wrong key all
// leave the peer's data arriving from where it did; ChannelData on the bound channel moves it.
TEST_P(MultihomeTest, OnlyPassingDatagramsMoveTheReturnPath) {
  for (const auto& [from, to] : crossings()) {
    SCOPED_TRACE(trace(from, to));
    auto c = client(from, to);
    auto a = c->allocate();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->msg.cls, Class::Success);
    const udp::endpoint relayed(reachable_, a->address(Attr::XorRelayedAddress).port());
    Client peer(h_->io, relayed, udp::endpoint(ip("127.0.0.3"), 0));
    auto bound = c->call(Method::ChannelBind, [&](MessageBuilder& b) {
      b.addChannelNumber(0x4000).addXorAddress(Attr::XorPeerAddress, peer.local());
    });
    ASSERT_TRUE(bound);
    ASSERT_EQ(bound->msg.cls, Class::Success);
    const auto arrivesFrom = [&](const asio::ip::address& at) {
      peer.send(textBytes("from the peer"));
      udp::endpoint sender;
      auto got = c->receive(2000ms, &sender);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->at(0), 0x40);
      EXPECT_EQ(sender, udp::endpoint(at, h_->address.port()));
    };
    const asio::ip::address other = to == first_ ? second_ : first_;
    const udp::endpoint otherServer(other, h_->address.port());

    Bytes unbound;
    encodeChannelData(0x4abc, textBytes("no such channel"), unbound);
    Bytes unpermitted;
    MessageBuilder(unpermitted, Method::Send, Class::Indication, newId())
        .addXorAddress(Attr::XorPeerAddress, udp::endpoint(ip("198.51.100.1"), 9))
        .add(Attr::Data, textBytes("no permission"));
    Bytes badKey;
    MessageBuilder r(badKey, Method::Refresh, Class::Request, newId());
    r.addText(Attr::Username, kUser).addText(Attr::Realm, kRealm);
    r.addText(Attr::Nonce, std::string(80, '0'));
    ASSERT_TRUE(r.addIntegrity(keyOf(kUser, kRealm, "not the password")));
    for (const Bytes* spoofed : {&unbound, &unpermitted}) {
      c->socket().send_to(asio::buffer(*spoofed), otherServer);
      arrivesFrom(to);
    }
    c->socket().send_to(asio::buffer(badKey), otherServer);
    auto stale = c->receive(2000ms);  // its 438, which proves nothing of the sender
    ASSERT_TRUE(stale);
    EXPECT_EQ(Answer(*stale).errorCode(), 438);
    arrivesFrom(to);

    Bytes onChannel;
    encodeChannelData(0x4000, textBytes("on the bound channel"), onChannel);
    c->socket().send_to(asio::buffer(onChannel), otherServer);
    ASSERT_TRUE(peer.receive(2000ms));
    arrivesFrom(other);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, MultihomeTest,
                         ::testing::Combine(::testing::Values(Scene::Loopback, Scene::Namespace),
                                            ::testing::Values(Wildcard::V4, Wildcard::DualStack)),
                         [](const ::testing::TestParamInfo<MultihomeTest::ParamType>& info) {
                           return std::string(std::get<0>(info.param) == Scene::Loopback
                                                  ? "Loopback"
                                                  : "Namespace") +
                                  (std::get<1>(info.param) == Wildcard::V4 ? "Ipv4" : "DualStack");
                         });

// A datagram that arrives at the subnet's broadcast address is never answered from it: a
// Binding sent there is answered from the host's own address, and a client whose ChannelData
// on a bound channel went there still gets its peer's data, from that address too.
TEST(MultihomeBroadcast, AnswersNeverLeaveFromABroadcastAddress) {
  for (const char* listen : {"0.0.0.0", "::"}) {
    SCOPED_TRACE(listen);
    HostNamespace ns;
    if (!ns.why().empty()) {
      GTEST_SKIP() << ns.why();
    }
    Harness h(HarnessOptions{
        .listen = udp::endpoint(ip(listen), 0), .publicIp = "198.18.0.1", .peerRule = permitAll});
    const asio::ip::address host = ip("198.18.0.1");
    const udp::endpoint broadcast(ip("198.19.255.255"), h.address.port());
    auto c = ns.inPeers([&] {
      return std::make_unique<Client>(h.io, udp::endpoint(host, h.address.port()),
                                      udp::endpoint(ip("198.18.0.2"), 0));
    });
    c->socket().set_option(asio::socket_base::broadcast(true));

    Bytes binding;
    MessageBuilder(binding, Method::Binding, Class::Request, newId());
    c->socket().send_to(asio::buffer(binding), broadcast);
    udp::endpoint sender;
    auto answer = c->receive(2000ms, &sender);
    ASSERT_TRUE(answer) << "no answer to a Binding sent to the broadcast address";
    EXPECT_EQ(sender, udp::endpoint(host, h.address.port()));

    auto a = c->allocate();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->msg.cls, Class::Success);
    const udp::endpoint relayed(host, a->address(Attr::XorRelayedAddress).port());
    Client peer(h.io, relayed, udp::endpoint(ip("127.0.0.3"), 0));
    auto bound = c->call(Method::ChannelBind, [&](MessageBuilder& b) {
      b.addChannelNumber(0x4000).addXorAddress(Attr::XorPeerAddress, peer.local());
    });
    ASSERT_TRUE(bound);
    ASSERT_EQ(bound->msg.cls, Class::Success);
    Bytes onChannel;
    encodeChannelData(0x4000, textBytes("to the broadcast address"), onChannel);
    c->socket().send_to(asio::buffer(onChannel), broadcast);
    ASSERT_TRUE(peer.receive(2000ms));
    peer.send(textBytes("back"));
    auto back = c->receive(2000ms, &sender);
    ASSERT_TRUE(back) << "the peer's data never reached the client";
    EXPECT_EQ(back->at(0), 0x40);
    EXPECT_EQ(sender, udp::endpoint(host, h.address.port()));
  }
}

// Every datagram a relayed socket sends a peer leaves from the public IP and the relayed port,
// over Send indications and ChannelData, when the route to the peer would pick another of the
// host's addresses: a loopback peer of the relay's own namespace with the public IP 198.18.0.1,
// and a peer in the next namespace with the public IP 2001:db8::5 (the route there prefers
// 2001:db8::1, the longer match).
TEST(MultihomePeers, PeersSeeTheRelayedAddress) {
  struct Case {
    const char* publicIp;
    const char* peerIp;
    bool peerNamespace;
  };
  for (const Case& k :
       {Case{"198.18.0.1", "127.0.0.3", false}, Case{"2001:db8::5", "2001:db8::2", true}}) {
    SCOPED_TRACE(k.publicIp);
    HostNamespace ns;
    if (!ns.why().empty()) {
      GTEST_SKIP() << ns.why();
    }
    Harness h(HarnessOptions{
        .listen = udp::endpoint(ip("::"), 0), .publicIp = k.publicIp, .peerRule = permitAll});
    Client* c = h.client();
    auto a = c->allocate();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->msg.cls, Class::Success);
    const udp::endpoint relayed = a->address(Attr::XorRelayedAddress);
    ASSERT_EQ(relayed.address(), ip(k.publicIp));
    const auto makePeer = [&] {
      return std::make_unique<Client>(h.io, relayed, udp::endpoint(ip(k.peerIp), 0));
    };
    auto peer = k.peerNamespace ? ns.inPeers(makePeer) : makePeer();

    auto bound = c->call(Method::ChannelBind, [&](MessageBuilder& b) {
      b.addChannelNumber(0x4001).addXorAddress(Attr::XorPeerAddress, peer->local());
    });
    ASSERT_TRUE(bound);
    ASSERT_EQ(bound->msg.cls, Class::Success);
    Bytes channelData;
    encodeChannelData(0x4001, textBytes("over the channel"), channelData);
    Bytes indication;
    MessageBuilder(indication, Method::Send, Class::Indication, newId())
        .addXorAddress(Attr::XorPeerAddress, peer->local())
        .add(Attr::Data, textBytes("in an indication"));
    for (const Bytes* out : {&channelData, &indication, &channelData}) {
      c->send(*out);
      udp::endpoint sender;
      auto got = peer->receive(2000ms, &sender);
      ASSERT_TRUE(got);
      EXPECT_EQ(sender, relayed);
    }
    // The peer answers the address it saw, and the client gets it.
    peer->send(textBytes("back"));
    auto back = c->receive();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at(0), 0x40);
  }
}

}  // namespace
}  // namespace turn::testing
