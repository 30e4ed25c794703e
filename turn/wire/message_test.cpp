#include "turn/wire/message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace turn {
namespace {

Bytes fromHex(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// RFC 5769 §2.1: sample request, short-term password "VOkJxbRl1RmTxUk/WvJxBt".
const Bytes kSampleRequest = fromHex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff"
    "80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf");

// RFC 5769 §2.2: IPv4 response, mapped address 192.0.2.1:32853.
const Bytes kIpv4Response = fromHex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96");

// RFC 5769 §2.3: IPv6 response, mapped address [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const Bytes kIpv6Response = fromHex(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c");

// RFC 5769 §2.4: long-term authentication, user "マトリックス", password "TheMatrIX".
const Bytes kLongTermRequest = fromHex(
    "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
    "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
    "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79"
    "36 34 73 41"
    "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
    "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");

const TransactionId kVectorId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// The sample request decodes, and its integrity and fingerprint verify under its password.
TEST(MessageVectors, SampleRequest) {
  auto m = decode(kSampleRequest);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->method, Method::Binding);
  EXPECT_EQ(m->cls, Class::Request);
  EXPECT_EQ(m->transactionId, kVectorId);
  ASSERT_EQ(m->attributes.size(), 6u);
  EXPECT_EQ(m->text(Attr::Username), "evtj:h6vY");
  EXPECT_EQ(m->text(Attr::Software), "STUN test client");
  EXPECT_TRUE(verifyIntegrity(*m, asBytes("VOkJxbRl1RmTxUk/WvJxBt")));
  EXPECT_FALSE(verifyIntegrity(*m, asBytes("VOkJxbRl1RmTxUk/WvJxBT")));
  EXPECT_TRUE(verifyFingerprint(*m));
}

// The IPv4 and IPv6 responses give their mapped addresses and verify.
TEST(MessageVectors, Responses) {
  struct Case {
    const Bytes* bytes;
    const char* address;
  };
  for (const Case& c : {Case{&kIpv4Response, "192.0.2.1"},
                        Case{&kIpv6Response, "2001:db8:1234:5678:11:2233:4455:6677"}}) {
    auto m = decode(*c.bytes);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->cls, Class::Success);
    EXPECT_EQ(m->method, Method::Binding);
    const AttributeView* xma = m->find(Attr::XorMappedAddress);
    ASSERT_NE(xma, nullptr);
    auto ep = decodeXorAddress(xma->value, m->transactionId);
    ASSERT_TRUE(ep) << ep.error();
    EXPECT_EQ(ep->address(), asio::ip::make_address(c.address));
    EXPECT_EQ(ep->port(), 32853);
    EXPECT_TRUE(verifyIntegrity(*m, asBytes("VOkJxbRl1RmTxUk/WvJxBt")));
    EXPECT_TRUE(verifyFingerprint(*m));
  }
}

// The long-term request verifies under MD5(username ":" realm ":" password).
TEST(MessageVectors, LongTermAuthentication) {
  auto m = decode(kLongTermRequest);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->text(Attr::Nonce), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(m->text(Attr::Realm), "example.org");
  const std::string user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  EXPECT_EQ(m->text(Attr::Username), user);
  const auto right = longTermKey(user, "example.org", "TheMatrIX");
  const auto wrong = longTermKey(user, "example.org", "TheMatrix");
  ASSERT_TRUE(right && wrong);
  EXPECT_TRUE(verifyIntegrity(*m, *right));
  EXPECT_FALSE(verifyIntegrity(*m, *wrong));
  EXPECT_FALSE(verifyFingerprint(*m));  // it has none
}

// Re-encoding the IPv4 vector's attributes with our builder gives the vector byte for byte.
TEST(MessageVectors, BuilderReproducesIpv4Response) {
  Bytes out;
  const std::string_view software = "test vector";
  MessageBuilder b(out, Method::Binding, Class::Success, kVectorId);
  b.addText(Attr::Software, software);
  b.addXorAddress(Attr::XorMappedAddress, {asio::ip::make_address("192.0.2.1"), 32853});
  b.addIntegrity(asBytes("VOkJxbRl1RmTxUk/WvJxBt"));
  b.addFingerprint();
  // The vector pads SOFTWARE with a blank; we pad with zero, so compare with that byte fixed.
  Bytes expected = kIpv4Response;
  expected[20 + 4 + 11] = 0;
  // Integrity and fingerprint cover that padding byte, so compare up to them and verify them.
  ASSERT_EQ(out.size(), expected.size());
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 48, expected.begin()));
  auto m = decode(out);
  ASSERT_TRUE(m);
  EXPECT_TRUE(verifyIntegrity(*m, asBytes("VOkJxbRl1RmTxUk/WvJxBt")));
  EXPECT_TRUE(verifyFingerprint(*m));
}

