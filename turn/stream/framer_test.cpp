#include "turn/stream/framer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace turn {
namespace {

constexpr std::size_t kLimit = 1600;

// A Binding request with `attrBytes` bytes of attributes (a multiple of 4), its transaction ID
// marked with `mark` so messages can be told apart.
std::vector<std::uint8_t> stun(std::size_t attrBytes, std::uint8_t mark) {
  std::vector<std::uint8_t> m = {0x00, 0x01, static_cast<std::uint8_t>(attrBytes >> 8),
                                 static_cast<std::uint8_t>(attrBytes), 0x21, 0x12, 0xA4, 0x42};
  m.resize(20, mark);
  m.resize(20 + attrBytes, 0xEE);
  return m;
}

// ChannelData on 0x4001 with `n` payload bytes of `fill`, padded or not.
std::vector<std::uint8_t> channelData(std::size_t n, std::uint8_t fill, bool padded) {
  std::vector<std::uint8_t> m = {0x40, 0x01, static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n)};
  m.resize(4 + n, fill);
  if (padded) {
    m.resize(4 + ((n + 3) & ~std::size_t{3}), 0x00);
  }
  return m;
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& p : parts) {
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

struct Fed {
  std::vector<std::vector<std::uint8_t>> messages;
  StreamFramer::Status status = StreamFramer::Status::Ok;
  bool partial = false;
};

// Feeds `bytes` cut at every offset in `cuts`, collecting what comes out.
Fed feedCut(const std::vector<std::uint8_t>& bytes, const std::vector<std::size_t>& cuts,
            std::size_t limit = kLimit) {
  StreamFramer framer(limit);
  Fed fed;
  std::size_t from = 0;
  auto piece = [&](std::size_t to) {
    if (fed.status != StreamFramer::Status::Ok) {
      return;
    }
    fed.status = framer.feed(ByteView(bytes.data() + from, to - from), [&](ByteView m) {
      fed.messages.emplace_back(m.begin(), m.end());
    });
    from = to;
  };
  for (std::size_t cut : cuts) {
    piece(cut);
  }
  piece(bytes.size());
  fed.partial = framer.partial();
  return fed;
}

// Three messages of every kind back to back come out whole and in order, wherever the stream
// is cut in two, and when it is cut into single bytes.
TEST(StreamFramer, AnySplitGivesTheSameMessages) {
  const auto a = stun(8, 0xA1);
  const auto b = channelData(5, 0xB2, true);
  const auto c = stun(0, 0xC3);
  const auto stream = join({a, b, c});
  const std::vector<std::vector<std::uint8_t>> want = {a, channelData(5, 0xB2, false), c};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    const Fed fed = feedCut(stream, {cut});
    EXPECT_EQ(fed.status, StreamFramer::Status::Ok) << "cut at " << cut;
    EXPECT_EQ(fed.messages, want) << "cut at " << cut;
    EXPECT_FALSE(fed.partial) << "cut at " << cut;
  }
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < stream.size(); ++i) {
    everyByte.push_back(i);
  }
  const Fed bytewise = feedCut(stream, everyByte);
  EXPECT_EQ(bytewise.messages, want);
  EXPECT_FALSE(bytewise.partial);
}

// How each kind of stream head is framed: the message's own size, and what the stream carries.
TEST(StreamFramer, ReadsHeads) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    FrameHead::Kind kind;
    std::size_t size;
    std::size_t framed;
  };
  const std::vector<std::uint8_t> tlsHello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01};
  const std::vector<std::uint8_t> httpGet = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'};
  const std::vector<std::uint8_t> badLength = {0x00, 0x01, 0x00, 0x06, 0x21, 0x12, 0xA4, 0x42};
  const std::vector<Case> cases = {
      {"empty", {}, FrameHead::Kind::NeedMore, 0, 0},
      {"STUN header short of its cookie", {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4},
       FrameHead::Kind::NeedMore, 0, 0},
      {"STUN", stun(12, 1), FrameHead::Kind::Message, 32, 32},
      {"ChannelData, 4-byte payload", channelData(4, 1, true), FrameHead::Kind::Message, 8, 8},
      {"ChannelData, 1-byte payload", channelData(1, 1, true), FrameHead::Kind::Message, 5, 8},
      {"ChannelData, empty", channelData(0, 1, true), FrameHead::Kind::Message, 4, 4},
      {"ChannelData header short", {0x40, 0x01, 0x00}, FrameHead::Kind::NeedMore, 0, 0},
      {"a TLS ClientHello", tlsHello, FrameHead::Kind::Garbage, 0, 0},
      {"STUN with a length not a multiple of 4", badLength, FrameHead::Kind::Garbage, 0, 0},
      {"first bits 10", {0x80, 0x00, 0x00, 0x00}, FrameHead::Kind::Garbage, 0, 0},
      {"first bits 11", {0xC0}, FrameHead::Kind::Garbage, 0, 0},
      // "GET " reads as ChannelData 0x4745 of 21,536 bytes: past any datagram the relay takes.
      {"an HTTP request", httpGet, FrameHead::Kind::TooLarge, 0, 0},
      {"STUN of the largest length", {0x00, 0x01, 0xFF, 0xFC, 0x21, 0x12, 0xA4, 0x42},
       FrameHead::Kind::TooLarge, 0, 0},
      {"ChannelData of the largest length", {0x7F, 0xFF, 0xFF, 0xFF}, FrameHead::Kind::TooLarge,
       0, 0},
  };
  for (const Case& c : cases) {
    const FrameHead h = inspectFrame(ByteView(c.bytes.data(), c.bytes.size()), kLimit);
    EXPECT_EQ(h.kind, c.kind) << c.name;
    EXPECT_EQ(h.size, c.size) << c.name;
    EXPECT_EQ(h.framed, c.framed) << c.name;
  }
}

