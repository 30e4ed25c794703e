// Request handling over real UDP on loopback: classification, decoding, dispatch, the 401/438
// challenges, authentication in its order, Binding, and the reader's own rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "turn/server/test_support.hpp"

namespace turn::testing {
namespace {

Bytes bindingRequest(const TransactionId& id) {
  Bytes b;
  MessageBuilder(b, Method::Binding, Class::Request, id);
  return b;
}

// A Binding request is answered with the sender's address and a FINGERPRINT that verifies,
// also when it carries a MESSAGE-INTEGRITY that is wrong.
TEST(Binding, AnswersWithMappedAddressAndFingerprint) {
  Harness h;
  auto c = h.client();
  for (bool withBadIntegrity : {false, true}) {
    const TransactionId id = newId();
    Bytes req;
    MessageBuilder b(req, Method::Binding, Class::Request, id);
    if (withBadIntegrity) {
      b.addIntegrity(textBytes("not the key"));
    }
    auto a = c->exchange(req);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->msg.method, Method::Binding);
    EXPECT_EQ(a->msg.cls, Class::Success);
    EXPECT_EQ(a->msg.transactionId, id);
    EXPECT_EQ(a->types(), (std::vector<std::uint16_t>{0x0020, 0x8028}));
    EXPECT_EQ(a->address(Attr::XorMappedAddress), c->local());
    EXPECT_TRUE(verifyFingerprint(a->msg));
  }
}

// On a dual-stack socket an IPv4 client is seen as IPv4 (IPv4 family, plain address in the
// log), and an IPv6 client as IPv6.
TEST(Binding, DualStackClientsKeepTheirFamily) {
  Harness h({.listen = {asio::ip::make_address("::"), 0}});
  auto v4 = h.client(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto a = v4->exchange(bindingRequest(newId()));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->msg.find(Attr::XorMappedAddress)->value.size(), 8u);  // IPv4 family
  EXPECT_EQ(a->address(Attr::XorMappedAddress), v4->local());

  auto v6 = h.client(udp::endpoint(asio::ip::make_address("::1"), 0));
  auto b = v6->exchange(bindingRequest(newId()));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->msg.find(Attr::XorMappedAddress)->value.size(), 20u);
  EXPECT_EQ(b->address(Attr::XorMappedAddress), v6->local());

  // Log lines name the IPv4 client as ip:port.
  Bytes ind;
  MessageBuilder(ind, Method::Binding, Class::Indication, newId());
  ASSERT_TRUE(v4->unanswered(ind));
  EXPECT_TRUE(h.log.contains("Binding-indication from 127.0.0.1:" +
                             std::to_string(v4->local().port()) + ":"));
}

// The first Allocate is challenged with exactly ERROR-CODE 401, NONCE and REALM.
TEST(Authentication, ChallengeHasExactAttributes) {
  Harness h;
  auto c = h.client();
  const TransactionId id = newId();
  Bytes req;
  MessageBuilder(req, Method::Allocate, Class::Request, id).addRequestedTransport(17);
  auto a = c->exchange(req);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->msg.method, Method::Allocate);
  EXPECT_EQ(a->msg.cls, Class::Error);
  EXPECT_EQ(a->msg.transactionId, id);
  EXPECT_EQ(a->types(), (std::vector<std::uint16_t>{0x0009, 0x0015, 0x0014}));
  EXPECT_EQ(a->msg.find(Attr::ErrorCode)->value.size(), 4u);
  EXPECT_EQ(a->errorCode(), 401);
  const std::string nonce(*a->msg.text(Attr::Nonce));
  EXPECT_EQ(nonce.size(), 80u);
  EXPECT_TRUE(std::all_of(nonce.begin(), nonce.end(), [](char ch) {
    return std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'a' && ch <= 'f');
  }));
  EXPECT_EQ(a->msg.text(Attr::Realm), "vorn.relay");
  EXPECT_FALSE(h.log.contains("ERROR"));  // challenges log nothing
}

