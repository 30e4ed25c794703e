// Allocate, Refresh, CreatePermission and ChannelBind over real UDP on loopback, and the
// allocation state's timers in virtual time. Relayed data flows in relay_test.cpp.

#include <gtest/gtest.h>

#include <cctype>

#include "turn/server/test_support.hpp"

namespace turn::testing {
namespace {

bool portFree(std::uint16_t port) {
  asio::io_context io;
  udp::socket s(io);
  std::error_code ec;
  s.open(udp::v4(), ec);
  s.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  return !ec;
}

const auto kPeerA = udp::endpoint(asio::ip::make_address("203.0.113.10"), 5000);
const auto kPeerB = udp::endpoint(asio::ip::make_address("203.0.113.11"), 5000);

std::function<void(MessageBuilder&)> peers(std::vector<udp::endpoint> list) {
  return [list](MessageBuilder& b) {
    for (const auto& p : list) {
      b.addXorAddress(Attr::XorPeerAddress, p);
    }
  };
}

std::function<void(MessageBuilder&)> channel(std::uint16_t number, udp::endpoint peer) {
  return [number, peer](MessageBuilder& b) {
    b.addChannelNumber(number).addXorAddress(Attr::XorPeerAddress, peer);
  };
}

// A successful Allocate answers XOR-RELAYED-ADDRESS (public IP, bound port), LIFETIME,
// XOR-MAPPED-ADDRESS and MESSAGE-INTEGRITY, in that order, and the relayed port is bound.
TEST(Allocate, SuccessAttributes) {
  Harness h;
  auto c = h.client();
  auto a = c->allocate();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->msg.cls, Class::Success);
  EXPECT_EQ(a->types(), (std::vector<std::uint16_t>{0x0016, 0x000D, 0x0020, 0x0008}));
  const udp::endpoint relayed = a->address(Attr::XorRelayedAddress);
  EXPECT_EQ(relayed.address(), asio::ip::make_address("203.0.113.7"));
  EXPECT_EQ(a->lifetime(), 600u);
  EXPECT_EQ(a->address(Attr::XorMappedAddress), c->local());
  EXPECT_TRUE(verifyIntegrity(a->msg, keyOf(kUser, kRealm, kPass)));
  EXPECT_FALSE(portFree(relayed.port()));
  EXPECT_EQ(h.table().size(), 1u);
  EXPECT_TRUE(h.log.contains("Listening on relay address: 203.0.113.7:" +
                             std::to_string(relayed.port())));
}

// A retransmission gets the same answer and no second socket; a new transaction gets 437,
// even without REQUESTED-TRANSPORT, because the 5-tuple is tested first.
TEST(Allocate, RetransmissionAnd437) {
  Harness h;
  auto c = h.client();
  const TransactionId id = newId();
  auto first = c->allocate({}, id);
  ASSERT_TRUE(first);
  auto again = c->allocate({}, id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->msg.cls, Class::Success);
  EXPECT_EQ(again->bytes, first->bytes);  // same nonce, same key: identical bytes
  EXPECT_EQ(h.table().size(), 1u);
  auto other = c->allocate();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->errorCode(), 437);
  auto bare = c->call(Method::Allocate, {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->errorCode(), 437);
  EXPECT_TRUE(h.log.contains("relay already allocated for 5-TUPLE"));
}

// Granted lifetimes, transports and the refused attributes, each on a fresh 5-tuple.
TEST(Allocate, LifetimesTransportsAndRefusals) {
  Harness h;
  struct Case {
    const char* what;
    std::function<void(MessageBuilder&)> attrs;
    int code;  // 0: success
    std::uint32_t lifetime;
    std::string cause;
  };
  const auto transport = [](std::uint8_t p) {
    return [p](MessageBuilder& b) { b.addRequestedTransport(p); };
  };
  const auto udpWith = [](std::function<void(MessageBuilder&)> more) {
    return [more](MessageBuilder& b) {
      b.addRequestedTransport(17);
      more(b);
    };
  };
  const auto lifetime = [&](std::uint32_t s) {
    return udpWith([s](MessageBuilder& b) { b.addU32(Attr::Lifetime, s); });
  };
  const std::uint8_t one[1] = {0};
  const std::uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint8_t three[3] = {17, 0, 0};
  const std::uint8_t five[5] = {0, 0, 0, 30, 0};
  const std::vector<Case> cases = {
      {"3599", lifetime(3599), 0, 3599, ""},
      {"3600", lifetime(3600), 0, 600, ""},
      {"30", lifetime(30), 0, 30, ""},
      {"none", transport(17), 0, 600, ""},
      {"5-byte LIFETIME", udpWith([&](MessageBuilder& b) { b.add(Attr::Lifetime, five); }), 0,
       600, ""},
      {"0", lifetime(0), 508, 0, "allocations must not be created with a lifetime of 0"},
      {"TCP", transport(6), 0, 600, ""},
      {"protocol 0", transport(0), 442, 0, "RequestedTransport must be UDP or TCP"},
      {"3-byte transport", [&](MessageBuilder& b) { b.add(Attr::RequestedTransport, three); },
       400, 0, "attribute size is invalid"},
      {"no transport", [](MessageBuilder&) {}, 400, 0, "attribute not found"},
      {"DONT-FRAGMENT", udpWith([](MessageBuilder& b) { b.add(Attr::DontFragment, {}); }), 420,
       0, "no support for DONT-FRAGMENT"},
      {"EVEN-PORT and RESERVATION-TOKEN", udpWith([&](MessageBuilder& b) {
         b.add(Attr::EvenPort, one).add(Attr::ReservationToken, eight);
       }),
       400, 0, "Request must not contain RESERVATION-TOKEN and EVEN-PORT"},
      {"RESERVATION-TOKEN alone",
       udpWith([&](MessageBuilder& b) { b.add(Attr::ReservationToken, eight); }), 0, 600, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = h.client();
    h.log.lines->clear();
    const std::size_t before = h.table().size();
    auto a = c->call(Method::Allocate, k.attrs);
    ASSERT_TRUE(a);
    if (k.code == 0) {
      EXPECT_EQ(a->msg.cls, Class::Success);
      EXPECT_EQ(a->lifetime(), k.lifetime);
      EXPECT_FALSE(a->msg.has(Attr::ReservationToken));
      EXPECT_EQ(h.table().size(), before + 1);
      continue;
    }
    EXPECT_EQ(a->msg.cls, Class::Error);
    EXPECT_EQ(a->errorCode(), k.code);
    EXPECT_FALSE(a->msg.has(Attr::MessageIntegrity));
    EXPECT_EQ(h.table().size(), before);
    EXPECT_TRUE(h.log.contains("failed to handle Allocate-request from " +
                               formatAddress(c->local()) + ": " + k.cause))
        << h.log.all();
    if (k.code == 420) {
      EXPECT_EQ(a->types(), (std::vector<std::uint16_t>{0x0009, 0x000A}));
      const AttributeView* u = a->msg.find(Attr::UnknownAttributes);
      EXPECT_EQ(Bytes(u->value.begin(), u->value.end()), (Bytes{0x00, 0x1a}));
    } else {
      EXPECT_EQ(a->types(), (std::vector<std::uint16_t>{0x0009}));
    }
  }
}

// EVEN-PORT gets an even relayed port and an 8-letter RESERVATION-TOKEN before MI.
TEST(Allocate, EvenPort) {
  Harness h;
  for (int i = 0; i < 3; ++i) {
    auto c = h.client();
    const std::uint8_t reserve[1] = {0x80};
    auto a = c->allocate([&](MessageBuilder& b) { b.add(Attr::EvenPort, reserve); });
    ASSERT_TRUE(a);
    ASSERT_EQ(a->msg.cls, Class::Success);
    EXPECT_EQ(a->address(Attr::XorRelayedAddress).port() % 2, 0);
    EXPECT_EQ(a->types(), (std::vector<std::uint16_t>{0x0016, 0x000D, 0x0020, 0x0022, 0x0008}));
    const std::string token(*a->msg.text(Attr::ReservationToken));
    EXPECT_EQ(token.size(), 8u);
    for (char ch : token) {
      EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(ch))) << token;
    }
  }
}

