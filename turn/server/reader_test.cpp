// The reader's handling of one datagram, fed directly: what is answered through the sink and
// the texts it returns for the "Failed to handle datagram: " line, including failed sends.

#include "turn/server/reader.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/ip/v6_only.hpp>

#include "turn/server/test_support.hpp"

namespace turn::testing {
namespace {

const udp::endpoint kClient(asio::ip::make_address("192.0.2.1"), 40000);
const udp::endpoint kServer(asio::ip::make_address("127.0.0.1"), 3478);

// Records answers, or fails every send with `error` when set.
class FailingSink final : public ClientSink {
 public:
  std::error_code send(ByteView datagram, const udp::endpoint&,
                       const asio::ip::address&) override {
    if (error) {
      return error;
    }
    sent.emplace_back(datagram.begin(), datagram.end());
    return {};
  }
  std::error_code error;
  std::vector<Bytes> sent;
};

struct ReaderTest : ::testing::Test {
  asio::io_context io;
  LogCapture log;
  std::shared_ptr<Context> ctx = testContext(io, log);
  std::shared_ptr<FailingSink> sink = std::make_shared<FailingSink>();
  std::shared_ptr<Reader> reader = std::make_shared<Reader>(
      ctx, std::make_shared<PublicIpRelayPolicy>("203.0.113.7"), permitPeer, sink, kServer);

  ~ReaderTest() override { reader->stop(); }

  Bytes unsignedRequest(Method m, Class c = Class::Request) {
    Bytes b;
    MessageBuilder(b, m, c, newId()).addRequestedTransport(17);
    return b;
  }
};

// What each kind of datagram returns for the log, and whether it was answered.
TEST_F(ReaderTest, DatagramOutcomes) {
  struct Case {
    const char* what;
    Bytes datagram;
    bool answered;
    std::string error;  // empty: success
  };
  Bytes connect = unsignedRequest(Method::Connect);
  Bytes dataInd = unsignedRequest(Method::Data, Class::Indication);
  Bytes success = unsignedRequest(Method::Binding, Class::Success);
  Bytes shortCd{0x40, 0x00, 0x00, 0x01, 0x07};
  const std::string from = "192.0.2.1:40000";
  const std::vector<Case> cases = {
      {"challenge", unsignedRequest(Method::Allocate), true, ""},
      {"binding", unsignedRequest(Method::Binding), true, ""},
      {"junk", Bytes{1, 2, 3}, false,
       "failed to create stun message from packet: unexpected EOF: not enough bytes to read "
       "header"},
      {"unknown method", connect, false,
       "unhandled STUN packet Connect-request from " + from + ": unexpected method: Connect"},
      {"other indication", dataInd, false,
       "unhandled STUN packet Data-indication from " + from + ": unexpected method: Data"},
      {"response", success, false,
       "unhandled STUN packet Binding-success response from " + from +
           ": unexpected class: success response"},
      {"ChannelData without allocation", shortCd, false,
       "unable to handle ChannelData from " + from + ": no allocation found " + from +
           ":127.0.0.1:3478"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    sink->sent.clear();
    auto r = reader->handleDatagram(k.datagram, kClient);
    EXPECT_EQ(sink->sent.size(), k.answered ? 1u : 0u);
    if (k.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), k.error);
    }
  }
}

// A failed send: a challenge or success reports the write error alone, an error answer wraps
// it around its cause, and a closed socket counts as sent.
TEST_F(ReaderTest, FailedSendsAreReported) {
  sink->error = std::make_error_code(std::errc::network_unreachable);
  const std::string why = sink->error.message();
  auto challenge = reader->handleDatagram(unsignedRequest(Method::Allocate), kClient);
  ASSERT_FALSE(challenge);
  EXPECT_EQ(challenge.error(), "failed to handle Allocate-request from 192.0.2.1:40000: " + why);

  Bytes noTransport;
  MessageBuilder b(noTransport, Method::Allocate, Class::Request, newId());
  b.addText(Attr::Username, kUser).addText(Attr::Realm, kRealm);
  b.addText(Attr::Nonce, *makeNonce(ctx->nonceKey, ctx->nowMillis(), kClient.address()));
  ASSERT_TRUE(b.addIntegrity(keyOf(kUser, kRealm, kPass)));
  auto error = reader->handleDatagram(noTransport, kClient);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "failed to handle Allocate-request from 192.0.2.1:40000: failed to "
                           "send error message " + why + " attribute not found");

  sink->error = asio::error::bad_descriptor;
  EXPECT_TRUE(reader->handleDatagram(unsignedRequest(Method::Allocate), kClient));
}

