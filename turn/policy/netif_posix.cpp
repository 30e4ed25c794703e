#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "turn/policy/netif.hpp"

namespace turn {

std::expected<std::vector<asio::ip::address>, std::string> listInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  std::vector<asio::ip::address> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) {
      continue;
    }
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      out.emplace_back(asio::ip::address_v4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  freeifaddrs(list);
  return out;
}

std::expected<std::vector<asio::ip::address_v4>, std::string> listBroadcastAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  std::vector<asio::ip::address_v4> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET ||
        (i->ifa_flags & IFF_BROADCAST) == 0) {
      continue;
    }
    const auto v4 = [](const sockaddr* sa) {
      return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    };
    // The subnet's last address takes broadcasts whether or not one was configured (an address
    // added without "brd"), as the system's own table has it; a /31 or /32 has none (RFC 3021).
    if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET) {
      const std::uint32_t mask = v4(i->ifa_netmask);
      if (mask < 0xFFFFFFFEu) {
        out.emplace_back(v4(i->ifa_addr) | ~mask);
      }
    }
    // Where no broadcast address was configured, glibc leaves the interface's own address in
    // this field, which must never pass for a broadcast one.
    if (i->ifa_broadaddr != nullptr && i->ifa_broadaddr->sa_family == AF_INET) {
      const asio::ip::address_v4 configured(v4(i->ifa_broadaddr));
      if (configured != asio::ip::address_v4::any() && configured.to_uint() != v4(i->ifa_addr) &&
          std::find(out.begin(), out.end(), configured) == out.end()) {
        out.push_back(configured);
      }
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace turn