// Messages built by the builder decode back to the same method, class, ID and attributes.
TEST(MessageRoundTrip, AttributesPaddingAndAddresses) {
  const TransactionId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::uint16_t kUnknown = 0x7f31;  // an unknown comprehension-required type
  for (Method method : {Method::Allocate, Method::ChannelBind, Method::Data,
                        static_cast<Method>(0xabc)}) {
    for (Class cls : {Class::Request, Class::Indication, Class::Success, Class::Error}) {
      Bytes out;
      MessageBuilder b(out, method, cls, id);
      b.addText(Attr::Username, "abcde");  // 5 bytes, 3 of padding
      b.add(kUnknown, ByteView());
      b.addXorAddress(Attr::XorPeerAddress, {asio::ip::make_address("203.0.113.7"), 5000});
      b.addXorAddress(Attr::XorPeerAddress, {asio::ip::make_address("2001:db8::1"), 1});
      b.addXorAddress(Attr::XorMappedAddress,
                      {asio::ip::make_address("::ffff:198.18.0.1"), 65535});
      b.addErrorCode(438);
      b.addIntegrity(asBytes("key"));
      b.addFingerprint();
      ASSERT_EQ(out.size() % 4, 0u);
      auto m = decode(out);
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(m->method, method);
      EXPECT_EQ(m->cls, cls);
      EXPECT_EQ(m->transactionId, id);
      ASSERT_EQ(m->attributes.size(), 8u);
      EXPECT_EQ(m->text(Attr::Username), "abcde");
      EXPECT_EQ(m->attributes[1].type, kUnknown);
      EXPECT_TRUE(m->attributes[1].value.empty());
      // find() takes the first of a type.
      auto peer = decodeXorAddress(m->find(Attr::XorPeerAddress)->value, id);
      ASSERT_TRUE(peer);
      EXPECT_EQ(formatAddress(*peer), "203.0.113.7:5000");
      auto peer6 = decodeXorAddress(m->attributes[3].value, id);
      ASSERT_TRUE(peer6);
      EXPECT_EQ(formatAddress(*peer6), "[2001:db8::1]:1");
      // An IPv4-mapped address goes out in the IPv4 family: 8 bytes of value.
      EXPECT_EQ(m->attributes[4].value.size(), 8u);
      EXPECT_EQ(formatAddress(*decodeXorAddress(m->attributes[4].value, id)),
                "198.18.0.1:65535");
      auto ec = decodeErrorCode(m->find(Attr::ErrorCode)->value);
      ASSERT_TRUE(ec);
      EXPECT_EQ(ec->code, 438);
      EXPECT_EQ(m->find(Attr::ErrorCode)->value.size(), 4u);
      EXPECT_TRUE(verifyIntegrity(*m, asBytes("key")));
      EXPECT_FALSE(verifyIntegrity(*m, asBytes("kez")));
      EXPECT_TRUE(verifyFingerprint(*m));
    }
  }
}

// Flipping any byte before MESSAGE-INTEGRITY breaks it; bytes after it do not matter, but the
// fingerprint covers them.
TEST(MessageRoundTrip, IntegrityCoversEverythingBeforeIt) {
  Bytes out;
  const TransactionId id{};
  MessageBuilder b(out, Method::Refresh, Class::Request, id);
  b.addU32(Attr::Lifetime, 600);
  ASSERT_TRUE(b.addIntegrity(asBytes("k")));
  b.addFingerprint();
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i == 2 || i == 3) {
      continue;  // the length field: changing it breaks decoding instead
    }
    Bytes copy = out;
    copy[i] ^= 0x01;
    auto m = decode(copy);
    if (!m) {
      continue;
    }
    if (i < 52) {  // up to the end of MESSAGE-INTEGRITY, its own header included
      EXPECT_FALSE(verifyIntegrity(*m, asBytes("k"))) << i;
    } else {
      EXPECT_TRUE(verifyIntegrity(*m, asBytes("k"))) << i;
    }
    EXPECT_FALSE(verifyFingerprint(*m)) << i;
  }
}

