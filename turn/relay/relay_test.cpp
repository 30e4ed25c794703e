// Relayed data over real UDP, in two scenes. On loopback, with a peer rule that permits
// everyone, every case runs without privileges. Inside a network namespace the test creates
// (root only), the TURN socket sits on its loopback and the public IP on one end of a veth pair
// in 198.18.0.0/15, and the peers on the other end in a second namespace, off this host as the
// relay sees it, so the same cases run end to end under the product's peer rule, which refuses
// loopback peers and holds traffic to the relay's own addresses to its relayed ports. The
// namespace scene runs again with an IPv6 public IP, so relayed sockets are IPv6, and the peers
// on the veth pair's 2001:db8:: documentation addresses; the client stays on IPv4 loopback.
// (IPv6 loopback has only ::1, an address of this host, to which the relay sends nothing but
// relayed traffic, so loopback has no IPv6 scene.)

#include <gtest/gtest.h>

#include <tuple>

#include <poll.h>

#include <set>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "turn/relay/netns_test_support.hpp"
#include "turn/server/test_support.hpp"
#include "turn/wire/address.hpp"

namespace turn::testing {
namespace {

enum class Scene { Loopback, Namespace, NamespaceIpv6 };

bool inNamespace(Scene scene) { return scene != Scene::Loopback; }
bool ipv6(Scene scene) { return scene == Scene::NamespaceIpv6; }

// Where the relay advertises and its peers live, per scene.
struct Addresses {
  std::string publicIp;           // advertised in XOR-RELAYED-ADDRESS
  asio::ip::address reachableIp;  // where peers send to reach a relayed socket
  asio::ip::address peerIp;
  asio::ip::address otherPeerIp;
};

Addresses addressesOf(Scene scene) {
  const auto ip = [](const char* text) { return asio::ip::make_address(text); };
  switch (scene) {
    case Scene::Loopback:
      return {"203.0.113.7", ip("127.0.0.1"), ip("127.0.0.2"), ip("127.0.0.3")};
    case Scene::Namespace:
      return {"198.18.0.1", ip("198.18.0.1"), ip("198.18.0.2"), ip("198.18.0.3")};
    case Scene::NamespaceIpv6:
      break;
  }
  return {"2001:db8::1", ip("2001:db8::1"), ip("2001:db8::2"), ip("2001:db8::3")};
}

bool permitAll(const udp::endpoint&, const asio::ip::address&) { return true; }

/// The namespace scene: public IPs 198.18.0.1 and 2001:db8::1 here, peers on .2/.3 and ::2/::3.
class Namespace : public NamespacePair {
 public:
  Namespace()
      : NamespacePair("relay-t-", {"198.18.0.1/15", "2001:db8::1/64"},
                      {"198.18.0.2/15", "198.18.0.3/15", "2001:db8::2/64", "2001:db8::3/64"}) {}
};

// Each case runs in each scene, with datagrams to peers sent through the ring and without it.
class RelayTest : public ::testing::TestWithParam<std::tuple<Scene, bool>> {
 protected:
  static Scene scene() { return std::get<0>(GetParam()); }
  static bool ring() { return std::get<1>(GetParam()); }

  void SetUp() override {
    if (inNamespace(scene())) {
      ns_.emplace();
      if (!ns_->why().empty()) {
        GTEST_SKIP() << ns_->why();
      }
    }
    h_ = std::make_unique<Harness>(HarnessOptions{
        .publicIp = at_.publicIp,
        .adjust =
            [](Config& c) {
              c.permissionLifetime = 60s;
              c.ioUring = ring();
            },
        .peerRule = inNamespace(scene()) ? PeerRule(permitPeer) : PeerRule(permitAll)});
    client_ = h_->client();
    auto a = client_->allocate();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->msg.cls, Class::Success);
    relayed_ = a->address(Attr::XorRelayedAddress);
    ASSERT_EQ(relayed_.address(), asio::ip::make_address(at_.publicIp));
    target_ = udp::endpoint(at_.reachableIp, relayed_.port());
    alloc_ = h_->table().find(client_->local());
  }

  /// A peer socket on `ip` (the scene's peer IP by default), aimed at the relayed socket (or at
  /// `to`); in the namespace scene it lives in the peers' namespace unless it is a loopback peer.
  std::unique_ptr<Client> peer(std::optional<asio::ip::address> ip = std::nullopt,
                               std::optional<udp::endpoint> to = std::nullopt) {
    const udp::endpoint local(ip.value_or(at_.peerIp), 0);
    const auto make = [&] { return std::make_unique<Client>(h_->io, to.value_or(target_), local); };
    if (ns_ && !local.address().is_loopback()) {
      return ns_->inPeers(make);
    }
    return make();
  }