// Two clients on one IP with different ports get independent allocations.
TEST(Allocate, TwoClientsOnOneAddress) {
  Harness h;
  auto a = h.client()->allocate();
  auto b = h.client()->allocate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->address(Attr::XorRelayedAddress), b->address(Attr::XorRelayedAddress));
  EXPECT_EQ(h.table().size(), 2u);
}

// Once draining, authenticated requests get 400 while Binding is still answered.
TEST(Allocate, DrainRefusesButBindingWorks) {
  auto drain = std::make_shared<bool>(true);
  Harness h({.drain = drain});
  auto c = h.client();
  auto a = c->allocate();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->errorCode(), 400);
  EXPECT_TRUE(c->unanswered(Bytes{}));
}

// Refresh with 0 ends the allocation at once (its port is free again) and is answered even
// without one; a non-zero Refresh without an allocation gets no answer.
TEST(Refresh, ZeroAndMissingAllocation) {
  Harness h;
  auto c = h.client();
  const auto lifetime = [](std::uint32_t s) {
    return [s](MessageBuilder& b) { b.addU32(Attr::Lifetime, s); };
  };
  auto none = c->call(Method::Refresh, lifetime(0));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->msg.cls, Class::Success);
  EXPECT_EQ(none->lifetime(), 0u);
  EXPECT_EQ(none->types(), (std::vector<std::uint16_t>{0x000D, 0x0008}));

  EXPECT_TRUE(c->unanswered(c->signedRequest(Method::Refresh, Class::Request, newId(),
                                             lifetime(300))));
  EXPECT_TRUE(h.log.contains("failed to handle Refresh-request from " +
                             formatAddress(c->local()) + ": no allocation found " +
                             formatAddress(c->local()) + ":" + formatAddress(h.address)));

  auto a = c->allocate();
  ASSERT_TRUE(a);
  const std::uint16_t port = a->address(Attr::XorRelayedAddress).port();
  auto renewed = c->call(Method::Refresh, lifetime(3599));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->lifetime(), 3599u);
  auto ended = c->call(Method::Refresh, lifetime(0));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->lifetime(), 0u);
  EXPECT_EQ(h.table().size(), 0u);
  EXPECT_TRUE(portFree(port));
}

