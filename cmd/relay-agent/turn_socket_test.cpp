// The TURN socket: the port range, dual stack, and a port in use.

#include "cmd/relay-agent/turn_socket.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

struct Received {
  std::string payload;
  udp::endpoint from;
};

// Runs the loop until one datagram arrives on `socket`, for at most 2 s.
std::optional<Received> receiveOne(asio::io_context& io, udp::socket& socket) {
  std::optional<Received> got;
  char buf[256];
  udp::endpoint from;
  socket.async_receive_from(asio::buffer(buf), from, [&](std::error_code ec, std::size_t n) {
    if (!ec) {
      got = Received{std::string(buf, n), from};
    }
  });
  io.restart();
  io.run_for(2s);
  if (!got) {
    socket.cancel();
    io.restart();
    io.run_for(100ms);
  }
  return got;
}

// Ports outside 0..65535 are refused with a text naming the port, never wrapped onto a
// port in range.
TEST(OpenTurnSocket, RefusesPortsOutsideTheUdpRange) {
  asio::io_context io;
  for (std::int64_t port :
       {std::int64_t{-1}, std::int64_t{65536}, std::int64_t{65536 + 3478},
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    auto socket = agent::openTurnSocket(io, port);
    ASSERT_FALSE(socket.has_value()) << port;
    EXPECT_EQ(socket.error(), fmt::format("address {}: invalid port", port));
  }
}

// Port 0 gets a port the system picks; IPv4 clients reach it, and IPv6 clients too where the
// socket is dual-stack.
TEST(OpenTurnSocket, PortZeroServesIpv4AndIpv6Clients) {
  asio::io_context io;
  auto socket = agent::openTurnSocket(io, 0);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  const udp::endpoint local = socket->local_endpoint();
  ASSERT_NE(local.port(), 0);
  EXPECT_TRUE(local.address().is_unspecified());

  udp::socket v4(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  v4.send_to(asio::buffer(std::string("from v4")),
             udp::endpoint(asio::ip::address_v4::loopback(), local.port()));
  auto got = receiveOne(io, *socket);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, "from v4");
  EXPECT_EQ(got->from.port(), v4.local_endpoint().port());
  const auto sender = got->from.address();
  EXPECT_TRUE(sender == asio::ip::address_v4::loopback() ||
              sender ==
                  asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::address_v4::loopback()))
      << sender.to_string();

  if (!local.address().is_v6()) {
    GTEST_SKIP() << "this host gives no dual-stack socket; IPv4 only";
  }
  std::error_code ec;
  udp::socket v6(io);
  v6.open(udp::v6(), ec);
  if (!ec) {
    v6.bind(udp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  }
  if (ec) {
    GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  v6.send_to(asio::buffer(std::string("from v6")),
             udp::endpoint(asio::ip::address_v6::loopback(), local.port()));
  got = receiveOne(io, *socket);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, "from v6");
  EXPECT_EQ(got->from, v6.local_endpoint());
}

// A port already in use fails with the system's error text.
TEST(OpenTurnSocket, PortInUseFailsWithTheSystemText) {
  asio::io_context io;
  const std::string inUse = std::make_error_code(std::errc::address_in_use).message();

  udp::socket holder(io, udp::endpoint(asio::ip::address_v4::any(), 0));
  auto socket = agent::openTurnSocket(io, holder.local_endpoint().port());
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error(), inUse);

  auto first = agent::openTurnSocket(io, 0);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = agent::openTurnSocket(io, first->local_endpoint().port());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), inUse);
}

}  // namespace