// Each way a datagram fails to decode gives its own text.
TEST(MessageDecode, FailureTexts) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  const std::string header = "00 01 00 00 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00";
  const Case cases[] = {
      {{}, "unexpected EOF: not enough bytes to read header"},
      {fromHex("00 01 00"), "unexpected EOF: not enough bytes to read header"},
      {fromHex("00 01 00 00 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00"),
       "unexpected EOF: not enough bytes to read header"},
      {fromHex("00 01 00 00 21 12 a4 43 00 00 00 00 00 00 00 00 00 00 00 00"),
       "BadFormat for message/cookie: 2112a443 is invalid magic cookie (should be 2112a442)"},
      {fromHex("00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
       "BadFormat for message/cookie: 0 is invalid magic cookie (should be 2112a442)"},
      {fromHex("00 01 00 08 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00 00 06 00 00"),
       "BadFormat for attribute/message: buffer length 24 is less than 28 (expected message "
       "size)"},
      {fromHex("00 01 00 02 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00 00 06"),
       "BadFormat for attribute/header: buffer length 2 is less than 4 (expected header size)"},
      {fromHex("00 01 00 07 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00"
               "00 06 00 00 00 06 00"),
       "BadFormat for attribute/header: buffer length 3 is less than 4 (expected header size)"},
      {fromHex("00 01 00 08 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00"
               "00 06 00 05 61 62 63 64"),
       "BadFormat for attribute/value: buffer length 4 is less than 8 (expected value size for "
       "USERNAME)"},
      {fromHex("00 01 00 04 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00 "
               "7f 31 00 01"),
       "BadFormat for attribute/value: buffer length 0 is less than 4 (expected value size for "
       "0x7f31)"},
  };
  for (const Case& c : cases) {
    Message m;
    auto r = decode(c.bytes, m);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
}

// Bytes past the header's length are ignored, and the top two type bits are not tested.
TEST(MessageDecode, TrailingBytesAndTypeBits) {
  Bytes b = fromHex("c0 01 00 04 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00"
                    "00 19 00 00 ff ff ff");
  auto m = decode(b);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->method, Method::Binding);
  EXPECT_EQ(m->cls, Class::Request);
  EXPECT_EQ(m->attributes.size(), 1u);
  EXPECT_EQ(m->raw.size(), 24u);
}

// Past the first MESSAGE-INTEGRITY only FINGERPRINT is kept (RFC 5389 section 15.4): whatever
// else follows is not covered by the MAC, so an attacker on the path could have appended it.
// Those attributes must still be well formed, and the message still verifies.
TEST(MessageDecode, AttributesAfterIntegrityAreLeftOut) {
  const TransactionId id{};
  struct Case {
    const char* what;
    std::uint16_t appended;  // added after MESSAGE-INTEGRITY
    Bytes value;
  };
  const std::vector<Case> cases = {
      {"XOR-PEER-ADDRESS", static_cast<std::uint16_t>(Attr::XorPeerAddress),
       Bytes{0, 1, 0x33, 0x33, 0x11, 0x22, 0x33, 0x44}},
      {"LIFETIME", static_cast<std::uint16_t>(Attr::Lifetime), Bytes{0, 0, 0, 0}},
      {"USERNAME", static_cast<std::uint16_t>(Attr::Username), Bytes{'e', 'v', 'e'}},
      {"NONCE", static_cast<std::uint16_t>(Attr::Nonce), Bytes(80, 'a')},
      {"CHANNEL-NUMBER", static_cast<std::uint16_t>(Attr::ChannelNumber), Bytes{0x40, 0, 0, 0}},
      {"DATA", static_cast<std::uint16_t>(Attr::Data), Bytes{1, 2, 3}},
      {"a second MESSAGE-INTEGRITY", static_cast<std::uint16_t>(Attr::MessageIntegrity),
       Bytes(20, 0)},
      {"an unknown type", 0x7f31, Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out;
    MessageBuilder b(out, Method::Refresh, Class::Request, id);
    b.addU32(Attr::Lifetime, 600);
    ASSERT_TRUE(b.addIntegrity(asBytes("k")));
    b.add(c.appended, c.value);
    b.addFingerprint();
    auto m = decode(out);
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->attributes.size(), 3u);
    EXPECT_EQ(m->attributes[0].type, static_cast<std::uint16_t>(Attr::Lifetime));
    EXPECT_EQ(m->attributes[1].type, static_cast<std::uint16_t>(Attr::MessageIntegrity));
    EXPECT_EQ(m->attributes[2].type, static_cast<std::uint16_t>(Attr::Fingerprint));
    EXPECT_EQ(decodeU32(m->find(Attr::Lifetime)->value), 600u);  // the signed one
    EXPECT_TRUE(verifyIntegrity(*m, asBytes("k")));
    EXPECT_TRUE(verifyFingerprint(*m));
    EXPECT_EQ(m->raw.size(), out.size());
  }
  // Without MESSAGE-INTEGRITY every attribute counts, duplicates included.
  Bytes plain;
  MessageBuilder(plain, Method::Send, Class::Indication, id)
      .addU32(Attr::Lifetime, 1)
      .addU32(Attr::Lifetime, 2);
  auto m = decode(plain);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->attributes.size(), 2u);
  // A cut-short attribute after it still fails decoding, as anywhere else.
  Bytes cut;
  MessageBuilder b(cut, Method::Refresh, Class::Request, id);
  ASSERT_TRUE(b.addIntegrity(asBytes("k")));
  b.add(Attr::Data, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  cut[2] = 0;
  cut[3] = static_cast<std::uint8_t>(24 + 4 + 4);  // DATA's header and half its value
  EXPECT_FALSE(decode(ByteView(cut.data(), 20 + 24 + 8)));
}