  Bytes send(const udp::endpoint& to, std::string_view data) {
    Bytes b;
    MessageBuilder(b, Method::Send, Class::Indication, newId())
        .addXorAddress(Attr::XorPeerAddress, to)
        .add(Attr::Data, textBytes(data));
    return b;
  }

  const Addresses at_ = addressesOf(scene());
  std::optional<Namespace> ns_;
  std::unique_ptr<Harness> h_;
  Client* client_ = nullptr;  // owned by the harness
  udp::endpoint relayed_;     // as advertised
  udp::endpoint target_;      // where peers send
  std::shared_ptr<Allocation> alloc_;
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Send indications reach a permitted peer on any port of its IP; the peer's answers come back
// as Data indications with exactly XOR-PEER-ADDRESS and DATA and a fresh transaction ID.
TEST_P(RelayTest, SendAndDataIndications) {
  auto p = peer();
  const udp::endpoint permittedPort(at_.peerIp, 5000);
  auto perm = client_->call(Method::CreatePermission, [&](MessageBuilder& b) {
    b.addXorAddress(Attr::XorPeerAddress, permittedPort);
  });
  ASSERT_TRUE(perm);
  ASSERT_EQ(perm->msg.cls, Class::Success);

  client_->send(send(p->local(), "hello peer"));
  auto got = p->receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "hello peer");

  std::set<TransactionId> ids;
  for (int i = 0; i < 3; ++i) {
    p->send(textBytes("hello client"));
    auto back = client_->receive();
    ASSERT_TRUE(back);
    Answer a(*back);
    EXPECT_EQ(a.msg.method, Method::Data);
    EXPECT_EQ(a.msg.cls, Class::Indication);
    EXPECT_EQ(a.types(), (std::vector<std::uint16_t>{0x0012, 0x0013}));
    EXPECT_EQ(a.address(Attr::XorPeerAddress), p->local());
    EXPECT_EQ(a.msg.text(Attr::Data), "hello client");
    ids.insert(a.msg.transactionId);
  }
  EXPECT_EQ(ids.size(), 3u);

  // An empty DATA sends an empty datagram.
  client_->send(send(p->local(), ""));
  auto empty = p->receive();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A read of the relayed socket that fails for one peer is logged and its reader reads on: the
// allocation stays and the next datagram still reaches the client.
TEST_P(RelayTest, FailedRelayReadIsLoggedAndReadingGoesOn) {
  auto p = peer();
  auto perm = client_->call(Method::CreatePermission, [&](MessageBuilder& b) {
    b.addXorAddress(Attr::XorPeerAddress, p->local());
  });
  ASSERT_TRUE(perm);
  ASSERT_EQ(perm->msg.cls, Class::Success);
  const std::error_code refused = std::make_error_code(std::errc::connection_refused);
  fault::failNextReceive(refused);
  p->send(textBytes("after the fault"));
  auto back = client_->receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(Answer(*back).msg.text(Attr::Data), "after the fault");
  EXPECT_TRUE(h_->log.contains("turn ERROR: ")) << h_->log.all();
  EXPECT_TRUE(h_->log.contains("Read error on relay socket " + formatAddress(relayed_) +
                               ", reading on: " + refused.message()))
      << h_->log.all();
  EXPECT_EQ(h_->table().find(client_->local()), alloc_);
}

// Without a permission nothing flows: the Send is dropped with its cause, and the peer's
// datagram is dropped with the info line.
TEST_P(RelayTest, NoPermissionNoTraffic) {
  auto stranger = peer(at_.otherPeerIp);
  EXPECT_TRUE(client_->unanswered(send(stranger->local(), "x")));
  EXPECT_TRUE(h_->log.contains("failed to handle Send-indication from " +
                               formatAddress(client_->local()) +
                               ": unable to handle send-indication, no permission added: " +
                               formatAddress(stranger->local())));
  h_->log.lines->clear();
  stranger->send(textBytes("let me in"));
  const std::string line = "No Permission or Channel exists for " +
                           formatAddress(stranger->local()) + " on allocation " +
                           formatAddress(relayed_);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!h_->log.contains(line) && std::chrono::steady_clock::now() < deadline) {
    h_->io.restart();
    h_->io.run_for(5ms);
  }
  EXPECT_TRUE(h_->log.contains("turn INFO: " ) && h_->log.contains(line)) << h_->log.all();
  EXPECT_TRUE(client_->unanswered(Bytes{}));  // nothing reached the client
}

// Channels: peer data arrives as padded ChannelData, client ChannelData reaches the peer (even
// empty), another port of the same IP still gets Data indications, and the binding outlives
// the permission it installed.
TEST_P(RelayTest, ChannelDataBothWays) {
  auto p = peer();
  auto sibling = peer();  // same IP, another port
  auto bound = client_->call(Method::ChannelBind, [&](MessageBuilder& b) {
    b.addChannelNumber(0x4000).addXorAddress(Attr::XorPeerAddress, p->local());
  });
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->msg.cls, Class::Success);