// The seven steps run in order; each refusal has its code, its attributes and its cause.
TEST(Authentication, StepsInOrder) {
  auto now = std::make_shared<std::int64_t>(1'700'000'000'000);
  auto drain = std::make_shared<bool>(false);
  Harness h({.level = Level::Error,
             .drain = drain,
             .adjust = [now](Config& c) { c.clock = [now] { return *now; }; }});
  auto c = h.client();
  const std::string nonce = c->nonce();
  ASSERT_EQ(nonce.size(), 80u);
  std::string upper = nonce;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char ch) { return static_cast<char>(std::toupper(ch)); });
  const std::string port = std::to_string(c->local().port());

  struct Case {
    const char* what;
    std::optional<std::string> nonce;  // NONCE value, or none
    std::optional<std::string> realm;
    std::optional<std::string> user;
    std::string pass = std::string(kPass);
    bool integrity = true;
    std::int64_t advanceMs = 0;
    bool draining = false;
    int code;           // 0: success
    std::string cause;  // expected in the log line, empty for none
  };
  const std::string user(kUser);
  const std::string realm(kRealm);
  const Case cases[] = {
      {"no MESSAGE-INTEGRITY", nonce, realm, user, std::string(kPass), false, 0, false, 401, ""},
      {"no NONCE", std::nullopt, realm, user, std::string(kPass), true, 0, false, 400,
       "attribute not found"},
      {"expired NONCE and no USERNAME", nonce, realm, std::nullopt, std::string(kPass), true,
       kNonceLifetimeMs + 1, false, 438, ""},
      {"NONCE of 78 characters", nonce.substr(0, 78), realm, user, std::string(kPass), true, 0,
       false, 438, ""},
      {"no REALM", nonce, std::nullopt, user, std::string(kPass), true, 0, false, 400,
       "attribute not found"},
      {"no USERNAME", nonce, realm, std::nullopt, std::string(kPass), true, 0, false, 400,
       "attribute not found"},
      {"realm in other case", nonce, "VORN.relay", user, std::string(kPass), true, 0, false, 400,
       "no such user exists " + user},
      {"malformed username", nonce, realm, "v2|1|x", std::string(kPass), true, 0, false, 400,
       "no such user exists v2|1|x"},
      {"draining", nonce, realm, user, std::string(kPass), true, 0, true, 400,
       "no such user exists " + user},
      {"wrong password", nonce, realm, user, "wrong", true, 0, false, 400,
       "integrity check failed"},
      {"upper-case nonce", upper, realm, user, std::string(kPass), true, 0, false, 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    *now += k.advanceMs;
    *drain = k.draining;
    h.log.lines->clear();
    Bytes req;
    const TransactionId id = newId();
    MessageBuilder b(req, Method::Refresh, Class::Request, id);
    b.addU32(Attr::Lifetime, 0);  // a Refresh 0 succeeds without an allocation
    if (k.user) {
      b.addText(Attr::Username, *k.user);
    }
    if (k.realm) {
      b.addText(Attr::Realm, *k.realm);
    }
    if (k.nonce) {
      b.addText(Attr::Nonce, *k.nonce);
    }
    if (k.integrity) {
      b.addIntegrity(keyOf(k.user.value_or(""), k.realm.value_or(""), k.pass));
    }
    auto a = c->exchange(req);
    *now -= k.advanceMs;
    *drain = false;
    ASSERT_TRUE(a);
    EXPECT_EQ(a->msg.transactionId, id);
    if (k.code == 0) {
      EXPECT_EQ(a->msg.cls, Class::Success);
      EXPECT_TRUE(verifyIntegrity(a->msg, keyOf(user, realm, kPass)));
      EXPECT_TRUE(h.log.lines->empty()) << h.log.all();
      continue;
    }
    EXPECT_EQ(a->msg.cls, Class::Error);
    EXPECT_EQ(a->errorCode(), k.code);
    EXPECT_FALSE(a->msg.has(Attr::MessageIntegrity));
    EXPECT_FALSE(a->msg.has(Attr::Fingerprint));
    if (k.code == 401 || k.code == 438) {
      EXPECT_EQ(a->types(), (std::vector<std::uint16_t>{0x0009, 0x0015, 0x0014}));
      EXPECT_TRUE(h.log.lines->empty()) << h.log.all();
    } else {
      EXPECT_EQ(a->types(), (std::vector<std::uint16_t>{0x0009}));  // no NONCE, no REALM
      ASSERT_EQ(h.log.lines->size(), 1u) << h.log.all();
      EXPECT_TRUE(h.log.contains("turn ERROR: ")) << h.log.all();
      EXPECT_TRUE(h.log.contains("Failed to handle datagram: failed to handle Refresh-request "
                                 "from 127.0.0.1:" + port + ": " + k.cause))
          << h.log.all();
    }
  }
}