// A request past its source's reply budget is dropped in silence: nothing sent, nothing
// returned for the log (not even the cause of a refused username), only counted.
TEST_F(ReaderTest, PastTheReplyBudgetNothingIsSentOrLogged) {
  auto clock = std::make_shared<ManualClock>();
  ctx->deadlineClock = clock;
  ctx->limits.repliesPerSecond = 1;
  ctx->limits.replyBurst = 2;
  auto budgeted = std::make_shared<Reader>(
      ctx, std::make_shared<PublicIpRelayPolicy>("203.0.113.7"), permitPeer, sink, kServer);
  Bytes unknownUser;
  MessageBuilder b(unknownUser, Method::Allocate, Class::Request, newId());
  b.addRequestedTransport(17).addText(Attr::Username, "mallory").addText(Attr::Realm, kRealm);
  b.addText(Attr::Nonce, *makeNonce(ctx->nonceKey, ctx->nowMillis(), kClient.address()));
  ASSERT_TRUE(b.addIntegrity(keyOf("mallory", kRealm, kPass)));

  EXPECT_TRUE(budgeted->handleDatagram(unsignedRequest(Method::Allocate), kClient));
  auto refused = budgeted->handleDatagram(unknownUser, kClient);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "failed to handle Allocate-request from 192.0.2.1:40000: no such user exists mallory");
  EXPECT_EQ(sink->sent.size(), 2u);
  for (const Bytes& datagram :
       {unsignedRequest(Method::Allocate), unknownUser, unsignedRequest(Method::Binding)}) {
    EXPECT_TRUE(budgeted->handleDatagram(datagram, kClient));
  }
  EXPECT_EQ(sink->sent.size(), 2u);
  EXPECT_EQ(budgeted->table().refusals().budgetDrops(), 3u);
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(budgeted->handleDatagram(unsignedRequest(Method::Binding), kClient));
  EXPECT_EQ(sink->sent.size(), 3u);
  budgeted->stop();
}

// Past the reply budget, a request signed under its username's key still gets its 438 with a
// fresh nonce, whether its nonce is stale or was given to another address; one that does not
// prove the credentials (a wrong key, an unknown username, no MESSAGE-INTEGRITY) is dropped.
TEST_F(ReaderTest, SignedStaleNonceIsAnsweredPastTheBudget) {
  const udp::endpoint other(asio::ip::make_address("198.51.100.9"), 40000);
  const std::int64_t now = ctx->nowMillis();
  const std::string stale = *makeNonce(ctx->nonceKey, now - kNonceLifetimeMs - 1000,
                                       kClient.address());
  const std::string elsewhere = *makeNonce(ctx->nonceKey, now, other.address());
  struct Case {
    const char* what;
    std::string_view user;
    std::string nonce;
    std::optional<AuthKey> key;  // none: no MESSAGE-INTEGRITY
    bool answered;
  } cases[] = {
      {"stale nonce, signed", kUser, stale, keyOf(kUser, kRealm, kPass), true},
      {"another address's nonce, signed", kUser, elsewhere, keyOf(kUser, kRealm, kPass), true},
      {"stale nonce, wrong key", kUser, stale, keyOf(kUser, kRealm, "not the password"), false},
      {"stale nonce, unknown user", "mallory", stale, keyOf("mallory", kRealm, kPass), false},
      {"stale nonce, unsigned", kUser, stale, std::nullopt, false},
  };
  ctx->deadlineClock = std::make_shared<ManualClock>();  // no refill while a case runs
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ctx->limits.repliesPerSecond = 1;
    ctx->limits.replyBurst = 1;
    auto budgeted = std::make_shared<Reader>(
        ctx, std::make_shared<PublicIpRelayPolicy>("203.0.113.7"), permitPeer, sink, kServer);
    sink->sent.clear();
    // The one answer of the burst, spent as a spoofed Binding would spend it.
    EXPECT_TRUE(budgeted->handleDatagram(unsignedRequest(Method::Binding), kClient));
    EXPECT_TRUE(budgeted->handleDatagram(unsignedRequest(Method::Binding), kClient));
    ASSERT_EQ(sink->sent.size(), 1u);
    EXPECT_EQ(budgeted->table().refusals().budgetDrops(), 1u);

    Bytes refresh;
    MessageBuilder b(refresh, Method::Refresh, Class::Request, newId());
    b.addText(Attr::Username, c.user).addText(Attr::Realm, kRealm).addText(Attr::Nonce, c.nonce);
    if (c.key) {
      ASSERT_TRUE(b.addIntegrity(*c.key));
    }
    (void)budgeted->handleDatagram(refresh, kClient);
    if (c.answered) {
      ASSERT_EQ(sink->sent.size(), 2u);
      Message answer;
      ASSERT_TRUE(decode(sink->sent.back(), answer));
      EXPECT_EQ(answer.cls, Class::Error);
      const AttributeView* code = answer.find(Attr::ErrorCode);
      ASSERT_NE(code, nullptr);
      EXPECT_EQ(code->value[2] * 100 + code->value[3], 438);
      const auto fresh = answer.text(Attr::Nonce);
      ASSERT_TRUE(fresh);
      EXPECT_TRUE(validNonce(ctx->nonceKey, *fresh, now, kClient.address()));
      EXPECT_EQ(budgeted->table().refusals().budgetDrops(), 1u);
    } else {
      EXPECT_EQ(sink->sent.size(), 1u);
      EXPECT_EQ(budgeted->table().refusals().budgetDrops(), 2u);
    }
    budgeted->stop();
  }
}