// CreatePermission: silent without an allocation; signed error-class answers carry nothing but
// MESSAGE-INTEGRITY; peers before a bad one stay installed.
TEST(CreatePermission, AnswersAndPartialInstalls) {
  Harness h;
  auto c = h.client();
  Bytes unsignedReq;
  MessageBuilder(unsignedReq, Method::CreatePermission, Class::Request, newId())
      .addXorAddress(Attr::XorPeerAddress, kPeerA);
  EXPECT_TRUE(c->unanswered(unsignedReq));  // no allocation: not even a 401
  ASSERT_TRUE(c->allocate());
  auto alloc = h.table().find(c->local());
  ASSERT_TRUE(alloc);
  const auto key = keyOf(kUser, kRealm, kPass);

  auto none = c->call(Method::CreatePermission, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->msg.cls, Class::Error);
  EXPECT_EQ(none->types(), (std::vector<std::uint16_t>{0x0008}));
  EXPECT_TRUE(verifyIntegrity(none->msg, key));

  const std::uint8_t bad[4] = {0x00, 0x03, 0x00, 0x00};
  h.log.lines->clear();
  auto partial = c->call(Method::CreatePermission, [&](MessageBuilder& b) {
    b.addXorAddress(Attr::XorPeerAddress, kPeerA).add(Attr::XorPeerAddress, bad);
  });
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->msg.cls, Class::Error);
  EXPECT_EQ(partial->types(), (std::vector<std::uint16_t>{0x0008}));
  EXPECT_TRUE(alloc->hasPermission(kPeerA.address()));
  EXPECT_FALSE(h.log.contains("ERROR"));

  auto loop = c->call(Method::CreatePermission,
                      peers({udp::endpoint(asio::ip::make_address("127.0.0.1"), 9)}));
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->msg.cls, Class::Error);
  EXPECT_FALSE(alloc->hasPermission(asio::ip::make_address("127.0.0.1")));
  EXPECT_TRUE(h.log.contains("turn INFO: "));
  EXPECT_TRUE(h.log.contains("permission denied for client " + formatAddress(c->local()) +
                             " to peer 127.0.0.1"));

  auto ok = c->call(Method::CreatePermission, peers({kPeerB, kPeerA}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->msg.cls, Class::Success);
  EXPECT_EQ(ok->types(), (std::vector<std::uint16_t>{0x0008}));
  EXPECT_TRUE(verifyIntegrity(ok->msg, key));
  EXPECT_TRUE(alloc->hasPermission(kPeerB.address()));
  // One permission covers every port of the IP, and the mapped form is the same key.
  EXPECT_TRUE(alloc->hasPermission(asio::ip::make_address("::ffff:203.0.113.11")));
  EXPECT_EQ(alloc->permissionCount(), 2u);
}