  p->send(Bytes{1, 2, 3, 4, 5});
  auto cd = client_->receive();
  ASSERT_TRUE(cd);
  EXPECT_EQ(*cd, (Bytes{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0}));

  Bytes out;
  encodeChannelData(0x4000, textBytes("to peer"), out);
  client_->send(out);
  auto atPeer = p->receive();
  ASSERT_TRUE(atPeer);
  EXPECT_EQ(text(*atPeer), "to peer");
  encodeChannelData(0x4000, {}, out);
  client_->send(out);
  auto emptyAtPeer = p->receive();
  ASSERT_TRUE(emptyAtPeer);
  EXPECT_TRUE(emptyAtPeer->empty());

  sibling->send(textBytes("sibling"));
  auto ind = client_->receive();
  ASSERT_TRUE(ind);
  EXPECT_EQ(Answer(*ind).msg.method, Method::Data);

  // A 1600-byte payload is relayed whole; a longer one is dropped rather than cut.
  Bytes big(1600, 0x5a);
  p->send(big);
  auto whole = client_->receive();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 1604u);
  p->send(Bytes(1601, 0x5b));
  EXPECT_TRUE(client_->unanswered(Bytes{}));

  // The permission lapses; the binding still carries data both ways, the sibling is dropped.
  alloc_->expirePermission(at_.peerIp);
  client_->send(out);
  ASSERT_TRUE(p->receive());
  p->send(textBytes("still bound"));
  auto still = client_->receive();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->at(0), 0x40);
  sibling->send(textBytes("dropped"));
  EXPECT_TRUE(client_->unanswered(Bytes{}));

  // Data on a channel never bound goes nowhere, with its cause.
  encodeChannelData(0x4001, textBytes("lost"), out);
  EXPECT_TRUE(client_->unanswered(out));
  EXPECT_TRUE(h_->log.contains("unable to handle ChannelData from " +
                               formatAddress(client_->local()) + ": no such channel bind 4001"));

  // Once the binding is gone and a permission holds again, the bound port gets indications.
  alloc_->expireChannel(0x4000);
  alloc_->addPermission(p->local());
  p->send(textBytes("as indication"));
  auto after = client_->receive();
  ASSERT_TRUE(after);
  EXPECT_EQ(Answer(*after).msg.text(Attr::Data), "as indication");
}

// Refresh 0 closes the relayed socket at once: later peer datagrams are not relayed.
TEST_P(RelayTest, RefreshZeroStopsRelaying) {
  auto p = peer();
  ASSERT_TRUE(client_->call(Method::CreatePermission, [&](MessageBuilder& b) {
    b.addXorAddress(Attr::XorPeerAddress, p->local());
  }));
  auto ended = client_->call(Method::Refresh, [](MessageBuilder& b) {
    b.addU32(Attr::Lifetime, 0);
  });
  ASSERT_TRUE(ended);
  EXPECT_TRUE(alloc_->closed());
  p->send(textBytes("too late"));
  EXPECT_FALSE(client_->receive(200ms).has_value());
}

// A permission for a peer of the other family than the relayed socket's (IPv6 beside an IPv4
// public IP, IPv4 beside an IPv6 one) is stored, but nothing can flow to it.
TEST_P(RelayTest, OtherFamilyPeerStoredButUnreachable) {
  const udp::endpoint other(
      asio::ip::make_address(ipv6(scene()) ? "203.0.113.9" : "2001:db8::9"), 9);
  auto perm = client_->call(Method::CreatePermission, [&](MessageBuilder& b) {
    b.addXorAddress(Attr::XorPeerAddress, other);
  });
  ASSERT_TRUE(perm);
  EXPECT_EQ(perm->msg.cls, Class::Success);
  EXPECT_TRUE(client_->unanswered(send(other, "abc")));
  EXPECT_TRUE(h_->log.contains("packet write smaller than packet 0 != 3 (expected) err: "))
      << h_->log.all();
}

