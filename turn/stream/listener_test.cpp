#include "turn/stream/listener.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "turn/core/deadline.hpp"
#include "turn/core/diag.hpp"
#include "turn/policy/limits.hpp"

namespace turn {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// A STUN Binding request: 20 bytes, the magic cookie, no attributes.
std::vector<std::uint8_t> bindingRequest() {
  return {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
}

// Connections from one client to a listener on loopback, served on `io_`.
struct ListenerTest : ::testing::Test {
  asio::io_context io_;
  Logger log_{"turn", Level::Error, [](std::string_view) {}};

  std::shared_ptr<StreamListener> listen(tcp::acceptor& acceptor, StreamLimits limits,
                                         StreamHandler handler) {
    auto listener = std::make_shared<StreamListener>(io_, acceptor, nullptr, limits, nullptr, 1600,
                                                     log_, systemDeadlineClock());
    listener->start(std::move(handler));
    return listener;
  }

  std::uint64_t closes(const StreamListener& l, StreamClose why) const {
    Stats s;
    l.count(s);
    return s.streamClosed[static_cast<std::size_t>(StreamTransport::Tcp)]
                         [static_cast<std::size_t>(why)];
  }
};

// A client that sends requests and never reads its answers is not read while its answers wait:
// what it can make the relay handle is bounded by the pause mark and the socket buffers, not
// by what it sends. Once it reads, its connection is read again.
TEST_F(ListenerTest, AClientThatDoesNotReadIsNotRead) {
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  StreamLimits limits;
  limits.outputQueue = 64 * 1024;
  limits.readPause = 16 * 1024;
  limits.socketBuffer = 4096;
  std::size_t handled = 0;
  std::shared_ptr<StreamListener> listener;
  const std::vector<std::uint8_t> answer(512, 0);
  listener = listen(
      acceptor, limits,
      StreamHandler{
          .message =
              [&](ByteView, const asio::ip::udp::endpoint& client, const asio::ip::address& local) {
                ++handled;
                (void)listener->send(ByteView(answer.data(), answer.size()), client, local);
              },
          .closed = {},
          .holdsAllocation = {},
          .batch = {}});
  tcp::socket client(io_);
  client.open(tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(4096));
  client.set_option(asio::socket_base::send_buffer_size(64 * 1024));
  client.connect(acceptor.local_endpoint());
  client.non_blocking(true);

  // 4 MB of requests offered for at most 3 s: a connection that is read throughout takes them.
  const auto request = bindingRequest();
  std::vector<std::uint8_t> chunk;
  for (int i = 0; i < 200; ++i) {
    chunk.insert(chunk.end(), request.begin(), request.end());
  }
  constexpr std::size_t kOffered = 4'000'000;
  std::size_t sent = 0;
  const auto offer = [&](std::chrono::steady_clock::duration within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (sent < kOffered && std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      sent += client.write_some(asio::buffer(chunk), ec);
      io_.run_for(1ms);
    }
  };
  offer(3s);
  EXPECT_LT(sent, kOffered) << "the relay read all the client sent";
  // Beyond what the pause mark allows, at most one read's worth of requests (64 KiB) was
  // handled before reading stopped.
  EXPECT_LT(handled, limits.readPause / answer.size() + 64 * 1024 / request.size() + 1);
  const std::size_t before = handled;
  offer(300ms);
  EXPECT_EQ(handled, before) << "the connection was read while its answers waited";

  // The client reads what waits for it: the relay reads it again.
  std::vector<std::uint8_t> sink(64 * 1024);
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (handled == before && std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    (void)client.read_some(asio::buffer(sink), ec);
    io_.run_for(1ms);
  }
  EXPECT_GT(handled, before);
  EXPECT_EQ(listener->connections(), 1u);
  listener->close();
}

// A second connection from a client address and port that already hold one (to another of the
// host's addresses) is refused and counted; the first goes on, and closing the listener with it
// open frees everything.
TEST_F(ListenerTest, ASecondConnectionFromOneClientPortIsRefused) {
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::any(), 0));
  const auto port = acceptor.local_endpoint().port();
  std::vector<asio::ip::udp::endpoint> seen;
  std::size_t closedTold = 0;
  auto listener =
      listen(acceptor, StreamLimits{},
             StreamHandler{.message = [&](ByteView, const asio::ip::udp::endpoint& client,
                                          const asio::ip::address&) { seen.push_back(client); },
                           .closed = [&](const asio::ip::udp::endpoint&) { ++closedTold; },
                           .holdsAllocation = {},
                           .batch = {}});
  io_.run_for(10ms);
  const auto open = [&](const char* to, std::uint16_t from) {
    auto s = std::make_unique<tcp::socket>(io_);
    s->open(tcp::v4());
    s->set_option(asio::socket_base::reuse_address(true));
    s->bind(tcp::endpoint(asio::ip::make_address("127.0.0.5"), from));
    s->connect(tcp::endpoint(asio::ip::make_address(to), port));
    return s;
  };
  auto first = open("127.0.0.1", 0);
  const auto from = first->local_endpoint().port();
  io_.run_for(50ms);
  auto second = open("127.0.0.2", from);
  io_.run_for(50ms);

