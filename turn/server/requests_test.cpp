// Request handling without sockets on the client side: Requests::handle() takes a decoded
// request and says what goes back (the answer it built) and what is logged (the Refusal).

#include "turn/server/requests.hpp"

#include <gtest/gtest.h>

#include "turn/server/authenticate.hpp"
#include "turn/server/test_support.hpp"

namespace turn::testing {
namespace {

const udp::endpoint kClient(asio::ip::make_address("192.0.2.1"), 40000);
const udp::endpoint kServer(asio::ip::make_address("127.0.0.1"), 3478);
const udp::endpoint kPeer(asio::ip::make_address("203.0.113.10"), 5000);

struct RequestsTest : ::testing::Test {
  asio::io_context io;
  LogCapture log;
  std::shared_ptr<Context> ctx = testContext(io, log);
  PublicIpRelayPolicy policy{"203.0.113.7"};
  RecordingSink sink;
  AllocationTable table{*ctx, policy, sink, kServer};
  Requests requests{*ctx, table, permitPeer};
  Bytes wire;
  Bytes answer;

  /// A request signed as kUser with a valid nonce; `attrs` go first.
  Message request(Method m, const std::function<void(MessageBuilder&)>& attrs,
                  const TransactionId& id = newId(), bool sign = true) {
    MessageBuilder b(wire, m, Class::Request, id);
    if (attrs) {
      attrs(b);
    }
    if (sign) {
      b.addText(Attr::Username, kUser).addText(Attr::Realm, kRealm);
      b.addText(Attr::Nonce, *makeNonce(ctx->nonceKey, ctx->nowMillis(), kClient.address()));
      EXPECT_TRUE(b.addIntegrity(keyOf(kUser, kRealm, kPass)));
    }
    auto decoded = decode(wire);
    EXPECT_TRUE(decoded) << decoded.error();
    return decoded.value_or(Message{});
  }

  std::expected<void, Refusal> handle(const Message& m) {
    return requests.handle(m, kClient, answer);
  }

