#pragma once

// The host's network interfaces, behind a seam of their own so that another platform can list
// them its way.

#include <expected>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

namespace turn {

/// Every address of every network interface of the host. Error: the system's error text.
std::expected<std::vector<asio::ip::address>, std::string> listInterfaceAddresses();

/// The IPv4 broadcast address of every interface that has one (the subnet's last address).
/// Error: the system's error text.
std::expected<std::vector<asio::ip::address_v4>, std::string> listBroadcastAddresses();

}  // namespace turn
