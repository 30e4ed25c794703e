// The host's interface addresses on Windows, from GetAdaptersAddresses (iphlpapi.dll).

#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: iphlpapi.h needs its types.
#include <iphlpapi.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <asio/error.hpp>

#include "turn/policy/netif.hpp"

namespace turn {

namespace {

// The adapters' list from GetAdaptersAddresses in `buffer`. Error: the system's text; an empty
// buffer when there are no adapters.
std::expected<void, std::string> adapters(std::vector<unsigned char>& buffer) {
  // The list's size is known only after a call; it may grow between calls, so try a few times.
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  ULONG size = 16 * 1024;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc == ERROR_NO_DATA) {
    buffer.clear();
    return {};
  }
  if (rc != NO_ERROR) {
    return std::unexpected(
        std::error_code(static_cast<int>(rc), asio::error::get_system_category()).message());
  }
  return {};
}

// Calls `each` with every unicast address of every adapter that has a socket address. Error:
// the adapters' list could not be read.
template <typename Each>
std::expected<void, std::string> eachUnicast(Each each) {
  std::vector<unsigned char> buffer;
  if (auto listed = adapters(buffer); !listed) {
    return listed;
  }
  if (buffer.empty()) {
    return {};
  }
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr != nullptr) {
        each(*u);
      }
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<asio::ip::address>, std::string> listInterfaceAddresses() {
  std::vector<asio::ip::address> out;
  auto listed = eachUnicast([&out](const IP_ADAPTER_UNICAST_ADDRESS& u) {
    const sockaddr* sa = u.Address.lpSockaddr;
    if (sa->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      out.emplace_back(asio::ip::address_v4(b));
    } else if (sa->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  });
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  return out;
}

// Windows could tell of changes (NotifyUnicastIpAddressChange), but on a thread of its own;
// a re-read on the loop needs no hand-over.
std::unique_ptr<AddressWatch> watchInterfaceAddresses(asio::io_context& io,
                                                      AddressesChanged changed,
                                                      std::chrono::milliseconds poll) {
  return pollInterfaceAddresses(io, std::move(changed), poll);
}

std::expected<std::vector<asio::ip::address_v4>, std::string> listBroadcastAddresses() {
  std::vector<asio::ip::address_v4> out;
  auto listed = eachUnicast([&out](const IP_ADAPTER_UNICAST_ADDRESS& u) {
    const sockaddr* sa = u.Address.lpSockaddr;
    // A /31 or /32 has no broadcast address (RFC 3021).
    if (sa->sa_family != AF_INET || u.OnLinkPrefixLength >= 31) {
      return;
    }
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    const std::uint32_t host = ntohl(sin->sin_addr.s_addr);
    const std::uint32_t hostBits = 0xFFFFFFFFu >> u.OnLinkPrefixLength;
    out.emplace_back(host | hostBits);
  });
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  return out;
}

}  // namespace turn