  /// A request signed as kUser with `tail` appended after its MESSAGE-INTEGRITY, where the MAC
  /// does not reach: what anyone on the path could do to a client's request.
  Message tampered(Method m, const std::function<void(MessageBuilder&)>& attrs,
                   const std::function<void(MessageBuilder&)>& tail) {
    (void)request(m, attrs);
    auto b = MessageBuilder::continuing(wire);
    tail(b);
    auto decoded = decode(wire);
    EXPECT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(decoded && verifyIntegrity(*decoded, keyOf(kUser, kRealm, kPass)));
    return decoded.value_or(Message{});
  }
};

const auto kUdp = [](MessageBuilder& b) { b.addRequestedTransport(17); };

// Each refusal says whether an answer was built and what is logged, and the answer matches.
TEST_F(RequestsTest, RefusalsSayWhatGoesBackAndWhatIsLogged) {
  struct Case {
    const char* what;
    Method method;
    std::function<void(MessageBuilder&)> attrs;
    bool sign;
    Refusal::Kind kind;
    int code;
    std::string cause;
    std::vector<std::uint16_t> answerTypes;  // empty: nothing built
  };
  const std::string noAllocation = "no allocation found 192.0.2.1:40000:127.0.0.1:3478";
  const std::vector<Case> cases = {
      {"unsigned Allocate", Method::Allocate, kUdp, false, Refusal::Kind::Challenge, 401, "",
       {0x0009, 0x0015, 0x0014}},
      {"Allocate without transport", Method::Allocate, {}, true, Refusal::Kind::Error, 400,
       "attribute not found", {0x0009}},
      {"Allocate with DONT-FRAGMENT", Method::Allocate,
       [](MessageBuilder& b) { b.addRequestedTransport(17).add(Attr::DontFragment, {}); }, true,
       Refusal::Kind::Error, 420, "no support for DONT-FRAGMENT", {0x0009, 0x000A}},
      {"Refresh without allocation", Method::Refresh, {}, true, Refusal::Kind::Unanswered, 0,
       noAllocation, {}},
      {"unsigned CreatePermission without allocation", Method::CreatePermission, {}, false,
       Refusal::Kind::Unanswered, 0, noAllocation, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Message m = request(k.method, k.attrs, newId(), k.sign);
    auto r = handle(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, k.kind);
    EXPECT_EQ(r.error().cause, k.cause);
    if (k.answerTypes.empty()) {
      EXPECT_TRUE(answer.empty());
      continue;
    }
    Answer a(answer);
    EXPECT_EQ(a.msg.method, k.method);
    EXPECT_EQ(a.msg.cls, Class::Error);
    EXPECT_EQ(a.msg.transactionId, m.transactionId);
    EXPECT_EQ(a.errorCode(), k.code);
    EXPECT_EQ(a.types(), k.answerTypes);
  }
  EXPECT_TRUE(sink.sent.empty());  // handling never sends
  EXPECT_TRUE(log.lines->empty()) << log.all();  // nor logs: the reader does
}

// The Allocate answer is kept as sent, without MESSAGE-INTEGRITY; a retransmission gets the
// same bytes, and a new transaction on the same 5-tuple a 437.
TEST_F(RequestsTest, AllocateAnswerIsKeptAsSent) {
  const TransactionId id = newId();
  ASSERT_TRUE(handle(request(Method::Allocate, kUdp, id)));
  const Bytes first = answer;
  auto alloc = table.find(kClient);
  ASSERT_TRUE(alloc);
  // The same bytes up to MESSAGE-INTEGRITY, but for the length field, which counts it.
  const Bytes& kept = alloc->allocateAnswer();
  ASSERT_EQ(kept.size() + 24, first.size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + 2, first.begin()));
  EXPECT_TRUE(std::equal(kept.begin() + 4, kept.end(), first.begin() + 4));
  EXPECT_TRUE(verifyIntegrity(Answer(first).msg, keyOf(kUser, kRealm, kPass)));

  ASSERT_TRUE(handle(request(Method::Allocate, kUdp, id)));
  EXPECT_EQ(answer, first);
  auto other = handle(request(Method::Allocate, kUdp));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, Refusal::Kind::Error);
  EXPECT_EQ(other.error().code, 437);
  EXPECT_EQ(table.size(), 1u);
}

// Binding needs no credentials; the answer carries the client's address and a FINGERPRINT.
TEST_F(RequestsTest, BindingAnswersUnauthenticated) {
  ASSERT_TRUE(handle(request(Method::Binding, {}, newId(), false)));
  Answer a(answer);
  EXPECT_EQ(a.msg.cls, Class::Success);
  EXPECT_EQ(a.address(Attr::XorMappedAddress), kClient);
  EXPECT_TRUE(verifyFingerprint(a.msg));
}

// A peer the rule refuses is logged at info level by the handler, and answered as before.
TEST_F(RequestsTest, RefusedPeerIsLoggedAtInfo) {
  ASSERT_TRUE(handle(request(Method::Allocate, kUdp)));
  const udp::endpoint loop(asio::ip::make_address("127.0.0.1"), 9);
  auto bound = handle(request(Method::ChannelBind, [&](MessageBuilder& b) {
    b.addChannelNumber(0x4000).addXorAddress(Attr::XorPeerAddress, loop);
  }));
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().code, 403);
  EXPECT_EQ(bound.error().cause, "permission request administratively prohibited");
  EXPECT_TRUE(log.contains("turn INFO: "));
  EXPECT_TRUE(log.contains("permission denied for client 192.0.2.1:40000 to peer 127.0.0.1"))
      << log.all();
  auto permitted = handle(request(Method::CreatePermission, [&](MessageBuilder& b) {
    b.addXorAddress(Attr::XorPeerAddress, kPeer);
  }));
  ASSERT_TRUE(permitted);
  EXPECT_EQ(Answer(answer).msg.cls, Class::Success);
  EXPECT_TRUE(table.find(kClient)->hasPermission(kPeer.address()));
}