// Bursts larger than one read batch, queued before the loop runs, come through whole and in
// order both ways, on a channel and as Send/Data indications side by side.
TEST_P(RelayTest, BurstsKeepTheirOrder) {
  constexpr int kCount = 600;  // several batches, and more than one turn of a reader
  auto p = peer();
  auto q = peer(at_.otherPeerIp);
  for (udp::socket* s : {&h_->socket, &client_->socket(), &p->socket(), &q->socket()}) {
    s->set_option(asio::socket_base::receive_buffer_size(4 << 20));
  }
  ASSERT_TRUE(client_->call(Method::ChannelBind, [&](MessageBuilder& b) {
    b.addChannelNumber(0x4000).addXorAddress(Attr::XorPeerAddress, p->local());
  }));
  ASSERT_TRUE(client_->call(Method::CreatePermission, [&](MessageBuilder& b) {
    b.addXorAddress(Attr::XorPeerAddress, q->local());
  }));

  Bytes cd;
  for (int i = 0; i < kCount; ++i) {
    const std::string payload = fmt::format("c{}", i);
    encodeChannelData(0x4000, textBytes(payload), cd);
    client_->send(cd);
    client_->send(send(q->local(), fmt::format("s{}", i)));
  }
  for (int i = 0; i < kCount; ++i) {
    auto atP = p->receive();
    ASSERT_TRUE(atP) << i;
    ASSERT_EQ(text(*atP), fmt::format("c{}", i));
  }
  for (int i = 0; i < kCount; ++i) {
    auto atQ = q->receive();
    ASSERT_TRUE(atQ) << i;
    ASSERT_EQ(text(*atQ), fmt::format("s{}", i));
  }

  for (int i = 0; i < kCount; ++i) {
    p->send(textBytes(fmt::format("p{}", i)));
    q->send(textBytes(fmt::format("q{}", i)));
  }
  int fromP = 0;
  int fromQ = 0;
  while (fromP + fromQ < 2 * kCount) {
    auto back = client_->receive();
    ASSERT_TRUE(back) << fromP << " " << fromQ;
    if (auto c = classifyChannelData(*back)) {
      ASSERT_EQ(std::string(c->data.begin(), c->data.end()), fmt::format("p{}", fromP));
      ++fromP;
    } else {
      Answer a(*back);
      ASSERT_EQ(a.address(Attr::XorPeerAddress), q->local());
      ASSERT_EQ(a.msg.text(Attr::Data), fmt::format("q{}", fromQ));
      ++fromQ;
    }
  }
  EXPECT_EQ(h_->log.all().find("Failed"), std::string::npos) << h_->log.all();
}

// Peer data for several allocations, all waiting before the loop runs, is more than one wake's
// shared slots hold: each client still gets exactly its own datagrams, whole and in order.
TEST_P(RelayTest, ManyAllocationsInOneWakeEachGetTheirOwnInOrder) {
  constexpr int kClients = 4;
  constexpr int kEach = 40;  // 160 in all, more than the 64 slots the relay readers share
  std::vector<Client*> clients{client_};
  std::vector<std::unique_ptr<Client>> peers;
  for (int c = 0; c < kClients; ++c) {
    if (c > 0) {
      clients.push_back(h_->client());
    }
    Client* cl = clients.back();
    cl->socket().set_option(asio::socket_base::receive_buffer_size(1 << 20));
    udp::endpoint relayed = relayed_;
    if (c > 0) {
      auto a = cl->allocate();
      ASSERT_TRUE(a);
      ASSERT_EQ(a->msg.cls, Class::Success);
      relayed = a->address(Attr::XorRelayedAddress);
    }
    peers.push_back(peer(std::nullopt, udp::endpoint(at_.reachableIp, relayed.port())));
    ASSERT_TRUE(cl->call(Method::ChannelBind, [&](MessageBuilder& b) {
      b.addChannelNumber(0x4000).addXorAddress(Attr::XorPeerAddress, peers.back()->local());
    }));
  }
  for (int i = 0; i < kEach; ++i) {
    for (int c = 0; c < kClients; ++c) {
      peers[c]->send(textBytes(fmt::format("{}:{}", c, i)));
    }
  }
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kEach; ++i) {
      auto back = clients[c]->receive();
      ASSERT_TRUE(back) << c << " " << i;
      auto cd = classifyChannelData(*back);
      ASSERT_TRUE(cd) << c << " " << i;
      ASSERT_EQ(std::string(cd->data.begin(), cd->data.end()), fmt::format("{}:{}", c, i));
    }
  }
  EXPECT_EQ(h_->log.all().find("Failed"), std::string::npos) << h_->log.all();
}