// A nonce from before a restart (another key) is answered with 438 and a fresh nonce, and a
// correct request followed by a wrong FINGERPRINT is accepted.
TEST(Authentication, RestartNonceAndIgnoredFingerprint) {
  Harness old;
  const std::string stale = old.client()->nonce();
  Harness h;
  auto c = h.client();
  Bytes req;
  MessageBuilder(req, Method::Refresh, Class::Request, newId())
      .addU32(Attr::Lifetime, 0)
      .addText(Attr::Username, kUser)
      .addText(Attr::Realm, kRealm)
      .addText(Attr::Nonce, stale)
      .addIntegrity(keyOf(kUser, kRealm, kPass));
  auto a = c->exchange(req);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->errorCode(), 438);
  EXPECT_NE(a->msg.text(Attr::Nonce), stale);

  Bytes good = c->signedRequest(Method::Refresh, Class::Request, newId(),
                                [](MessageBuilder& b) { b.addU32(Attr::Lifetime, 0); });
  // Append a FINGERPRINT whose value is wrong, keeping the length field right.
  good.insert(good.end(), {0x80, 0x28, 0x00, 0x04, 0xde, 0xad, 0xbe, 0xef});
  good[3] = static_cast<std::uint8_t>(good[3] + 8);
  auto ok = c->exchange(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->msg.cls, Class::Success);
}