// The limit is the message's own size: a message of exactly the limit passes, one byte more
// stops the stream.
TEST(StreamFramer, LimitIsInclusive) {
  const auto atLimit = stun(kLimit - 20, 1);
  EXPECT_EQ(feedCut(atLimit, {}).messages.size(), 1u);
  const auto over = channelData(kLimit - 3, 1, true);
  EXPECT_EQ(feedCut(over, {}).status, StreamFramer::Status::TooLarge);
}

// Bytes that frame as nothing stop the stream, after every message before them was passed on,
// whether they come in the same read or a later one, and however the bad head is cut.
TEST(StreamFramer, GarbageStopsAfterTheGoodMessages) {
  const auto good = stun(4, 7);
  const std::vector<std::uint8_t> junk = {0x16, 0x03, 0x01, 0x00, 0x40, 0x01, 0x00, 0x00};
  const auto stream = join({good, junk, stun(0, 8)});
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    const Fed fed = feedCut(stream, {cut});
    EXPECT_EQ(fed.status, StreamFramer::Status::Garbage) << "cut at " << cut;
    ASSERT_EQ(fed.messages.size(), 1u) << "cut at " << cut;
    EXPECT_EQ(fed.messages[0], good);
  }
}

// A length that runs past the limit stops the stream as soon as the header is there, without
// waiting for (or holding) the bytes it announces.
TEST(StreamFramer, HugeLengthStopsAtTheHeader) {
  StreamFramer framer(kLimit);
  const std::vector<std::uint8_t> head = {0x00, 0x01, 0xFF, 0xFC, 0x21, 0x12};
  const std::vector<std::uint8_t> rest = {0xA4, 0x42};
  EXPECT_EQ(framer.feed(ByteView(head.data(), head.size()), [](ByteView) {}),
            StreamFramer::Status::Ok);
  EXPECT_TRUE(framer.partial());
  EXPECT_EQ(framer.feed(ByteView(rest.data(), rest.size()), [](ByteView) {}),
            StreamFramer::Status::TooLarge);
  EXPECT_EQ(framer.held(), 0u);
}

// ChannelData whose sender left out the padding: a payload already a multiple of 4 needs none;
// otherwise the framer waits for padding that is not coming, and the next message's first
// bytes are taken for it, which the stream cannot survive.
TEST(StreamFramer, UnpaddedChannelData) {
  const Fed aligned = feedCut(join({channelData(8, 1, false), stun(0, 2)}), {});
  EXPECT_EQ(aligned.messages.size(), 2u);
  EXPECT_EQ(aligned.status, StreamFramer::Status::Ok);

  const Fed alone = feedCut(channelData(5, 1, false), {});
  EXPECT_TRUE(alone.messages.empty());
  EXPECT_TRUE(alone.partial);

  const Fed followed = feedCut(join({channelData(5, 1, false), stun(0, 2)}), {});
  ASSERT_EQ(followed.messages.size(), 1u);
  EXPECT_EQ(followed.messages[0], channelData(5, 1, false));
  EXPECT_EQ(followed.status, StreamFramer::Status::Garbage);
}

// Only the incomplete tail is held between reads, and nothing once it completes.
TEST(StreamFramer, HoldsOnlyTheIncompleteTail) {
  StreamFramer framer(kLimit);
  const auto m = join({stun(0, 1), stun(100, 2)});
  std::size_t got = 0;
  EXPECT_EQ(framer.feed(ByteView(m.data(), 30), [&](ByteView) { ++got; }),
            StreamFramer::Status::Ok);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(framer.held(), 10u);
  EXPECT_EQ(framer.feed(ByteView(m.data() + 30, m.size() - 30), [&](ByteView) { ++got; }),
            StreamFramer::Status::Ok);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(framer.held(), 0u);
  EXPECT_FALSE(framer.partial());
}

// The messages of one feed can be read after it returns, until settle(): the one completed from
// an earlier tail and the ones that lie in the bytes fed, as a batch that sends them later needs.
TEST(StreamFramer, MessagesOfOneFeedOutliveIt) {
  StreamFramer framer(kLimit);
  const auto first = stun(8, 1);
  const auto second = channelData(6, 2, true);
  const auto stream = join({first, second});
  std::vector<ByteView> views;
  auto keep = [&](ByteView m) { views.push_back(m); };
  EXPECT_EQ(framer.feed(ByteView(stream.data(), 10), keep), StreamFramer::Status::Ok);
  EXPECT_EQ(framer.feed(ByteView(stream.data() + 10, stream.size() - 10), keep),
            StreamFramer::Status::Ok);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(views[0].begin(), views[0].end()), first);
  EXPECT_EQ(std::vector<std::uint8_t>(views[1].begin(), views[1].end()),
            channelData(6, 2, false));
  framer.settle();
  EXPECT_EQ(framer.held(), 0u);
}

}  // namespace
}  // namespace turn