// Data queued in the same read batch as a Refresh that ends the allocation still reaches the
// peer: what a client sent before a request goes out before the request acts.
TEST_P(RelayTest, DataBeforeRefreshZeroInOneBatchIsSent) {
  auto p = peer();
  ASSERT_TRUE(client_->call(Method::ChannelBind, [&](MessageBuilder& b) {
    b.addChannelNumber(0x4000).addXorAddress(Attr::XorPeerAddress, p->local());
  }));
  Bytes cd;
  for (int i = 0; i < 3; ++i) {
    encodeChannelData(0x4000, textBytes("last " + std::to_string(i)), cd);
    client_->send(cd);
  }
  client_->send(client_->signedRequest(Method::Refresh, Class::Request, newId(),
                                       [](MessageBuilder& b) { b.addU32(Attr::Lifetime, 0); }));
  auto answer = client_->receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(Answer(*answer).msg.cls, Class::Success);
  EXPECT_TRUE(alloc_->closed());
  for (int i = 0; i < 3; ++i) {
    auto got = p->receive();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(text(*got), "last " + std::to_string(i));
  }
}

// With the loop on its own thread: a client and a peer exchange data through a channel while
// requests refresh the state, then the server is closed from this thread. Clean under TSan.
TEST_P(RelayTest, LoopOnItsOwnThread) {
  auto p = peer();
  ASSERT_TRUE(client_->call(Method::ChannelBind, [&](MessageBuilder& b) {
    b.addChannelNumber(0x4000).addXorAddress(Attr::XorPeerAddress, p->local());
  }));
  const Bytes refresh = client_->signedRequest(Method::Refresh, Class::Request, newId(),
                                               [](MessageBuilder& b) {
                                                 b.addU32(Attr::Lifetime, 600);
                                               });
  auto work = asio::make_work_guard(h_->io);
  h_->io.restart();
  std::thread loop([this] { h_->io.run(); });

  // Blocking reads with a bound, on sockets the loop thread never touches.
  const auto recv = [](udp::socket& s, Bytes& buf) -> bool {
    pollfd pfd{s.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, 2000) != 1) {
      return false;
    }
    buf.resize(2048);
    udp::endpoint from;
    buf.resize(s.receive_from(asio::buffer(buf), from));
    return true;
  };
  Bytes buf;
  Bytes cd;
  int delivered = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string payload = "msg " + std::to_string(i);
    p->socket().send_to(asio::buffer(payload), target_);
    ASSERT_TRUE(recv(client_->socket(), buf)) << i;
    auto parsed = classifyChannelData(buf);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::string(parsed->data.begin(), parsed->data.end()), payload);
    encodeChannelData(0x4000, textBytes(payload), cd);
    client_->socket().send_to(asio::buffer(cd), h_->address);
    ASSERT_TRUE(recv(p->socket(), buf)) << i;
    EXPECT_EQ(text(buf), payload);
    if (i % 50 == 0) {
      client_->socket().send_to(asio::buffer(refresh), h_->address);
      ASSERT_TRUE(recv(client_->socket(), buf));
      EXPECT_EQ(Answer(buf).msg.cls, Class::Success);
    }
    ++delivered;
  }
  EXPECT_EQ(delivered, 200);
  asio::post(h_->io, [this] { (void)h_->server->close(); });
  work.reset();
  loop.join();  // the loop runs out of work once the reader has closed every allocation
  EXPECT_EQ(h_->table().size(), 0u);
  EXPECT_TRUE(alloc_->closed());
}