// No method reads past MESSAGE-INTEGRITY: peers appended to a signed CreatePermission or
// ChannelBind get no permission, a LIFETIME 0 appended to a signed Refresh deletes nothing,
// attributes appended to a signed Allocate change nothing, and credentials or a missing
// attribute appended after the MAC count as missing.
TEST_F(RequestsTest, NothingAfterIntegrityIsRead) {
  const udp::endpoint evil(asio::ip::make_address("198.51.100.66"), 7000);
  const auto evilPeer = [&](MessageBuilder& b) { b.addXorAddress(Attr::XorPeerAddress, evil); };

  // Allocate: DONT-FRAGMENT (420), EVEN-PORT and LIFETIME appended are not seen.
  ASSERT_TRUE(handle(tampered(Method::Allocate, kUdp, [](MessageBuilder& b) {
    b.add(Attr::DontFragment, {}).add(Attr::EvenPort, Bytes{0x80}).addU32(Attr::Lifetime, 30);
  })));
  Answer allocated(answer);
  EXPECT_EQ(allocated.msg.cls, Class::Success);
  EXPECT_EQ(allocated.lifetime(), 600u);
  EXPECT_FALSE(allocated.msg.has(Attr::ReservationToken));
  auto alloc = table.find(kClient);
  ASSERT_TRUE(alloc);

  // Refresh: a LIFETIME 0 appended to a signed Refresh does not delete the allocation.
  ASSERT_TRUE(handle(
      tampered(Method::Refresh, {}, [](MessageBuilder& b) { b.addU32(Attr::Lifetime, 0); })));
  EXPECT_EQ(Answer(answer).lifetime(), 600u);
  EXPECT_EQ(table.find(kClient), alloc);

  // CreatePermission: the signed peer is permitted, the appended one is not; with no signed
  // peer the appended one alone gets the bare error-class answer.
  ASSERT_TRUE(handle(tampered(
      Method::CreatePermission,
      [](MessageBuilder& b) { b.addXorAddress(Attr::XorPeerAddress, kPeer); }, evilPeer)));
  EXPECT_EQ(Answer(answer).msg.cls, Class::Success);
  EXPECT_TRUE(alloc->hasPermission(kPeer.address()));
  EXPECT_FALSE(alloc->hasPermission(evil.address()));
  ASSERT_TRUE(handle(tampered(Method::CreatePermission, {}, evilPeer)));
  EXPECT_EQ(Answer(answer).msg.cls, Class::Error);
  EXPECT_FALSE(alloc->hasPermission(evil.address()));
  EXPECT_EQ(alloc->permissionCount(), 1u);

  // ChannelBind: an appended peer neither replaces the signed one nor stands in for a missing
  // one, and an appended CHANNEL-NUMBER is missing.
  ASSERT_TRUE(handle(tampered(
      Method::ChannelBind,
      [](MessageBuilder& b) {
        b.addChannelNumber(0x4000).addXorAddress(Attr::XorPeerAddress, kPeer);
      },
      evilPeer)));
  EXPECT_EQ(alloc->channelPeer(0x4000), kPeer);
  struct Missing {
    const char* what;
    std::function<void(MessageBuilder&)> attrs, tail;
  };
  const Missing missing[] = {
      {"peer after the MAC", [](MessageBuilder& b) { b.addChannelNumber(0x4001); }, evilPeer},
      {"number after the MAC", evilPeer, [](MessageBuilder& b) { b.addChannelNumber(0x4001); }},
  };
  for (const Missing& m : missing) {
    SCOPED_TRACE(m.what);
    auto bound = handle(tampered(Method::ChannelBind, m.attrs, m.tail));
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().code, 400);
    EXPECT_EQ(bound.error().cause, "attribute not found");
    EXPECT_FALSE(alloc->channelPeer(0x4001));
    EXPECT_FALSE(alloc->hasPermission(evil.address()));
  }

  // Credentials only after the MAC are missing: NONCE first, so 400 and no challenge.
  Bytes late;
  MessageBuilder b(late, Method::Refresh, Class::Request, newId());
  ASSERT_TRUE(b.addIntegrity(keyOf(kUser, kRealm, kPass)));
  b.addText(Attr::Username, kUser).addText(Attr::Realm, kRealm);
  b.addText(Attr::Nonce, *makeNonce(ctx->nonceKey, ctx->nowMillis(), kClient.address()));
  auto refused = handle(*decode(late));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 400);
  EXPECT_EQ(refused.error().cause, "attribute not found");
  EXPECT_EQ(table.find(kClient), alloc);
}