// XOR address decoding: short values, overflow, bad families, short address bytes.
TEST(MessageXorAddress, DecodeFailures) {
  const TransactionId id{};
  struct Case {
    Bytes value;
    std::string text;
  };
  const Case cases[] = {
      {fromHex("00 01 00 00"), "unexpected EOF"},
      {fromHex(""), "unexpected EOF"},
      {fromHex("00 01 00 00 00 00 00 00 00"), "attribute size overflow"},
      {fromHex("00 03 00 00 00 00 00 00"), "BadFormat for xor-mapped address/family: bad value 3"},
      {fromHex("01 01 00 00 00 00 00 00"),
       "BadFormat for xor-mapped address/family: bad value 257"},
  };
  for (const Case& c : cases) {
    auto r = decodeXorAddress(c.value, id);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  Bytes v6(4 + 17, 0);
  v6[1] = 2;
  ASSERT_FALSE(decodeXorAddress(v6, id));
  EXPECT_EQ(decodeXorAddress(v6, id).error(), "attribute size overflow");
  // Five bytes: one address byte, the rest read as zero before the XOR.
  auto shortV4 = decodeXorAddress(fromHex("00 01 21 12 e1"), id);
  ASSERT_TRUE(shortV4);
  EXPECT_EQ(formatAddress(*shortV4), "192.18.164.66:0");
}

// ChannelData classification follows the number range and the length field.
TEST(ChannelDataCodec, Classification) {
  EXPECT_FALSE(classifyChannelData(fromHex("40 00 00")));
  auto empty = classifyChannelData(fromHex("40 00 00 00"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->channel, 0x4000);
  EXPECT_TRUE(empty->data.empty());
  const Bytes topBytes = fromHex("7f ff 00 01 aa 00 00 00");
  auto top = classifyChannelData(topBytes);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->channel, 0x7fff);
  ASSERT_EQ(top->data.size(), 1u);
  EXPECT_EQ(top->data[0], 0xaa);
  EXPECT_FALSE(classifyChannelData(fromHex("80 00 00 00")));
  EXPECT_FALSE(classifyChannelData(fromHex("3f ff 00 00")));
  EXPECT_FALSE(classifyChannelData(fromHex("40 00 00 02 aa")));  // length one past the end
}

// ChannelData is always padded to a multiple of 4, and the length field excludes the padding.
TEST(ChannelDataCodec, EncodingPads) {
  Bytes out;
  const Bytes five = {1, 2, 3, 4, 5};
  EXPECT_EQ(encodeChannelData(0x4000, five, out), 12u);
  EXPECT_EQ(out, fromHex("40 00 00 05 01 02 03 04 05 00 00 00"));
  EXPECT_EQ(encodeChannelData(0x4001, {}, out), 4u);
  EXPECT_EQ(out, fromHex("40 01 00 00"));
}

// Names of methods and classes as log lines print them.
TEST(MessageNames, MethodsAndClasses) {
  EXPECT_EQ(methodName(Method::CreatePermission), "CreatePermission");
  EXPECT_EQ(methodName(Method::ConnectionAttempt), "ConnectionAttempt");
  EXPECT_EQ(methodName(static_cast<Method>(0x0ab)), "0xab");
  EXPECT_EQ(className(Class::Success), "success response");
  EXPECT_EQ(className(Class::Error), "error response");
  EXPECT_EQ(className(Class::Indication), "indication");
  EXPECT_EQ(messageType(Method::Allocate, Class::Success), 0x0103);
  EXPECT_EQ(messageType(Method::Send, Class::Indication), 0x0016);
  EXPECT_EQ(messageType(Method::ChannelBind, Class::Error), 0x0119);
}

// A MESSAGE-INTEGRITY of zero bytes, or a wrong one, is never accepted, and the failure says
// so; a builder left without its MAC is refused the same way.
TEST(MessageIntegrity, ZeroOrWrongMacIsRefused) {
  Bytes out;
  MessageBuilder b(out, Method::Refresh, Class::Request, TransactionId{});
  b.addU32(Attr::Lifetime, 600);
  ASSERT_TRUE(b.addIntegrity(asBytes("k")));
  auto good = decode(out);
  ASSERT_TRUE(good);
  EXPECT_TRUE(verifyIntegrity(*good, asBytes("k")));
  auto wrongKey = verifyIntegrity(*good, asBytes("other"));
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(wrongKey.error(), kIntegrityFailed);

  Bytes zeroed = out;
  std::fill(zeroed.end() - 20, zeroed.end(), 0);
  auto zero = decode(zeroed);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(verifyIntegrity(*zero, asBytes("k")));

  Bytes bare;
  MessageBuilder(bare, Method::Refresh, Class::Request, TransactionId{});
  auto none = decode(bare);
  ASSERT_TRUE(none);
  EXPECT_FALSE(verifyIntegrity(*none, asBytes("k")));
}

// A message kept from earlier is continued where it ended: the signed result is the one a
// single builder makes.
TEST(MessageBuilderContinuing, SignsAKeptMessage) {
  const TransactionId id{1, 2, 3};
  Bytes whole;
  MessageBuilder w(whole, Method::Allocate, Class::Success, id);
  w.addU32(Attr::Lifetime, 600);
  ASSERT_TRUE(w.addIntegrity(asBytes("k")));

  Bytes kept;
  MessageBuilder(kept, Method::Allocate, Class::Success, id).addU32(Attr::Lifetime, 600);
  Bytes resumed = kept;
  auto c = MessageBuilder::continuing(resumed);
  ASSERT_TRUE(c.addIntegrity(asBytes("k")));
  EXPECT_EQ(resumed, whole);
}

}  // namespace
}  // namespace turn

