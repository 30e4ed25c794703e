/*
 * Gives each UDP address one canonical form: normalize unwraps IPv4-mapped IPv6 to plain IPv4 for
 * printing and comparison, while the key helpers widen every address to 16 IPv6 bytes, so a host
 * keys and hashes alike whichever family it arrived in.
 */
#include "turn/address.hpp"

#include <fmt/format.h>

namespace turn {

asio::ip::address normalize(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

asio::ip::udp::endpoint normalize(const asio::ip::udp::endpoint& ep) {
  return {normalize(ep.address()), ep.port()};
}

std::string formatIp(const asio::ip::address& a) { return normalize(a).to_string(); }

std::string formatAddress(const asio::ip::udp::endpoint& ep) {
  const asio::ip::address a = normalize(ep.address());
  // IPv6 text is bracketed so the port's colon is not read as part of the address.
  if (a.is_v6()) {
    return fmt::format("[{}]:{}", a.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

IpKey ipKey(const asio::ip::address& a) {
  if (a.is_v4()) {
    return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
  }
  return a.to_v6().to_bytes();
}

EndpointKey endpointKey(const asio::ip::udp::endpoint& ep) {
  return {ipKey(ep.address()), ep.port()};
}

std::size_t IpKeyHash::operator()(const IpKey& k) const noexcept {
  // FNV-1a over the 16 bytes.
  std::uint64_t h = 1469598103934665603ULL;
  for (std::uint8_t b : k) {
    h = (h ^ b) * 1099511628211ULL;
  }
  return static_cast<std::size_t>(h);
}

std::size_t EndpointKeyHash::operator()(const EndpointKey& k) const noexcept {
  return IpKeyHash{}(k.ip) ^ (static_cast<std::size_t>(k.port) * 0x9E3779B97F4A7C15ULL);
}

}  // namespace turn
