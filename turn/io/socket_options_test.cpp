// What a serving socket is asked for beyond Asio's options, through the seam, on every platform:
// an unreachable peer does not fail the next read, and no other socket can share its port.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <expected>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>

#include "turn/io/socket_io.hpp"

namespace turn {
namespace {

using udp = asio::ip::udp;
using namespace std::chrono_literals;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// Receives one datagram within about two seconds, or gives the error that ended the wait.
std::expected<std::string, std::error_code> receiveOne(udp::socket& socket) {
  std::array<std::uint8_t, 64> buf{};
  Datagram d;
  d.data = buf.data();
  d.capacity = buf.size();
  for (int tries = 0; tries < 200; ++tries) {
    std::error_code ec;
    if (receiveBatch(socket, std::span(&d, 1), ec) == 1) {
      return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d.size));
    }
    if (ec) {
      return std::unexpected(ec);
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::unexpected(std::make_error_code(std::errc::timed_out));
}

// A datagram to a closed port draws an ICMP port-unreachable; the socket's next reads still
// bring the datagrams of other peers, for both a plain IPv4 and a dual-stack socket.
TEST(SocketOptions, UnreachablePeerDoesNotFailTheNextRead) {
  for (const bool dualStack : {false, true}) {
    SCOPED_TRACE(dualStack ? "dual stack" : "IPv4");
    asio::io_context io;
    udp::socket relay(io);
    std::error_code ec;
    relay.open(dualStack ? udp::v6() : udp::v4(), ec);
    ASSERT_FALSE(ec) << ec.message();
    if (dualStack) {
      relay.set_option(asio::ip::v6_only(false), ec);
      ASSERT_FALSE(ec) << ec.message();
      relay.bind({asio::ip::address_v6::any(), 0}, ec);
    } else {
      relay.bind({kLoopback, 0}, ec);
    }
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(ignorePeerUnreachable(relay));
    const udp::endpoint relayAt(kLoopback, relay.local_endpoint().port());

    // A port that was open a moment ago and is closed now.
    udp::endpoint gone;
    {
      udp::socket closed(io, {kLoopback, 0});
      gone = closed.local_endpoint();
    }
    udp::socket peer(io, {kLoopback, 0});
    for (int round = 0; round < 3; ++round) {
      const std::string probe = "to nobody";
      const auto to = dualStack ? udp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"),
                                                gone.port())
                                : gone;
      relay.send_to(asio::buffer(probe), to, 0, ec);
      ASSERT_FALSE(ec) << ec.message();
      std::this_thread::sleep_for(20ms);  // time for the ICMP answer to come back
      const std::string hello = "hello " + std::to_string(round);
      peer.send_to(asio::buffer(hello), relayAt);
      auto got = receiveOne(relay);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, hello);
    }
  }
}

// A socket bound exclusively keeps its port: another socket cannot bind it, not even with
// address reuse asked for, and can once it is closed.
TEST(SocketOptions, ExclusiveBindKeepsThePort) {
  asio::io_context io;
  udp::socket owner(io);
  std::error_code ec;
  owner.open(udp::v4(), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_FALSE(bindExclusively(owner));
  owner.bind({asio::ip::address_v4::any(), 0}, ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto port = owner.local_endpoint().port();

  for (const auto& address : {asio::ip::address(asio::ip::address_v4::any()), kLoopback}) {
    udp::socket intruder(io);
    intruder.open(udp::v4(), ec);
    ASSERT_FALSE(ec) << ec.message();
    intruder.set_option(asio::socket_base::reuse_address(true), ec);
    ASSERT_FALSE(ec) << ec.message();
    intruder.bind({address, port}, ec);
    // Linux says the address is in use; Windows refuses access to an exclusively bound port.
    EXPECT_TRUE(ec == asio::error::address_in_use || ec == asio::error::access_denied)
        << address.to_string() << ": " << ec.message();
  }

  owner.close();
  udp::socket next(io);
  next.open(udp::v4(), ec);
  next.bind({asio::ip::address_v4::any(), port}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace turn