// A nonce serves only the address it was given to: one fetched at 127.0.0.1 and used from
// 127.0.0.2 (a request spoofed from a victim with the attacker's own nonce) gets 438 with a
// fresh nonce for 127.0.0.2 and makes no allocation; that nonce then works there, and nowhere
// else. Each address keeps working with its own.
TEST(Authentication, NonceBoundToTheClientAddress) {
  Harness h({.level = Level::Error});
  auto attacker = h.client(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto victim = h.client(udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  const auto allocateWith = [](const std::string& nonce, const TransactionId& id) {
    Bytes req;
    MessageBuilder b(req, Method::Allocate, Class::Request, id);
    b.addRequestedTransport(17)
        .addText(Attr::Username, kUser)
        .addText(Attr::Realm, kRealm)
        .addText(Attr::Nonce, nonce);
    EXPECT_TRUE(b.addIntegrity(keyOf(kUser, kRealm, kPass)));
    return req;
  };
  const std::string attackers = attacker->nonce();
  ASSERT_EQ(attackers.size(), 80u);

  const TransactionId id = newId();
  auto spoofed = victim->exchange(allocateWith(attackers, id));
  ASSERT_TRUE(spoofed);
  EXPECT_EQ(spoofed->msg.transactionId, id);
  EXPECT_EQ(spoofed->errorCode(), 438);
  EXPECT_EQ(spoofed->types(), (std::vector<std::uint16_t>{0x0009, 0x0015, 0x0014}));
  const std::string fresh(spoofed->msg.text(Attr::Nonce).value_or(""));
  EXPECT_EQ(fresh.size(), 80u);
  EXPECT_NE(fresh, attackers);
  EXPECT_FALSE(h.table().find(victim->local()));
  EXPECT_TRUE(h.log.lines->empty()) << h.log.all();  // a challenge, as for a stale nonce

  // The victim's own nonce works for the victim, and not back at the first address.
  auto own = victim->exchange(allocateWith(fresh, newId()));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->msg.cls, Class::Success);
  EXPECT_TRUE(h.table().find(victim->local()));
  auto back = attacker->exchange(allocateWith(fresh, newId()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->errorCode(), 438);
  EXPECT_FALSE(h.table().find(attacker->local()));
  auto mine = attacker->exchange(allocateWith(attackers, newId()));
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->msg.cls, Class::Success);
}

// A datagram of exactly the limit is dropped with the debug line; one byte less is handled.
TEST(Reader, DatagramLimit) {
  Harness h;
  auto c = h.client();
  for (std::size_t size : {std::size_t{1600}, std::size_t{1599}, std::size_t{4000}}) {
    h.log.lines->clear();
    const TransactionId id = newId();
    Bytes req = bindingRequest(id);
    req.resize(size, 0xab);  // bytes past the header's length are ignored
    c->send(req);
    if (size >= 1600) {
      ASSERT_TRUE(c->unanswered(Bytes{}));  // the empty datagram gets no answer either
      EXPECT_TRUE(h.log.contains("Read bytes exceeded MTU, packet is possibly truncated"));
    } else {
      auto a = c->receive();
      ASSERT_TRUE(a);
      EXPECT_EQ(decode(*a)->transactionId, id);
      EXPECT_FALSE(h.log.contains("exceeded MTU"));
    }
  }
}

// Malformed and unserved datagrams are dropped with their causes; Binding still works after.
TEST(Reader, MalformedSweepLeavesServiceUp) {
  Harness h({.level = Level::Error});
  auto c = h.client();
  const std::string from = "from 127.0.0.1:" + std::to_string(c->local().port());
  const std::string server = "127.0.0.1:" + std::to_string(h.address.port());
  const auto msg = [](Method m, Class k) {
    Bytes b;
    MessageBuilder(b, m, k, newId());
    return b;
  };
  struct Case {
    Bytes datagram;
    std::string cause;
  };
  Bytes badCookie = msg(Method::Binding, Class::Request);
  badCookie[7] ^= 1;
  Bytes longLength = msg(Method::Binding, Class::Request);
  longLength[3] = 8;
  Bytes cutAttr = msg(Method::Binding, Class::Request);
  cutAttr[3] = 8;
  cutAttr.insert(cutAttr.end(), {0x00, 0x06, 0x00, 0x09, 'a', 'b', 'c', 'd'});
  const std::vector<Case> cases = {
      {{1, 2, 3}, "failed to create stun message from packet: unexpected EOF: not enough bytes "
                  "to read header"},
      {badCookie, "failed to create stun message from packet: BadFormat for message/cookie: "
                  "2112a443 is invalid magic cookie (should be 2112a442)"},
      {longLength, "BadFormat for attribute/message: buffer length 20 is less than 28"},
      {cutAttr, "BadFormat for attribute/value: buffer length 4 is less than 12 (expected value "
                "size for USERNAME)"},
      {{0x80, 0x00, 0x00, 0x00}, "unexpected EOF: not enough bytes to read header"},
      {{0x40, 0x00, 0x00, 0x01}, "unexpected EOF"},  // length one past the end: not ChannelData
      {{0x40, 0x00, 0x00, 0x00},
       "unable to handle ChannelData " + from + ": no allocation found " +
           from.substr(5) + ":" + server},
      {msg(Method::Binding, Class::Indication),
       "unhandled STUN packet Binding-indication " + from + ": unexpected method: Binding"},
      {msg(Method::Data, Class::Indication),
       "unhandled STUN packet Data-indication " + from + ": unexpected method: Data"},
      {msg(Method::Send, Class::Request),
       "unhandled STUN packet Send-request " + from + ": unexpected method: Send"},
      {msg(static_cast<Method>(0xab), Class::Request),
       "unhandled STUN packet 0xab-request " + from + ": unexpected method: 0xab"},
      {msg(Method::Binding, Class::Success),
       "unhandled STUN packet Binding-success response " + from +
           ": unexpected class: success response"},
      {msg(Method::Allocate, Class::Error),
       "unhandled STUN packet Allocate-error response " + from +
           ": unexpected class: error response"},
      {msg(Method::Send, Class::Indication),
       "failed to handle Send-indication " + from + ": no allocation found"},
      {msg(Method::CreatePermission, Class::Request),
       "failed to handle CreatePermission-request " + from + ": no allocation found"},
  };
  for (const Case& k : cases) {
    h.log.lines->clear();
    EXPECT_TRUE(c->unanswered(k.datagram)) << k.cause;
    ASSERT_EQ(h.log.lines->size(), 1u) << k.cause << "\n" << h.log.all();
    EXPECT_TRUE(h.log.contains("turn ERROR: ")) << h.log.all();
    EXPECT_TRUE(h.log.contains("Failed to handle datagram: ")) << h.log.all();
    EXPECT_TRUE(h.log.contains(k.cause)) << h.log.all();
  }
  // Random junk of every length up to 64 bytes, and truncations of a valid request.
  Bytes valid = c->signedRequest(Method::Allocate, Class::Request, newId(),
                                 [](MessageBuilder& b) { b.addRequestedTransport(17); });
  for (std::size_t n = 0; n < valid.size(); ++n) {
    c->send(ByteView(valid.data(), n));
  }
  for (std::size_t n = 0; n < 64; ++n) {
    Bytes junk(n);
    ASSERT_TRUE(crypto::randomBytes(std::span(junk.data(), n)));
    c->send(junk);
  }
  EXPECT_TRUE(c->unanswered(Bytes{0x00}));
  EXPECT_EQ(h.table().size(), 0u);
}

// After close the reader ends with its debug line and nothing is answered.
TEST(Reader, CloseEndsReader) {
  Harness h;
  auto c = h.client();
  ASSERT_TRUE(c->exchange(bindingRequest(newId())));
  ASSERT_TRUE(h.server->close());
  EXPECT_TRUE(h.server->close());  // a second close does nothing
  h.io.run_for(50ms);
  EXPECT_TRUE(h.log.contains("Exit read loop on error: "));
  EXPECT_FALSE(c->exchange(bindingRequest(newId())).has_value());
}

// A read that fails for one datagram or one peer (an ICMP error, no buffer space, no memory)
// is logged and the reader reads on: answers still come and allocations stay.
TEST(Reader, ReadsOnAfterAFailedRead) {
  Harness h({.level = Level::Error});
  auto c = h.client();
  auto a = c->allocate();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->msg.cls, Class::Success);
  for (std::errc err : {std::errc::connection_refused, std::errc::no_buffer_space,
                        std::errc::not_enough_memory, std::errc::connection_reset}) {
    const std::error_code ec = std::make_error_code(err);
    h.log.lines->clear();
    fault::failNextReceive(ec);
    auto answer = c->exchange(bindingRequest(newId()));
    ASSERT_TRUE(answer) << ec.message();
    EXPECT_EQ(answer->msg.cls, Class::Success);
    EXPECT_TRUE(h.log.contains("turn ERROR: ")) << h.log.all();
    EXPECT_TRUE(h.log.contains("Read error on the TURN socket, reading on: " + ec.message()))
        << h.log.all();
  }
  EXPECT_EQ(h.table().size(), 1u);
}