  EXPECT_EQ(listener->connections(), 1u);
  EXPECT_EQ(closes(*listener, StreamClose::Duplicate), 1u);
  second->non_blocking(true);
  std::uint8_t byte = 0;
  std::error_code ec;
  io_.run_for(20ms);
  (void)second->read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

  const auto request = bindingRequest();
  asio::write(*first, asio::buffer(request));
  for (int i = 0; i < 100 && seen.empty(); ++i) {
    io_.run_for(5ms);
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].port(), from);
  listener->close();
  EXPECT_EQ(listener->connections(), 0u);
  EXPECT_EQ(closedTold, 1u);
  EXPECT_EQ(closes(*listener, StreamClose::Shutdown), 1u);
}

// The budget: the caps, the descriptors that the server's clients hold over every transport,
// and the handshake rates, per source (loopback included) and in all, charged to TLS only.
TEST(ConnectionBudget, CapsDescriptorsAndHandshakes) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const auto a = asio::ip::make_address("127.0.0.2");
  const auto b = asio::ip::make_address("198.51.100.7");
  const auto sameSlash64 =
      std::pair(asio::ip::make_address("2001:db8::1"), asio::ip::make_address("2001:db8::2"));
  StreamLimits limits;
  limits.handshakesPerSecond = 10;
  limits.handshakeBurst = 8;
  limits.handshakesPerSourcePerSecond = 1;
  limits.handshakeBurstPerSource = 3;
  auto holdings = std::make_shared<Holdings>();
  ConnectionBudget budget(limits, holdings, 100);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(budget.admit(a, true, t0), std::nullopt) << i;
  }
  EXPECT_EQ(budget.admit(a, true, t0), StreamClose::HandshakeBudget);
  EXPECT_EQ(budget.admit(a, false, t0), std::nullopt) << "plain TCP has no handshake";
  // One /64 is one source.
  EXPECT_EQ(budget.admit(sameSlash64.first, true, t0), std::nullopt);
  EXPECT_EQ(budget.admit(sameSlash64.first, true, t0), std::nullopt);
  EXPECT_EQ(budget.admit(sameSlash64.second, true, t0), std::nullopt);
  EXPECT_EQ(budget.admit(sameSlash64.second, true, t0), StreamClose::HandshakeBudget);
  // Eight handshakes at t0 spend the burst in all: a source with its own budget left waits too.
  EXPECT_EQ(budget.admit(b, true, t0), std::nullopt);
  EXPECT_EQ(budget.admit(b, true, t0), std::nullopt);
  EXPECT_EQ(budget.admit(b, true, t0), StreamClose::HandshakeBudget);
  EXPECT_EQ(budget.admit(a, true, t0 + 1s), std::nullopt) << "the rates refill";
  EXPECT_EQ(budget.open(), 10u);
  EXPECT_EQ(holdings->connections(), 10u);

  // Allocations elsewhere (UDP) and these connections share one descriptor ceiling.
  for (int i = 0; i < 90; ++i) {
    holdings->addAllocation("u", static_cast<std::uint16_t>(50000 + i));
  }
  EXPECT_EQ(holdings->descriptors(), 100u);
  EXPECT_EQ(budget.admit(b, false, t0 + 1s), StreamClose::ConnectionCap);
  budget.release(a);
  EXPECT_EQ(holdings->descriptors(), 99u);
  EXPECT_EQ(budget.admit(b, false, t0 + 1s), std::nullopt);
}

}  // namespace
}  // namespace turn