// A Send indication's DATA or XOR-PEER-ADDRESS after a MESSAGE-INTEGRITY is not read.
TEST_F(ReaderTest, SendReadsNothingAfterIntegrity) {
  Bytes allocate;
  MessageBuilder a(allocate, Method::Allocate, Class::Request, newId());
  a.addRequestedTransport(17).addText(Attr::Username, kUser).addText(Attr::Realm, kRealm);
  a.addText(Attr::Nonce, *makeNonce(ctx->nonceKey, ctx->nowMillis(), kClient.address()));
  ASSERT_TRUE(a.addIntegrity(keyOf(kUser, kRealm, kPass)));
  ASSERT_TRUE(reader->handleDatagram(allocate, kClient));
  const udp::endpoint peer(asio::ip::make_address("203.0.113.10"), 5000);
  reader->table().find(kClient)->addPermission(peer, false);
  Bytes send;
  MessageBuilder s(send, Method::Send, Class::Indication, newId());
  s.addXorAddress(Attr::XorPeerAddress, peer);
  ASSERT_TRUE(s.addIntegrity(keyOf(kUser, kRealm, kPass)));
  s.add(Attr::Data, Bytes{1, 2, 3});
  auto r = reader->handleDatagram(send, kClient);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "failed to handle Send-indication from 192.0.2.1:40000: attribute not found");
}

// Records each answer's client and source address.
class AddressingSink final : public ClientSink {
 public:
  std::error_code send(ByteView, const udp::endpoint& client,
                       const asio::ip::address& local) override {
    answers.emplace_back(client, local);
    return {};
  }
  std::vector<std::pair<udp::endpoint, asio::ip::address>> answers;
};

// A reader on a real wildcard TURN socket asked for arrival addresses answers each request from
// the address it was sent to, in plain form, whatever the client's own address: requests from
// 127.0.0.1 to 127.0.0.2 and to 127.0.0.1 on an IPv4 socket, and on a dual-stack one also from
// ::1 to ::1.
TEST(ReaderArrival, AnswersLeaveFromTheAddressSentTo) {
  for (const bool dual : {false, true}) {
    SCOPED_TRACE(dual ? "dual-stack wildcard" : "IPv4 wildcard");
    asio::io_context io;
    LogCapture log;
    auto ctx = testContext(io, log);
    udp::socket server(io, dual ? udp::v6() : udp::v4());
    if (dual) {
      server.set_option(asio::ip::v6_only(false));
    }
    server.bind({dual ? asio::ip::address(asio::ip::address_v6::any())
                      : asio::ip::address(asio::ip::address_v4::any()),
                 0});
    const std::error_code reported = reportArrivalAddresses(server);
    if (reported == std::errc::operation_not_supported) {
      GTEST_SKIP() << "this platform does not report arrival addresses";
    }
    ASSERT_FALSE(reported) << reported.message();
    auto sink = std::make_shared<AddressingSink>();
    auto reader =
        std::make_shared<Reader>(ctx, std::make_shared<PublicIpRelayPolicy>("203.0.113.7"),
                                 permitPeer, sink, server.local_endpoint());
    reader->start(server);

    std::vector<std::pair<asio::ip::address, asio::ip::address>> sends = {
        {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("127.0.0.2")},
        {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("127.0.0.1")},
        {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("127.0.0.2")}};
    if (dual) {
      sends.emplace_back(asio::ip::make_address("::1"), asio::ip::make_address("::1"));
    }
    std::vector<std::unique_ptr<udp::socket>> clients;
    for (const auto& [from, to] : sends) {
      clients.push_back(std::make_unique<udp::socket>(io, udp::endpoint(from, 0)));
      Bytes binding;
      MessageBuilder(binding, Method::Binding, Class::Request, newId());
      clients.back()->send_to(asio::buffer(binding),
                              udp::endpoint(to, server.local_endpoint().port()));
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      const std::size_t want = clients.size();
      while (sink->answers.size() < want && std::chrono::steady_clock::now() < deadline) {
        io.run_for(10ms);
      }
      ASSERT_EQ(sink->answers.size(), want) << "no answer to a request sent to " << to;
      const auto& [client, local] = sink->answers.back();
      EXPECT_EQ(client.port(), clients.back()->local_endpoint().port());
      EXPECT_EQ(local, to);
    }
    reader->stop();
  }
}

}  // namespace
}  // namespace turn::testing