// Under the product's peer rule, end to end: a loopback peer can be neither bound nor
// permitted, and what it sends to the relayed socket never reaches the client.
TEST_P(RelayTest, ProductRuleRefusesLoopbackPeers) {
  if (!inNamespace(scene())) {
    GTEST_SKIP() << "the loopback scene permits every peer";
  }
  const auto loopback = asio::ip::make_address(ipv6(scene()) ? "::1" : "127.0.0.1");
  auto local = peer(loopback);
  auto bound = client_->call(Method::ChannelBind, [&](MessageBuilder& b) {
    b.addChannelNumber(0x4000).addXorAddress(Attr::XorPeerAddress, local->local());
  });
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->errorCode(), 403);
  auto perm = client_->call(Method::CreatePermission, [&](MessageBuilder& b) {
    b.addXorAddress(Attr::XorPeerAddress, local->local());
  });
  ASSERT_TRUE(perm);
  EXPECT_EQ(perm->errorCode(), 403);
  EXPECT_FALSE(alloc_->hasPermission(local->local().address()));
  EXPECT_TRUE(h_->log.contains("permission denied for client " + formatAddress(client_->local()) +
                               " to peer " + formatIp(loopback)));
  local->send(textBytes("from this host"));
  EXPECT_TRUE(client_->unanswered(Bytes{}));
}

// Two clients of this relay reach each other through the public IP, which is this host's, both
// ways and by Send indication and ChannelData alike; what a client aims at any other port of
// the host (here the TURN port itself) is dropped and counted.
TEST_P(RelayTest, RelayToRelayThroughThePublicIpAndNothingElseOfTheHost) {
  if (!inNamespace(scene())) {
    GTEST_SKIP() << "the loopback scene's public IP is not this host's";
  }
  Client* other = h_->client();
  auto a = other->allocate();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->msg.cls, Class::Success);
  const udp::endpoint otherRelayed = a->address(Attr::XorRelayedAddress);
  ASSERT_EQ(otherRelayed.address(), asio::ip::make_address(at_.publicIp));
  const auto permit = [](Client* c, const udp::endpoint& peer) {
    auto r = c->call(Method::CreatePermission, [&](MessageBuilder& b) {
      b.addXorAddress(Attr::XorPeerAddress, peer);
    });
    ASSERT_TRUE(r);
    ASSERT_EQ(r->msg.cls, Class::Success);
  };
  permit(client_, otherRelayed);
  permit(other, relayed_);

  client_->send(send(otherRelayed, "to the other client"));
  auto got = other->receive();
  ASSERT_TRUE(got);
  auto m = decode(*got);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method, Method::Data);
  auto from = decodeXorAddress(m->find(Attr::XorPeerAddress)->value, m->transactionId);
  ASSERT_TRUE(from);
  EXPECT_EQ(from->port(), relayed_.port());
  EXPECT_EQ(text(Bytes(m->find(Attr::Data)->value.begin(), m->find(Attr::Data)->value.end())),
            "to the other client");

  auto bound = other->call(Method::ChannelBind, [&](MessageBuilder& b) {
    b.addChannelNumber(0x4001).addXorAddress(Attr::XorPeerAddress, relayed_);
  });
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->msg.cls, Class::Success);
  Bytes cd;
  encodeChannelData(0x4001, textBytes("back by channel"), cd);
  other->send(cd);
  auto back = client_->receive();
  ASSERT_TRUE(back);
  auto d = decode(*back);
  ASSERT_TRUE(d);
  EXPECT_EQ(text(Bytes(d->find(Attr::Data)->value.begin(), d->find(Attr::Data)->value.end())),
            "back by channel");

  // A STUN Binding request to the TURN port on the public IP: dropped, never answered.
  Bytes binding;
  MessageBuilder(binding, Method::Binding, Class::Request, newId());
  const udp::endpoint turnPort(asio::ip::make_address(at_.publicIp), h_->address.port());
  const std::uint64_t before = h_->table().refusals().total(Refused::HostPort);
  EXPECT_TRUE(client_->unanswered(send(turnPort, text(binding))));
  EXPECT_TRUE(client_->unanswered(send(turnPort, text(binding))));
  EXPECT_EQ(h_->table().refusals().total(Refused::HostPort), before + 2);
  EXPECT_TRUE(h_->log.contains("dropped a datagram to " + formatAddress(turnPort)));
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, RelayTest,
    ::testing::Combine(::testing::Values(Scene::Loopback, Scene::Namespace, Scene::NamespaceIpv6),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Scene, bool>>& info) {
      const Scene s = std::get<0>(info.param);
      return std::string(inNamespace(s) ? "Namespace" : "Loopback") + (ipv6(s) ? "Ipv6" : "") +
             (std::get<1>(info.param) ? "Ring" : "");
    });

}  // namespace
}  // namespace turn::testing