// ChannelBind: conflicts, range, missing attributes, and hostile peers refused with a bare 401.
TEST(ChannelBind, ConflictsRangeAndHostilePeers) {
  Harness h;
  auto c = h.client();
  ASSERT_TRUE(c->allocate());
  auto alloc = h.table().find(c->local());
  struct Case {
    const char* what;
    std::function<void(MessageBuilder&)> attrs;
    int code;
    std::string cause;
  };
  const std::uint8_t shortNumber[2] = {0x40, 0x00};
  const std::vector<Case> cases = {
      {"bind A", channel(0x4000, kPeerA), 0, ""},
      {"same number, peer B", channel(0x4000, kPeerB), 400, std::string(kChannelConflict)},
      {"other number, peer A", channel(0x4001, kPeerA), 400, std::string(kChannelConflict)},
      {"rebind A", channel(0x4000, kPeerA), 0, ""},
      {"0x3FFF", channel(0x3FFF, kPeerB), 400, "channel number not in [0x4000, 0x7FFF]"},
      {"0x8000", channel(0x8000, kPeerB), 400, "channel number not in [0x4000, 0x7FFF]"},
      {"no number", peers({kPeerB}), 400, "attribute not found"},
      {"short number",
       [&](MessageBuilder& b) {
         b.add(Attr::ChannelNumber, shortNumber).addXorAddress(Attr::XorPeerAddress, kPeerB);
       },
       400, "attribute size is invalid"},
      {"no peer", [](MessageBuilder& b) { b.addChannelNumber(0x4002); }, 400,
       "attribute not found"},
      {"bad family",
       [](MessageBuilder& b) {
         const std::uint8_t v[8] = {0, 9, 0, 0, 0, 0, 0, 0};
         b.addChannelNumber(0x4002).add(Attr::XorPeerAddress, v);
       },
       400, "BadFormat for xor-mapped address/family: bad value 9"},
      {"short peer",
       [](MessageBuilder& b) {
         const std::uint8_t v[4] = {0, 1, 0, 0};
         b.addChannelNumber(0x4002).add(Attr::XorPeerAddress, v);
       },
       400, "unexpected EOF"},
      {"long peer",
       [](MessageBuilder& b) {
         const std::uint8_t v[12] = {0, 1};
         b.addChannelNumber(0x4002).add(Attr::XorPeerAddress, v);
       },
       400, "attribute size overflow"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    h.log.lines->clear();
    auto a = c->call(Method::ChannelBind, k.attrs);
    ASSERT_TRUE(a);
    if (k.code == 0) {
      EXPECT_EQ(a->msg.cls, Class::Success);
      EXPECT_EQ(a->types(), (std::vector<std::uint16_t>{0x0008}));
      continue;
    }
    EXPECT_EQ(a->errorCode(), k.code);
    EXPECT_EQ(a->types(), (std::vector<std::uint16_t>{0x0009}));
    EXPECT_TRUE(h.log.contains("failed to handle ChannelBind-request from " +
                               formatAddress(c->local()) + ": " + k.cause))
        << h.log.all();
  }
  EXPECT_EQ(alloc->channelCount(), 1u);
  EXPECT_EQ(alloc->channelPeer(0x4000), kPeerA);
  EXPECT_TRUE(alloc->hasPermission(kPeerA.address()));

  for (const char* hostile :
       {"0.0.0.0", "127.0.0.1", "::ffff:127.0.0.1", "169.254.169.254", "fe80::1", "224.0.0.1",
        "255.255.255.255", "::1", "10.0.0.1", "192.168.1.1", "fd00::1", "64:ff9b::a00:1"}) {
    SCOPED_TRACE(hostile);
    const udp::endpoint peer(asio::ip::make_address(hostile), 7);
    auto a = c->call(Method::ChannelBind, channel(0x5000, peer));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->errorCode(), 403);
    EXPECT_EQ(a->types(), (std::vector<std::uint16_t>{0x0009}));  // no NONCE, no REALM
    EXPECT_FALSE(alloc->hasPermission(peer.address()));
    // A refused peer refuses the whole request: the permitted peer before it is not installed.
    const udp::endpoint before(asio::ip::make_address("203.0.113.99"), 7);
    auto p = c->call(Method::CreatePermission, peers({before, peer}));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->errorCode(), 403);
    EXPECT_EQ(p->types(), (std::vector<std::uint16_t>{0x0009}));
    EXPECT_FALSE(alloc->hasPermission(peer.address()));
    EXPECT_FALSE(alloc->hasPermission(before.address()));
  }
  EXPECT_EQ(alloc->channelCount(), 1u);
  EXPECT_EQ(alloc->permissionCount(), 1u);
  EXPECT_TRUE(h.log.contains("permission request administratively prohibited"));
}