namespace turn {
namespace {

// The relay writes a Data indication's header in front of a payload already in its buffer;
// the bytes must be exactly those MessageBuilder makes, for both families and every padding.
TEST(DataIndicationInPlace, MatchesTheBuilder) {
  const TransactionId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const asio::ip::udp::endpoint peers[] = {
      {asio::ip::make_address("198.18.0.2"), 40000},
      {asio::ip::make_address("::ffff:198.18.0.2"), 1},
      {asio::ip::make_address("2001:db8::7"), 65535},
  };
  for (const auto& peer : peers) {
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 1200u, 1600u}) {
      Bytes payload(n);
      for (std::size_t i = 0; i < n; ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
      }
      Bytes want;
      MessageBuilder(want, Method::Data, Class::Indication, id)
          .addXorAddress(Attr::XorPeerAddress, peer)
          .add(Attr::Data, payload);

      const std::size_t prefix = dataIndicationPrefixSize(peer);
      Bytes got(prefix + n + 3, 0xee);
      std::copy(payload.begin(), payload.end(), got.begin() + prefix);
      writeDataIndicationPrefix(got.data(), id, peer, n);
      const std::size_t padded = (n + 3) & ~std::size_t{3};
      std::fill(got.begin() + prefix + n, got.begin() + prefix + padded, 0);
      got.resize(prefix + padded);
      EXPECT_EQ(got, want) << formatAddress(peer) << " " << n;
    }
  }
}

}  // namespace
}  // namespace turn