// Answers given before authentication succeeds (Binding, 401, 438 and the credential check's
// 400s) draw on the source's reply budget: past the burst they are dropped unbuilt and counted,
// the steady rate refills it up to the burst, an IPv6 /64 shares one budget, loopback and other
// sources are untouched, and authenticated requests never draw on it nor wait for it.
TEST_F(RequestsTest, ReplyBudget) {
  auto clock = std::make_shared<ManualClock>();
  ctx->deadlineClock = clock;
  ctx->limits.repliesPerSecond = 2;
  ctx->limits.replyBurst = 3;
  Requests budgeted{*ctx, table, permitPeer};
  // What `from` gets for `m`: its error code, 0 for a success, -1 when dropped.
  const auto outcome = [&](const Message& m, const udp::endpoint& from) {
    auto r = budgeted.handle(m, from, answer);
    if (r) {
      return 0;
    }
    if (r.error().kind == Refusal::Kind::Unanswered) {
      EXPECT_TRUE(r.error().quiet);
      EXPECT_TRUE(r.error().cause.empty());
      EXPECT_TRUE(answer.empty());
      return -1;
    }
    return r.error().code;
  };
  const auto binding = [&] { return request(Method::Binding, {}, newId(), false); };
  const auto unsignedAllocate = [&] { return request(Method::Allocate, kUdp, newId(), false); };
  const auto noNonce = [&] {
    MessageBuilder b(wire, Method::Allocate, Class::Request, newId());
    b.addRequestedTransport(17);
    EXPECT_TRUE(b.addIntegrity(keyOf(kUser, kRealm, kPass)));
    return decode(wire).value_or(Message{});
  };
  const auto staleNonce = [&] {
    MessageBuilder b(wire, Method::Refresh, Class::Request, newId());
    b.addText(Attr::Nonce, std::string(80, '0'));
    EXPECT_TRUE(b.addIntegrity(keyOf(kUser, kRealm, kPass)));
    return decode(wire).value_or(Message{});
  };

  EXPECT_EQ(outcome(binding(), kClient), 0);
  EXPECT_EQ(outcome(unsignedAllocate(), kClient), 401);
  EXPECT_EQ(outcome(noNonce(), kClient), 400);
  EXPECT_EQ(outcome(staleNonce(), kClient), -1);
  EXPECT_EQ(outcome(binding(), kClient), -1);
  EXPECT_EQ(outcome(unsignedAllocate(), kClient), -1);
  EXPECT_EQ(table.refusals().budgetDrops(), 3u);
  EXPECT_TRUE(log.lines->empty()) << log.all();

  // Signed requests of the same source go through, and so do their answers after
  // authentication (437 here), without drawing on the budget.
  EXPECT_EQ(outcome(request(Method::Allocate, kUdp), kClient), 0);
  EXPECT_EQ(outcome(request(Method::Allocate, kUdp), kClient), 437);
  EXPECT_EQ(outcome(request(Method::Refresh, {}), kClient), 0);
  EXPECT_EQ(table.refusals().budgetDrops(), 3u);

  // Another source, another port of the same source, loopback.
  const udp::endpoint other(asio::ip::make_address("192.0.2.99"), 40000);
  const udp::endpoint samePort(kClient.address(), 40001);
  const udp::endpoint loop(asio::ip::make_address("127.0.0.1"), 40000);
  EXPECT_EQ(outcome(binding(), other), 0);
  EXPECT_EQ(outcome(binding(), samePort), -1);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(outcome(unsignedAllocate(), loop), 401);
  }

  // One /64 shares a budget; the next /64 has its own.
  const auto v6 = [](const char* ip) { return udp::endpoint(asio::ip::make_address(ip), 5000); };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outcome(binding(), v6("2001:db8:1:2::1")), 0);
  }
  EXPECT_EQ(outcome(binding(), v6("2001:db8:1:2:ffff:ffff:ffff:ffff")), -1);
  EXPECT_EQ(outcome(binding(), v6("2001:db8:1:3::1")), 0);

  // Half a second gives one answer at 2 a second; ten seconds give the burst, no more.
  clock->advance(std::chrono::milliseconds(499));
  EXPECT_EQ(outcome(binding(), kClient), -1);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(outcome(binding(), kClient), 0);
  EXPECT_EQ(outcome(binding(), kClient), -1);
  clock->advance(std::chrono::seconds(10));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outcome(unsignedAllocate(), kClient), 401);
  }
  EXPECT_EQ(outcome(unsignedAllocate(), kClient), -1);
  EXPECT_EQ(table.refusals().budgetDrops(), 8u);
}