// Runs the loop until `done` holds or two seconds pass.
template <typename F>
bool runUntil(asio::io_context& io, F done) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(5ms);
  }
  return done();
}

// Moves the virtual clock by `by` and runs what that made due.
void advance(Harness& h, ManualClock& clock, std::chrono::milliseconds by) {
  clock.advance(by);
  h.io.restart();
  h.io.poll();
}

// Shortened lifetimes in virtual time: allocations, permissions and channel bindings expire on
// their own exactly when their lifetime has passed, and a channel binding's expiry leaves its
// permission alone.
TEST(Expiry, ShortenedLifetimesRunOut) {
  auto clock = std::make_shared<ManualClock>();
  Harness h({.adjust = [clock](Config& c) {
    c.lifetimeUnit = 10ms;
    c.permissionLifetime = 150ms;
    c.channelBindingLifetime = 50ms;
    c.deadlineClock = clock;
  }});
  auto c = h.client();
  auto a = c->allocate([](MessageBuilder& b) { b.addU32(Attr::Lifetime, 60); });  // 600 ms
  ASSERT_TRUE(a);
  const std::uint16_t port = a->address(Attr::XorRelayedAddress).port();
  auto alloc = h.table().find(c->local());
  ASSERT_TRUE(alloc);
  ASSERT_TRUE(c->call(Method::ChannelBind, channel(0x4000, kPeerA)));
  ASSERT_EQ(alloc->channelCount(), 1u);

  advance(h, *clock, 49ms);
  EXPECT_EQ(alloc->channelCount(), 1u);
  advance(h, *clock, 1ms);
  EXPECT_EQ(alloc->channelCount(), 0u);
  EXPECT_TRUE(alloc->hasPermission(kPeerA.address()));

  advance(h, *clock, 99ms);
  EXPECT_EQ(alloc->permissionCount(), 1u);
  advance(h, *clock, 1ms);
  EXPECT_EQ(alloc->permissionCount(), 0u);

  advance(h, *clock, 449ms);
  EXPECT_EQ(h.table().size(), 1u);
  EXPECT_FALSE(alloc->closed());
  advance(h, *clock, 1ms);
  EXPECT_EQ(h.table().size(), 0u);
  EXPECT_TRUE(alloc->closed());
  EXPECT_TRUE(portFree(port));
  EXPECT_EQ(clock->waiting(), 0u);
  EXPECT_FALSE(h.log.contains("ERROR")) << h.log.all();
}

