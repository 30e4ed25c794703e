#pragma once

// Packet-info control messages, for the POSIX files that receive and send with msghdr: the
// address a datagram arrived at, and the source a datagram leaves from.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include <asio/ip/address.hpp>

namespace turn::posix {

// Room for the one packet-info control message a datagram carries, of either family. One per
// datagram of a batch, beside the batch's headers; a run of datagrams from one source shares
// the first one's.
union Control {
  cmsghdr header;
  std::uint8_t bytes[CMSG_SPACE(sizeof(in6_pktinfo))];
};
static_assert(sizeof(Control) >= CMSG_SPACE(sizeof(in_pktinfo)));

// The address a received datagram arrived at, from its packet info: IPV6_PKTINFO on an IPv6
// socket (IPv4-mapped for IPv4 traffic on a dual-stack one), IP_PKTINFO on an IPv4 socket.
// Unspecified when the socket was not asked to report it.
inline asio::ip::address arrivalOf(msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &info.ipi6_addr, b.size());
      const asio::ip::address_v6 v6(b);
      if (v6.is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
      }
      return v6;
    }
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      return asio::ip::address_v4(ntohl(info.ipi_addr.s_addr));
    }
  }
  return {};
}

// Points `h` at a control message that sends from `local`, built in `c`, on a socket of the
// family of `h`'s destination; leaves `h` without one when `local` is unspecified or of the
// other family. The interface index stays 0, so the system routes by the source alone.
inline void setSource(msghdr& h, const asio::ip::address& local, Control& c) {
  h.msg_control = nullptr;
  h.msg_controllen = 0;
  if (local.is_unspecified()) {
    return;
  }
  const auto family = static_cast<const sockaddr*>(h.msg_name)->sa_family;
  h.msg_control = c.bytes;
  if (family == AF_INET6) {
    in6_pktinfo info{};
    const auto b = local.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, local.to_v4())
                                       .to_bytes()
                                 : local.to_v6().to_bytes();
    std::memcpy(&info.ipi6_addr, b.data(), b.size());
    h.msg_controllen = CMSG_SPACE(sizeof info);
    cmsghdr* m = CMSG_FIRSTHDR(&h);
    m->cmsg_level = IPPROTO_IPV6;
    m->cmsg_type = IPV6_PKTINFO;
    m->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(m), &info, sizeof info);
  } else if (family == AF_INET && local.is_v4()) {
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(local.to_v4().to_uint());
    h.msg_controllen = CMSG_SPACE(sizeof info);
    cmsghdr* m = CMSG_FIRSTHDR(&h);
    m->cmsg_level = IPPROTO_IP;
    m->cmsg_type = IP_PKTINFO;
    m->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(m), &info, sizeof info);
  } else {
    h.msg_control = nullptr;
  }
}

}  // namespace turn::posix
