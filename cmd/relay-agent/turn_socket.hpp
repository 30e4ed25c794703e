#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "cmd/relay-agent/metrics/metrics_server.hpp"

namespace agent {

/// Opens the TURN socket: UDP on the wildcard address and `port`, widened to the IPv6 wildcard
/// with IPv4-mapped addresses where the host allows it. Error: `address <port>: invalid port`
/// for a port outside 0..65535, else the system's error text.
std::expected<asio::ip::udp::socket, std::string> openTurnSocket(asio::io_context& io,
                                                                 std::int64_t port);

/// Opens a listener for TURN over TCP or TLS on `address` (port 0: the system picks one), kept
/// for the port as a restart needs it. Error: the system's error text.
std::expected<asio::ip::tcp::acceptor, std::string> openStreamListener(
    asio::io_context& io, const ListenAddress& address);

}  // namespace agent
