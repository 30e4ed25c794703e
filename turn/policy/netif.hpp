#pragma once

// The host's network interfaces, behind a seam of their own so that another platform can list
// them, and tell when they change, its way.

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace turn {

/// Every address of every network interface of the host. Error: the system's error text.
std::expected<std::vector<asio::ip::address>, std::string> listInterfaceAddresses();

/// The IPv4 broadcast address of every interface that has one (the subnet's last address).
/// Error: the system's error text.
std::expected<std::vector<asio::ip::address_v4>, std::string> listBroadcastAddresses();

/// A running watch of the host's addresses; destroying it stops it, and its callback is not
/// called afterwards.
class AddressWatch {
 public:
  virtual ~AddressWatch() = default;
};

/// Called on the loop with the host's addresses, as listInterfaceAddresses() gives them, each
/// time they may have changed.
using AddressesChanged = std::function<void(std::vector<asio::ip::address>)>;

/// How often the addresses are read again where the system does not tell of a change.
inline constexpr std::chrono::seconds kAddressPoll{5};

/// Watches the host's addresses on `io`: the system's notifications where it has them (netlink
/// on Linux), else a re-read every `poll`. `changed` is called once soon after the start, so
/// that nothing that changed before the watch began is missed, and then on every change. A
/// failed re-read is skipped. Must be destroyed before `io`.
std::unique_ptr<AddressWatch> watchInterfaceAddresses(
    asio::io_context& io, AddressesChanged changed, std::chrono::milliseconds poll = kAddressPoll);

/// The portable form of the watch: a re-read every `poll`, the first at once. For the platform
/// files.
std::unique_ptr<AddressWatch> pollInterfaceAddresses(asio::io_context& io, AddressesChanged changed,
                                                     std::chrono::milliseconds poll);

}  // namespace turn