// Accepts every "v1|9999999999|<name>" under kPass, so tests can act as several usernames.
AuthHook anyUserHook() {
  return [](std::string_view user, std::string_view realm, const udp::endpoint&,
            AuthScope) -> std::optional<AuthKey> {
    if (!user.starts_with("v1|9999999999|")) {
      return std::nullopt;
    }
    auto key = longTermKey(user, realm, kPass);
    return key ? std::optional<AuthKey>(std::move(*key)) : std::nullopt;
  };
}

struct LimitsTest : RequestsTest {
  LimitsTest() { ctx->authHook = anyUserHook(); }

  /// A request of `m` signed as `user`, with a nonce for `client`.
  Message as(std::string_view user, Method m, const std::function<void(MessageBuilder&)>& attrs,
             const asio::ip::address& client = kClient.address()) {
    MessageBuilder b(wire, m, Class::Request, newId());
    if (attrs) {
      attrs(b);
    }
    b.addText(Attr::Username, user).addText(Attr::Realm, kRealm);
    b.addText(Attr::Nonce, *makeNonce(ctx->nonceKey, ctx->nowMillis(), client));
    EXPECT_TRUE(b.addIntegrity(keyOf(user, kRealm, kPass)));
    return decode(wire).value_or(Message{});
  }
  static std::function<void(MessageBuilder&)> peersAttr(int from, int count) {
    return [=](MessageBuilder& b) {
      for (int i = from; i < from + count; ++i) {
        b.addXorAddress(Attr::XorPeerAddress,
                        udp::endpoint(asio::ip::address_v4(0xCB007100u + i), 5000));  // 203.0.113.x
      }
    };
  }
  static std::function<void(MessageBuilder&)> bindAttr(std::uint16_t number, int peer) {
    return [=](MessageBuilder& b) {
      b.addChannelNumber(number).addXorAddress(
          Attr::XorPeerAddress, udp::endpoint(asio::ip::address_v4(0xCB007100u + peer), 5000));
    };
  }
  /// The error code of the answer last built, or 0 for a success.
  int code() const { return Answer(answer).errorCode().value_or(0); }
};

// Past the permission limit a CreatePermission gets 508 and installs none of its peers, while
// refreshing the peers already permitted still succeeds; a ChannelBind to a new peer gets 508
// too. The first refusal is logged, the next ones within the minute only counted.
TEST_F(LimitsTest, PermissionsPerAllocation) {
  ctx->limits.permissionsPerAllocation = 4;
  ASSERT_TRUE(handle(request(Method::Allocate, kUdp)));
  auto alloc = table.find(kClient);
  ASSERT_TRUE(handle(request(Method::CreatePermission, peersAttr(1, 3))));
  EXPECT_EQ(alloc->permissionCount(), 3u);
  // Two new peers (one of them twice) and one known: one too many.
  auto over = handle(request(Method::CreatePermission, [](MessageBuilder& b) {
    peersAttr(3, 3)(b);
    peersAttr(4, 1)(b);
  }));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, 508);
  EXPECT_EQ(code(), 508);
  EXPECT_EQ(over.error().cause, "permission limit of 4 reached on allocation 203.0.113.7:" +
                                    std::to_string(alloc->relayedAddress().port()));
  EXPECT_FALSE(over.error().quiet);
  EXPECT_EQ(alloc->permissionCount(), 3u);
  EXPECT_FALSE(alloc->hasPermission(asio::ip::make_address("203.0.113.4")));
  // A duplicate in one request counts once: exactly up to the limit.
  ASSERT_TRUE(handle(request(Method::CreatePermission, [](MessageBuilder& b) {
    peersAttr(1, 4)(b);
    peersAttr(4, 1)(b);
  })));
  EXPECT_EQ(alloc->permissionCount(), 4u);
  auto again = handle(request(Method::CreatePermission, peersAttr(9, 1)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, 508);
  EXPECT_TRUE(again.error().quiet);
  auto bind = handle(request(Method::ChannelBind, bindAttr(0x4000, 10)));
  ASSERT_FALSE(bind);
  EXPECT_EQ(bind.error().code, 508);
  EXPECT_EQ(alloc->channelCount(), 0u);
  ASSERT_TRUE(handle(request(Method::ChannelBind, bindAttr(0x4000, 2))));  // permitted peer
  EXPECT_EQ(table.refusals().total(Refused::Permissions), 3u);
}

