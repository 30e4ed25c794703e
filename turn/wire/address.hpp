#pragma once

// Transport addresses as the relay compares, keys and prints them. A dual-stack socket reports
// IPv4 clients in IPv4-mapped form; everything past the socket sees the plain IPv4 form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

namespace turn {

/// An address with any IPv4-mapped IPv6 form turned into plain IPv4.
asio::ip::address normalize(const asio::ip::address& a);
/// The endpoint with its address normalized.
asio::ip::udp::endpoint normalize(const asio::ip::udp::endpoint& ep);
/// "ip:port", IPv6 in brackets, IPv4-mapped addresses as IPv4.
std::string formatAddress(const asio::ip::udp::endpoint& ep);
/// The address alone, as text, IPv4-mapped addresses as IPv4.
std::string formatIp(const asio::ip::address& a);

/// An IP address from text that every platform reads alike: IPv4 as four decimal parts of at
/// most three digits with no leading zero (the system parsers of some platforms also take
/// "127.1" or "010.0.0.1"); IPv6 without a zone or brackets, any embedded IPv4 tail under the
/// same rule. IPv4 text gives an IPv4 address, IPv6 text (IPv4-mapped too) an IPv6 one.
std::optional<asio::ip::address> parseIpText(std::string_view text);

/// An IP address in 16-byte form, IPv4 held as IPv4-mapped, so both forms are one key.
using IpKey = std::array<std::uint8_t, 16>;
/// The key of `a`.
IpKey ipKey(const asio::ip::address& a);
/// The key of the source `a` counts as when what one source may hold is bounded: an IPv4
/// address (plain or IPv4-mapped) by itself, an IPv6 address by its /64, since one host commonly
/// holds a whole /64.
IpKey sourceKey(const asio::ip::address& a);

/// An IP address and port, keyed like IpKey.
struct EndpointKey {
  IpKey ip{};
  std::uint16_t port = 0;
  bool operator==(const EndpointKey&) const = default;
};
/// The key of `ep`.
EndpointKey endpointKey(const asio::ip::udp::endpoint& ep);

/// FNV-1a over the 16 bytes.
struct IpKeyHash {
  std::size_t operator()(const IpKey& k) const noexcept;
};
/// The IP's hash mixed with the port.
struct EndpointKeyHash {
  std::size_t operator()(const EndpointKey& k) const noexcept;
};

}  // namespace turn