// A refresh that finds the expiry already fired logs its line and keeps the allocation, and so
// do a permission refresh and a re-bind.
TEST(Expiry, RefreshRacingExpiryRearms) {
  auto clock = std::make_shared<ManualClock>();
  Harness h({.level = Level::Error,
             .adjust = [clock](Config& c) {
               c.permissionLifetime = 1ms;
               c.channelBindingLifetime = 1ms;
               c.deadlineClock = clock;
             }});
  auto c = h.client();
  auto made = h.table().create(c->local(), 0, 1ms);
  ASSERT_TRUE(made);
  auto alloc = *made;
  alloc->addPermission(kPeerB);
  ASSERT_TRUE(alloc->bindChannel(0x4000, kPeerA));
  // The loop is not run, so every deadline passes with its expiry still pending.
  clock->advance(5ms);
  alloc->refresh(1h);
  alloc->addPermission(kPeerB);
  ASSERT_TRUE(alloc->bindChannel(0x4000, kPeerA));
  const std::string tuple = "&{0 " + formatAddress(c->local()) + " " +
                            formatAddress(h.address) + "}";
  EXPECT_TRUE(h.log.contains("turn ERROR: "));
  EXPECT_TRUE(h.log.contains("Failed to reset allocation timer for " + tuple)) << h.log.all();
  EXPECT_TRUE(h.log.contains("Failed to reset permission timer for 203.0.113.11:5000 " + tuple));
  // The channel number in decimal, the peer as the hex of its "ip:port" text.
  EXPECT_TRUE(h.log.contains("Failed to reset ChannelBind timer for 16384 "
                             "3230332e302e3131332e31303a35303030 " + tuple))
      << h.log.all();
  // The pending expiries find their deadlines moved and wait on.
  h.io.restart();
  h.io.poll();
  EXPECT_EQ(alloc->channelCount(), 1u);
  EXPECT_EQ(alloc->permissionCount(), 2u);
  advance(h, *clock, 30ms);
  EXPECT_EQ(h.table().find(c->local()), alloc);
  EXPECT_EQ(alloc->channelCount(), 0u);  // the 1 ms re-bind ran out again, quietly
  EXPECT_FALSE(alloc->closed());
  // The re-bind refreshed the permission it had installed, which had run out as well.
  EXPECT_TRUE(h.log.contains("Failed to reset permission timer for 203.0.113.10:5000 " + tuple));
  EXPECT_EQ(h.log.lines->size(), 4u) << h.log.all();  // the four lines above, nothing else
}

// Closing the service closes every relayed socket.
TEST(Allocate, CloseReleasesRelayedSockets) {
  Harness h;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    auto a = h.client()->allocate();
    ASSERT_TRUE(a);
    ports.push_back(a->address(Attr::XorRelayedAddress).port());
  }
  ASSERT_TRUE(h.server->close());
  EXPECT_TRUE(runUntil(h.io, [&] { return h.table().size() == 0; }));
  for (std::uint16_t p : ports) {
    EXPECT_TRUE(portFree(p)) << p;
  }
}

}  // namespace
}  // namespace turn::testing