// Past the channel limit a ChannelBind of a new number gets 508; a re-bind still succeeds.
TEST_F(LimitsTest, ChannelsPerAllocation) {
  ctx->limits.channelsPerAllocation = 2;
  ASSERT_TRUE(handle(request(Method::Allocate, kUdp)));
  auto alloc = table.find(kClient);
  ASSERT_TRUE(handle(request(Method::ChannelBind, bindAttr(0x4000, 1))));
  ASSERT_TRUE(handle(request(Method::ChannelBind, bindAttr(0x4001, 2))));
  auto over = handle(request(Method::ChannelBind, bindAttr(0x4002, 3)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, 508);
  EXPECT_EQ(code(), 508);
  EXPECT_EQ(alloc->channelCount(), 2u);
  EXPECT_FALSE(alloc->hasPermission(asio::ip::make_address("203.0.113.3")));
  ASSERT_TRUE(handle(request(Method::ChannelBind, bindAttr(0x4001, 2))));
  EXPECT_EQ(table.refusals().total(Refused::Channels), 1u);
}

// One username holds at most its quota of allocations (486), others are not held back, and a
// freed allocation makes room again; 0 means no limit.
TEST_F(LimitsTest, AllocationsPerUsername) {
  ctx->limits.allocationsPerUser = 2;
  const auto from = [](int i) {
    return udp::endpoint(asio::ip::make_address("192.0.2.1"), 40000 + i);
  };
  const std::string alice = "v1|9999999999|alice", bob = "v1|9999999999|bob";
  ASSERT_TRUE(requests.handle(as(alice, Method::Allocate, kUdp), from(1), answer));
  ASSERT_TRUE(requests.handle(as(alice, Method::Allocate, kUdp), from(2), answer));
  auto over = requests.handle(as(alice, Method::Allocate, kUdp), from(3), answer);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, 486);
  EXPECT_EQ(code(), 486);
  EXPECT_EQ(over.error().cause, "allocation quota of 2 reached for " + alice);
  EXPECT_EQ(table.allocationsOf(alice), 2u);
  ASSERT_TRUE(requests.handle(as(bob, Method::Allocate, kUdp), from(4), answer));
  table.remove(from(1));
  EXPECT_EQ(table.allocationsOf(alice), 1u);
  ASSERT_TRUE(requests.handle(as(alice, Method::Allocate, kUdp), from(3), answer));
  ctx->limits.allocationsPerUser = 0;
  ASSERT_TRUE(requests.handle(as(alice, Method::Allocate, kUdp), from(5), answer));
  EXPECT_EQ(table.allocationsOf(alice), 3u);
  EXPECT_EQ(table.refusals().total(Refused::UserAllocations), 1u);
}

// The ceiling on allocations in all gets 508 for anyone, and existing allocations go on.
TEST_F(LimitsTest, AllocationCeiling) {
  ctx->limits.allocations = 1;
  ASSERT_TRUE(handle(request(Method::Allocate, kUdp)));
  const udp::endpoint other(asio::ip::make_address("192.0.2.2"), 40000);
  auto over = requests.handle(as("v1|9999999999|bob", Method::Allocate, kUdp, other.address()),
                              other, answer);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, 508);
  EXPECT_EQ(over.error().cause, "allocation ceiling of 1 reached");
  EXPECT_EQ(table.size(), 1u);
  ASSERT_TRUE(handle(request(Method::Refresh, {})));
  EXPECT_EQ(table.refusals().total(Refused::Allocations), 1u);
}

