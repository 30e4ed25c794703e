// The peer-send queue on loopback: order across allocations, and the texts of failed sends.

#include "turn/relay/peer_sends.hpp"

#include <gtest/gtest.h>

#include "turn/server/test_support.hpp"

namespace turn::testing {
namespace {

const udp::endpoint kServer(asio::ip::make_address("127.0.0.1"), 3478);

struct PeerSendsTest : ::testing::Test {
  asio::io_context io;
  LogCapture log;
  std::shared_ptr<Context> ctx = testContext(io, log, Level::Error);
  PublicIpRelayPolicy policy{"203.0.113.7"};
  RecordingSink sink;
  AllocationTable table{*ctx, policy, sink, kServer};
  PeerSendQueue queue{*ctx->log};

  std::shared_ptr<Allocation> allocate(std::uint16_t clientPort) {
    auto a = table.create({asio::ip::make_address("192.0.2.1"), clientPort}, 0,
                          std::chrono::hours(1));
    EXPECT_TRUE(a) << a.error();
    return a.value_or(nullptr);
  }
};

// Datagrams from two allocations, interleaved, reach their peer in the order queued and come
// from each allocation's relayed port; the queue holds each allocation until the flush.
TEST_F(PeerSendsTest, FlushKeepsOrderAcrossAllocations) {
  auto a = allocate(1000);
  auto b = allocate(1001);
  ASSERT_TRUE(a && b);
  udp::socket peer(io, {asio::ip::make_address("127.0.0.1"), 0});
  const udp::endpoint client(asio::ip::make_address("192.0.2.1"), 1000);
  std::vector<std::string> payloads;
  for (int i = 0; i < 10; ++i) {
    payloads.push_back("datagram " + std::to_string(i));
  }
  const long held = a.use_count();
  for (int i = 0; i < 10; ++i) {
    auto& from = (i % 3 == 0) ? b : a;
    queue.push(from, textBytes(payloads[i]), peer.local_endpoint(), client, i % 2 == 0);
  }
  EXPECT_FALSE(queue.empty());
  EXPECT_GT(a.use_count(), held);
  queue.flush();
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(a.use_count(), held);
  for (int i = 0; i < 10; ++i) {
    Bytes buf(64);
    udp::endpoint from;
    const std::size_t n = peer.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(n)), payloads[i]);
    EXPECT_EQ(from.port(), ((i % 3 == 0) ? b : a)->relayedAddress().port()) << i;
  }
  EXPECT_TRUE(log.lines->empty()) << log.all();
}

// A send that fails logs what the same send made at once would have, by kind.
TEST_F(PeerSendsTest, FailuresLogTheImmediateTexts) {
  auto a = allocate(1000);
  ASSERT_TRUE(a);
  const udp::endpoint client(asio::ip::make_address("192.0.2.1"), 1000);
  const udp::endpoint v6(asio::ip::make_address("2001:db8::1"), 9);  // unreachable: IPv4 socket
  queue.push(a, textBytes("abc"), v6, client, false);
  queue.push(a, textBytes("abcd"), v6, client, true);
  queue.flush();
  ASSERT_EQ(log.lines->size(), 2u) << log.all();
  EXPECT_TRUE(log.contains("turn ERROR: "));
  EXPECT_TRUE(log.contains("Failed to handle datagram: failed to handle "
                           "Send-indication from 192.0.2.1:1000: packet write smaller than "
                           "packet 0 != 3 (expected) err: "));
  EXPECT_TRUE(log.contains("Failed to handle datagram: unable to handle ChannelData "
                           "from 192.0.2.1:1000: failed writing to socket: "));
}

// More than a batch's worth flushes on its own as the queue fills, keeping the order.
TEST_F(PeerSendsTest, FullQueueFlushesFirst) {
  auto a = allocate(1000);
  ASSERT_TRUE(a);
  udp::socket peer(io, {asio::ip::make_address("127.0.0.1"), 0});
  peer.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  const udp::endpoint client(asio::ip::make_address("192.0.2.1"), 1000);
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < kMaxBatch + 5; ++i) {
    payloads.push_back(std::to_string(i));
  }
  for (const std::string& p : payloads) {
    queue.push(a, textBytes(p), peer.local_endpoint(), client, true);
  }
  queue.flush();
  for (const std::string& p : payloads) {
    Bytes buf(16);
    const std::size_t n = peer.receive(asio::buffer(buf));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(n)), p);
  }
}

}  // namespace
}  // namespace turn::testing
