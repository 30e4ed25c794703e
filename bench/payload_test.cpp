#include "bench/payload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "bench/stream.hpp"

namespace bench {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes sendOne(ClientTracker& t, std::uint64_t atNs) {
  Bytes b(t.payloadSize());
  t.send(b, atNs);
  return b;
}

// An echo of exactly what was sent is accepted once, with its round-trip time; the same echo
// again is a duplicate.
TEST(ClientTracker, AcceptsTheEchoOnceAndFlagsItsDuplicate) {
  ClientTracker t(7, 100, 8);
  const Bytes p = sendOne(t, 1'000);
  EXPECT_EQ(t.outstanding(), 1u);
  const auto echo = t.receive(p, 4'500);
  EXPECT_EQ(echo.verdict, Verdict::Ok);
  EXPECT_EQ(echo.rttNs, 3'500u);
  EXPECT_EQ(t.outstanding(), 0u);
  EXPECT_EQ(t.receive(p, 5'000).verdict, Verdict::Duplicate);
}

// Each kind of damage to an echo is caught and named; none of them is counted as a return.
TEST(ClientTracker, NamesEveryKindOfDamage) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    Verdict expected;
  };
  const std::vector<Case> cases = {
      {"pattern byte flipped", [](Bytes& b) { b[60] ^= 0x01; }, Verdict::BadContent},
      {"last byte flipped", [](Bytes& b) { b.back() ^= 0x80; }, Verdict::BadContent},
      {"cut short", [](Bytes& b) { b.pop_back(); }, Verdict::BadLength},
      {"grown", [](Bytes& b) { b.push_back(0); }, Verdict::BadLength},
      {"cut inside the header", [](Bytes& b) { b.resize(10); }, Verdict::BadLength},
      {"magic broken", [](Bytes& b) { b[0] ^= 0xFF; }, Verdict::BadHeader},
      {"send time changed", [](Bytes& b) { b[16] ^= 0x01; }, Verdict::BadHeader},
      {"another client's payload", [](Bytes& b) { writePayload(b, 8, 0, 1'000); },
       Verdict::WrongClient},
      {"client field changed", [](Bytes& b) { b[4] ^= 0x01; }, Verdict::WrongClient},
      // The pattern follows the sequence number, so a changed number shows in the content.
      {"sequence number changed", [](Bytes& b) { b[8] ^= 0x01; }, Verdict::BadContent},
      {"a sequence number never sent", [](Bytes& b) { writePayload(b, 7, 5, 1'000); },
       Verdict::Unknown},
  };
  for (const auto& c : cases) {
    ClientTracker t(7, 100, 8);
    Bytes p = sendOne(t, 1'000);
    c.damage(p);
    EXPECT_EQ(t.receive(p, 2'000).verdict, c.expected) << c.what;
    EXPECT_EQ(t.outstanding(), 1u) << c.what;
  }
}

// Echoes may come back in any order; each one is matched to its own send.
TEST(ClientTracker, MatchesEchoesOutOfOrder) {
  ClientTracker t(1, 64, 8);
  std::vector<Bytes> sent;
  for (int i = 0; i < 4; ++i) {
    sent.push_back(sendOne(t, 100 * (i + 1)));
  }
  for (int i : {2, 0, 3, 1}) {
    const auto echo = t.receive(sent[static_cast<std::size_t>(i)], 1'000);
    EXPECT_EQ(echo.verdict, Verdict::Ok) << i;
    EXPECT_EQ(echo.rttNs, 1'000u - 100u * static_cast<unsigned>(i + 1)) << i;
  }
  EXPECT_EQ(t.outstanding(), 0u);
}

// A datagram outstanding past the time-out counts as lost, once; its echo arriving afterwards
// is late, not a return. Datagrams sent after the cut-off stay outstanding.
TEST(ClientTracker, CountsTimedOutDatagramsLostAndTheirEchoesLate) {
  ClientTracker t(2, 64, 8);
  const Bytes early = sendOne(t, 1'000);
  const Bytes answered = sendOne(t, 2'000);
  const Bytes recent = sendOne(t, 9'000);
  EXPECT_EQ(t.receive(answered, 3'000).verdict, Verdict::Ok);
  EXPECT_EQ(t.expireBefore(5'000), 1u);
  EXPECT_EQ(t.expireBefore(5'000), 0u);
  EXPECT_EQ(t.lost(), 1u);
  EXPECT_EQ(t.outstanding(), 1u);
  EXPECT_EQ(t.receive(early, 6'000).verdict, Verdict::Late);
  EXPECT_EQ(t.receive(recent, 9'500).verdict, Verdict::Ok);
}

// When the window of remembered datagrams wraps, an unanswered one counts as lost and an echo
// of it can no longer be told from a made-up one.
TEST(ClientTracker, ReusingASlotLosesItsUnansweredDatagram) {
  ClientTracker t(3, 32, 4);
  const Bytes first = sendOne(t, 1);
  for (int i = 0; i < 4; ++i) {
    sendOne(t, 2);
  }
  EXPECT_EQ(t.lost(), 1u);
  EXPECT_EQ(t.outstanding(), 4u);
  EXPECT_EQ(t.receive(first, 10).verdict, Verdict::Unknown);
}

Bytes channelData(std::uint16_t channel, const Bytes& payload, bool pad, std::uint8_t fill = 0) {
  Bytes d(4 + payload.size());
  d[0] = static_cast<std::uint8_t>(channel >> 8);
  d[1] = static_cast<std::uint8_t>(channel);
  d[2] = static_cast<std::uint8_t>(payload.size() >> 8);
  d[3] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), d.begin() + 4);
  while (pad && d.size() % 4 != 0) {
    d.push_back(fill);
  }
  return d;
}

// ChannelData is accepted with or without padding, on the client's own channel only, and
// with its length field, padding and number checked.
TEST(Unwrap, ChannelDataChecksNumberLengthAndPadding) {
  const Bytes payload(101, 0xAB);
  for (bool pad : {false, true}) {
    const Bytes datagram = channelData(0x4001, payload, pad);
    const auto ok = unwrapChannelData(datagram, 0x4001);
    ASSERT_TRUE(ok.has_value()) << pad;
    EXPECT_EQ(Bytes(ok->begin(), ok->end()), payload);
  }
  EXPECT_EQ(unwrapChannelData(channelData(0x4002, payload, true), 0x4001).error(),
            Verdict::WrongChannel);
  EXPECT_EQ(unwrapChannelData(channelData(0x4001, payload, true, 0xFF), 0x4001).error(),
            Verdict::BadFraming);
  Bytes longer = channelData(0x4001, payload, true);
  longer.insert(longer.end(), 4, 0);
  EXPECT_EQ(unwrapChannelData(longer, 0x4001).error(), Verdict::BadFraming);
  Bytes cut = channelData(0x4001, payload, false);
  cut.pop_back();
  EXPECT_EQ(unwrapChannelData(cut, 0x4001).error(), Verdict::BadFraming);
  EXPECT_EQ(unwrapChannelData(channelData(0x3FFF, payload, true), 0x3FFF).error(),
            Verdict::BadFraming);
  EXPECT_EQ(unwrapChannelData(Bytes{0x40, 0x01, 0x00}, 0x4001).error(), Verdict::BadFraming);
}

// A Data indication must come from the client's own peer and carry DATA.
TEST(Unwrap, DataIndicationChecksThePeer) {
  const auto peer = asio::ip::udp::endpoint(asio::ip::make_address("198.18.0.2"), 4000);
  const auto other = asio::ip::udp::endpoint(asio::ip::make_address("198.18.0.2"), 4001);
  const Bytes payload(64, 0x5A);
  turn::Message scratch;
  Bytes d;
  turn::MessageBuilder(d, turn::Method::Data, turn::Class::Indication, {})
      .addXorAddress(turn::Attr::XorPeerAddress, peer)
      .add(turn::Attr::Data, payload);
  const auto ok = unwrapDataIndication(d, peer, scratch);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(Bytes(ok->begin(), ok->end()), payload);
  EXPECT_EQ(unwrapDataIndication(d, other, scratch).error(), Verdict::WrongPeer);

  Bytes noData;
  turn::MessageBuilder(noData, turn::Method::Data, turn::Class::Indication, {})
      .addXorAddress(turn::Attr::XorPeerAddress, peer);
  EXPECT_EQ(unwrapDataIndication(noData, peer, scratch).error(), Verdict::BadFraming);
  Bytes wrongMethod;
  turn::MessageBuilder(wrongMethod, turn::Method::Send, turn::Class::Indication, {})
      .addXorAddress(turn::Attr::XorPeerAddress, peer)
      .add(turn::Attr::Data, payload);
  EXPECT_EQ(unwrapDataIndication(wrongMethod, peer, scratch).error(), Verdict::BadFraming);
  EXPECT_EQ(unwrapDataIndication(channelData(0x4000, payload, true), peer, scratch).error(),
            Verdict::BadFraming);
}

// Corrupt and misrouted totals add up the verdicts they stand for.
TEST(VerdictCounts, TotalsGroupTheVerdicts) {
  VerdictCounts c;
  for (Verdict v : {Verdict::Ok, Verdict::BadFraming, Verdict::BadLength, Verdict::BadHeader,
                    Verdict::BadContent, Verdict::WrongChannel, Verdict::WrongPeer,
                    Verdict::WrongClient, Verdict::Duplicate}) {
    c.add(v);
  }
  EXPECT_EQ(c.corrupt(), 4u);
  EXPECT_EQ(c.misrouted(), 3u);
  EXPECT_EQ(c.of(Verdict::Duplicate), 1u);
}

// What the generator reads back from a TCP or TLS target is cut into messages by their headers:
// a STUN message by its length (a multiple of 4), ChannelData by its length padded to 4. A
// wrong size here would misframe every later echo of the connection, or let a relay that
// leaves out the padding on a stream go unnoticed.
TEST(StreamMessageSize, FramesByTheHeaderAndRefusesWhatBeginsNoMessage) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, 0},
      {"one byte of STUN", {0x01}, 0},
      {"three bytes of ChannelData", {0x40, 0x00, 0x04}, 0},
      {"one byte that is neither", {0x80}, std::nullopt},
      {"STUN header alone", {0x01, 0x01, 0x00, 0x00}, 20},
      {"STUN with 12 bytes of attributes", {0x01, 0x01, 0x00, 0x0c}, 32},
      {"STUN length not a multiple of 4", {0x01, 0x01, 0x00, 0x0e}, std::nullopt},
      {"ChannelData of 4 bytes: no padding", {0x40, 0x00, 0x00, 0x04}, 8},
      {"ChannelData of 1200 bytes", {0x40, 0x01, 0x04, 0xb0}, 1204},
      {"ChannelData of 5 bytes: padded to 8", {0x7f, 0xff, 0x00, 0x05}, 12},
      {"ChannelData of 0 bytes", {0x40, 0x00, 0x00, 0x00}, 4},
      {"ChannelData of the longest length", {0x40, 0x00, 0xff, 0xff}, 4 + 65536},
      {"first bits 10", {0x80, 0x00, 0x00, 0x04}, std::nullopt},
      {"first bits 11", {0xc0, 0x00, 0x00, 0x04}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(streamMessageSize(c.bytes), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace bench