// An allocation answers only to the username it was made under: another valid username gets
// 441 for Refresh (also with LIFETIME 0), CreatePermission and ChannelBind, and changes nothing.
TEST_F(LimitsTest, OtherUsernameGetsWrongCredentials) {
  ASSERT_TRUE(handle(request(Method::Allocate, kUdp)));
  auto alloc = table.find(kClient);
  const std::string mallory = "v1|9999999999|mallory";
  const std::pair<Method, std::function<void(MessageBuilder&)>> cases[] = {
      {Method::Refresh, {}},
      {Method::Refresh, [](MessageBuilder& b) { b.addU32(Attr::Lifetime, 0); }},
      {Method::CreatePermission, peersAttr(1, 1)},
      {Method::ChannelBind, bindAttr(0x4000, 1)},
  };
  for (const auto& [method, attrs] : cases) {
    SCOPED_TRACE(methodName(method));
    auto r = handle(as(mallory, method, attrs));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 441);
    EXPECT_EQ(r.error().cause, "allocation belongs to another username");
    EXPECT_EQ(code(), 441);
  }
  EXPECT_EQ(table.find(kClient), alloc);
  EXPECT_EQ(alloc->permissionCount(), 0u);
  EXPECT_EQ(alloc->channelCount(), 0u);
  ASSERT_TRUE(handle(request(Method::CreatePermission, peersAttr(1, 1))));
}

// The hook hears what each request would act on: an Allocate always a new allocation (its
// retransmission too), a Refresh, CreatePermission or ChannelBind the 5-tuple's allocation
// while it exists, and a Refresh from a 5-tuple without one a new allocation. A hook that
// refuses new allocations then stops Allocate only, and the refusal is the usual 400.
TEST_F(RequestsTest, HookHearsWhatTheRequestActsOn) {
  auto scopes = std::make_shared<std::vector<AuthScope>>();
  ctx->authHook = [scopes, inner = testHook()](std::string_view user, std::string_view realm,
                                              const udp::endpoint& client, AuthScope scope) {
    scopes->push_back(scope);
    return scope == AuthScope::NewAllocation ? std::nullopt : inner(user, realm, client, scope);
  };
  const auto lifetime = [](std::uint32_t seconds) {
    return [seconds](MessageBuilder& b) { b.addU32(Attr::Lifetime, seconds); };
  };
  const auto permission = [](MessageBuilder& b) {
    b.addXorAddress(Attr::XorPeerAddress, kPeer);
  };
  const auto channel = [](MessageBuilder& b) {
    b.addChannelNumber(0x4000).addXorAddress(Attr::XorPeerAddress, kPeer);
  };
  using S = AuthScope;
  struct Step {
    const char* what;
    Method method;
    std::function<void(MessageBuilder&)> attrs;
    AuthScope heard;
    bool served;
  };

  // Without an allocation, everything is a new one and refused (the Refresh with 400; the
  // requests that need an allocation are dropped before they reach the hook).
  const Step before[] = {
      {"Allocate", Method::Allocate, kUdp, S::NewAllocation, false},
      {"Refresh", Method::Refresh, lifetime(600), S::NewAllocation, false},
      {"Refresh 0", Method::Refresh, lifetime(0), S::NewAllocation, false},
  };
  for (const Step& step : before) {
    SCOPED_TRACE(step.what);
    scopes->clear();
    auto r = handle(request(step.method, step.attrs));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 400);
    EXPECT_EQ(*scopes, std::vector<AuthScope>{step.heard});
  }

  // With an allocation (made while the hook took everything), the requests on it are served;
  // an Allocate, even one repeating the first transaction, is still refused.
  ctx->authHook = [scopes, inner = testHook()](std::string_view user, std::string_view realm,
                                              const udp::endpoint& client, AuthScope scope) {
    scopes->push_back(scope);
    return inner(user, realm, client, scope);
  };
  const TransactionId first = newId();
  ASSERT_TRUE(handle(request(Method::Allocate, kUdp, first)));
  ctx->authHook = [scopes, inner = testHook()](std::string_view user, std::string_view realm,
                                              const udp::endpoint& client, AuthScope scope) {
    scopes->push_back(scope);
    return scope == AuthScope::NewAllocation ? std::nullopt : inner(user, realm, client, scope);
  };
  scopes->clear();
  auto repeated = handle(request(Method::Allocate, kUdp, first));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().code, 400);
  EXPECT_EQ(*scopes, std::vector<AuthScope>{S::NewAllocation});
  const Step on[] = {
      {"Refresh", Method::Refresh, lifetime(600), S::ExistingAllocation, true},
      {"CreatePermission", Method::CreatePermission, permission, S::ExistingAllocation, true},
      {"ChannelBind", Method::ChannelBind, channel, S::ExistingAllocation, true},
      {"another Allocate", Method::Allocate, kUdp, S::NewAllocation, false},
      {"Refresh 0", Method::Refresh, lifetime(0), S::ExistingAllocation, true},
  };
  for (const Step& step : on) {
    SCOPED_TRACE(step.what);
    scopes->clear();
    auto r = handle(request(step.method, step.attrs));
    EXPECT_EQ(r.has_value(), step.served) << (r ? "" : r.error().cause);
    if (!step.served && !r) {
      EXPECT_EQ(r.error().code, 400);
    }
    EXPECT_EQ(*scopes, std::vector<AuthScope>{step.heard});
  }
  EXPECT_EQ(table.find(kClient), nullptr);  // the Refresh 0 ended it
}

