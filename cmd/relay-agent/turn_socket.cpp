#include "cmd/relay-agent/turn_socket.hpp"

#include <system_error>

#include <asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include "turn/io/socket_io.hpp"

namespace agent {
namespace {

constexpr std::int64_t kMaxPort = 65535;

// Errors that mean the host has no usable IPv6, so the IPv4 wildcard serves alone.
bool noIpv6(const std::error_code& ec) {
  return ec == std::errc::address_family_not_supported || ec == std::errc::address_not_available ||
         ec == std::errc::protocol_not_supported || ec == std::errc::no_protocol_option;
}

// The bound socket, set to serve many clients: one unreachable client must not fail its reads.
std::expected<asio::ip::udp::socket, std::string> served(asio::ip::udp::socket socket) {
  if (const auto ec = turn::ignorePeerUnreachable(socket); ec) {
    return std::unexpected(ec.message());
  }
  return socket;
}

}  // namespace

std::expected<asio::ip::udp::socket, std::string> openTurnSocket(asio::io_context& io,
                                                                 std::int64_t port) {
  // The setting is a 64-bit integer; a narrowing cast would quietly listen elsewhere.
  if (port < 0 || port > kMaxPort) {
    return std::unexpected(fmt::format("address {}: invalid port", port));
  }
  const auto p = static_cast<asio::ip::port_type>(port);
  asio::ip::udp::socket socket(io);
  std::error_code ec;

  // Dual stack first: the IPv6 wildcard with IPv4-mapped addresses takes both families.
  socket.open(asio::ip::udp::v6(), ec);
  if (!ec) {
    ec = turn::bindExclusively(socket);
    if (!ec) {
      socket.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) {
      socket.bind({asio::ip::address_v6::any(), p}, ec);
      if (!ec) {
        return served(std::move(socket));
      }
    }
    if (!noIpv6(ec)) {
      return std::unexpected(ec.message());
    }
    std::error_code ignored;
    socket.close(ignored);
  } else if (!noIpv6(ec)) {
    return std::unexpected(ec.message());
  }

  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) {
    ec = turn::bindExclusively(socket);
  }
  if (ec) {
    return std::unexpected(ec.message());
  }
  socket.bind({asio::ip::address_v4::any(), p}, ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  return served(std::move(socket));
}

std::expected<asio::ip::tcp::acceptor, std::string> openStreamListener(
    asio::io_context& io, const ListenAddress& address) {
  std::error_code ec;
  const auto ip = asio::ip::make_address(address.host, ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  const asio::ip::tcp::endpoint at(ip, address.port);
  asio::ip::tcp::acceptor acceptor(io);
  if (acceptor.open(at.protocol(), ec); ec) {
    return std::unexpected(ec.message());
  }
  if (ec = turn::prepareListener(acceptor); ec) {
    return std::unexpected(ec.message());
  }
  if (ip.is_v6()) {
    // "[::]:443" takes IPv4 clients too where the host allows it, as the TURN socket does.
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (acceptor.bind(at, ec); ec) {
    return std::unexpected(ec.message());
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return std::unexpected(ec.message());
  }
  return acceptor;
}

}  // namespace agent