// Only a socket closed behind the server's back ends its reader unasked: the allocations are
// released and the server's owner hears why. After close() it hears nothing.
TEST(Reader, EndTellsTheOwnerUnlessClosed) {
  auto ended = std::make_shared<std::vector<std::string>>();
  const auto recordEnd = [ended](Config& c) {
    c.onReaderEnd = [ended](std::string why) { ended->push_back(std::move(why)); };
  };
  {
    Harness h({.level = Level::Error, .adjust = recordEnd});
    auto c = h.client();
    ASSERT_TRUE(c->allocate());
    ASSERT_EQ(h.table().size(), 1u);
    fault::failNextReceive(asio::error::bad_descriptor);
    c->send(bindingRequest(newId()));
    for (int i = 0; i < 200 && ended->empty(); ++i) {
      h.io.run_for(10ms);
    }
    ASSERT_EQ(ended->size(), 1u);
    EXPECT_EQ(ended->front(), std::error_code(asio::error::bad_descriptor).message());
    EXPECT_EQ(h.table().size(), 0u);
    EXPECT_FALSE(c->exchange(bindingRequest(newId())).has_value());
  }
  ended->clear();
  {
    Harness h({.adjust = recordEnd});
    auto c = h.client();
    ASSERT_TRUE(c->exchange(bindingRequest(newId())));
    std::error_code ignored;
    h.socket.close(ignored);  // as if another owner closed it
    h.io.run_for(50ms);
    ASSERT_EQ(ended->size(), 1u);
    EXPECT_EQ(ended->front(), std::error_code(asio::error::operation_aborted).message());
  }
  ended->clear();
  {
    Harness h({.adjust = recordEnd});
    ASSERT_TRUE(h.server->close());
    h.io.run_for(50ms);
    EXPECT_TRUE(h.log.contains("Exit read loop on error: "));
    EXPECT_TRUE(ended->empty());
  }
}