// The credential check in its order: each missing or wrong piece gives its own refusal.
TEST(Authenticate, RefusesInOrder) {
  asio::io_context io;
  LogCapture log;
  auto ctx = testContext(io, log);
  const std::string nonce = *makeNonce(ctx->nonceKey, ctx->nowMillis(), kClient.address());
  const std::string stale =
      *makeNonce(ctx->nonceKey, ctx->nowMillis() - kNonceLifetimeMs - 1, kClient.address());
  struct Case {
    const char* what;
    std::optional<std::string> nonce, realm, user;
    std::string pass;
    bool integrity;
    std::optional<Refusal::Kind> kind;  // none: accepted
    int code;
    std::string cause;
  };
  const std::string user(kUser);
  const std::string realm(kRealm);
  const std::string pass(kPass);
  const Case cases[] = {
      {"accepted", nonce, realm, user, pass, true, std::nullopt, 0, ""},
      {"no integrity", nonce, realm, user, pass, false, Refusal::Kind::Challenge, 401, ""},
      {"no nonce", std::nullopt, realm, user, pass, true, Refusal::Kind::Error, 400,
       "attribute not found"},
      {"stale nonce", stale, std::nullopt, user, pass, true, Refusal::Kind::Challenge, 438, ""},
      {"no realm", nonce, std::nullopt, user, pass, true, Refusal::Kind::Error, 400,
       "attribute not found"},
      {"no user", nonce, realm, std::nullopt, pass, true, Refusal::Kind::Error, 400,
       "attribute not found"},
      {"unknown user", nonce, realm, "mallory", pass, true, Refusal::Kind::Error, 400,
       "no such user exists mallory"},
      {"wrong password", nonce, realm, user, "guess", true, Refusal::Kind::Error, 400,
       std::string(kIntegrityFailed)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes wire;
    MessageBuilder b(wire, Method::Refresh, Class::Request, newId());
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
      ASSERT_TRUE(b.addIntegrity(keyOf(k.user.value_or(""), k.realm.value_or(""), k.pass)));
    }
    auto m = decode(wire);
    ASSERT_TRUE(m);
    auto key = authenticate(*ctx, *m, kClient, AuthScope::NewAllocation);
    if (!k.kind) {
      ASSERT_TRUE(key);
      EXPECT_EQ(*key, keyOf(kUser, kRealm, kPass));
      continue;
    }
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind, *k.kind);
    EXPECT_EQ(key.error().code, k.code);
    EXPECT_EQ(key.error().cause, k.cause);
  }
}

}  // namespace
}  // namespace turn::testing
