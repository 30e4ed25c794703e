// The host's interface addresses on Windows, from GetAdaptersAddresses (iphlpapi.dll).

#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: iphlpapi.h needs its types.
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include <asio/error.hpp>

#include "turn/policy/netif.hpp"

namespace turn {

std::expected<std::vector<asio::ip::address>, std::string> listInterfaceAddresses() {
  // The list's size is known only after a call; it may grow between calls, so try a few times.
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc == ERROR_NO_DATA) {
    return std::vector<asio::ip::address>{};
  }
  if (rc != NO_ERROR) {
    return std::unexpected(
        std::error_code(static_cast<int>(rc), asio::error::get_system_category()).message());
  }
  std::vector<asio::ip::address> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) {
        continue;
      }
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
    }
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

}  // namespace turn