// A flood of junk writes ten lines of its kind and one line saying how many more there were,
// while the first line of another kind still comes at once with its usual text.
TEST(Reader, JunkFloodIsRateLimited) {
  auto clock = std::make_shared<ManualClock>();
  Harness h({.level = Level::Error, .adjust = [clock](Config& c) {
               c.deadlineClock = clock;
               c.logRateLimit = {};  // the product's
             }});
  auto c = h.client();
  for (int i = 0; i < 100; ++i) {
    c->send(Bytes{1, 2, 3});
  }
  EXPECT_TRUE(c->unanswered(Bytes{0x40, 0x00, 0x00, 0x00}));
  const std::string bad =
      "Failed to handle datagram: failed to create stun message from packet: "
      "unexpected EOF: not enough bytes to read header";
  const auto count = [&](std::string_view text) {
    return std::count_if(h.log.lines->begin(), h.log.lines->end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count(bad), 10) << h.log.all();
  EXPECT_EQ(count("Failed to handle datagram: unable to handle ChannelData from "), 1);
  EXPECT_EQ(count("suppressed"), 0);
  clock->advance(1s);
  h.io.run_for(20ms);
  EXPECT_EQ(count("turn ERROR: "), 12) << h.log.all();
  EXPECT_EQ(count("suppressed 90 more \"Failed to handle datagram: failed to create stun "
                  "message from packet: %v\" lines in the last 1s"),
            1)
      << h.log.all();
}

// Building the server checks its config and the relay address policy.
TEST(ServerCreate, ValidatesConfig) {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Config none;
  EXPECT_FALSE(Server::create(io, std::move(none)));
  for (const char* bad : {"relay.example.com", "203.0.113.7:3478", "[::1]", "fe80::1%eth0",
                          " 203.0.113.7", "203.0.113.07", ""}) {
    Config c;
    c.sockets.push_back({&s, std::make_shared<PublicIpRelayPolicy>(bad), permitPeer});
    auto r = Server::create(io, std::move(c));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), kInvalidRelayAddress) << bad;
  }
  Config ok;
  ok.sockets.push_back({&s, std::make_shared<PublicIpRelayPolicy>("2001:db8::7"), permitPeer});
  ok.loggerFactory = LogCapture{}.factory(Level::Error);
  EXPECT_TRUE(Server::create(io, std::move(ok)));
}

}  // namespace
}  // namespace turn::testing
