// Datagram I/O on Windows: Winsock has no recvmmsg or sendmmsg, so a batch is a loop of single
// non-blocking calls, with the same results as on Linux. Receives go through WSARecvMsg, which
// also hands back the packet info of a socket asked for it (IP_PKTINFO, IPV6_PKTINFO); a
// datagram with a chosen source goes through WSASendMsg with an IN_PKTINFO or IN6_PKTINFO
// control message, every other one through a plain sendto.

#include <winsock2.h>
// winsock2.h first: the other two need its types.
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/ip/v6_only.hpp>
#include <atomic>
#include <cstring>

#include "turn/io/socket_io.hpp"

namespace turn {
namespace {

// The calls below must never block: the reader drains what is waiting and returns to the loop.
// Asio's flag only makes its synchronous calls return would_block; its asynchronous waits are
// unaffected. Asio sets it on the socket itself, so the Winsock calls made directly on the
// handle do not block either.
void makeNonBlocking(asio::ip::udp::socket& socket, std::error_code& ec) {
  if (!socket.non_blocking()) {
    socket.non_blocking(true, ec);
  }
}

std::error_code lastError() { return {::WSAGetLastError(), asio::error::get_system_category()}; }

// WSARecvMsg is an extension function: Winsock hands out its address through an ioctl on a
// socket. The base TCP/IP provider gives the same address for every socket, so it is asked
// once, by the first socket that needs it, and kept for all.
std::atomic<LPFN_WSARECVMSG> recvMsgFunction{nullptr};

LPFN_WSARECVMSG loadRecvMsg(SOCKET s, std::error_code& ec) {
  if (LPFN_WSARECVMSG f = recvMsgFunction.load(std::memory_order_acquire)) {
    return f;
  }
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG f = nullptr;
  DWORD returned = 0;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &f, sizeof f, &returned,
                 nullptr, nullptr) == SOCKET_ERROR) {
    ec = lastError();
    return nullptr;
  }
  if (f == nullptr) {
    ec = std::make_error_code(std::errc::operation_not_supported);
    return nullptr;
  }
  recvMsgFunction.store(f, std::memory_order_release);
  return f;
}

// Room for the packet-info control messages a received datagram carries: on a dual-stack
// socket an IPv4 datagram may bring both kinds.
union Control {
  WSACMSGHDR header;
  char bytes[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO)) + WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
};

// The address a received datagram arrived at, in plain form, from its packet info: IN_PKTINFO
// for IPv4 (on a dual-stack socket too), IN6_PKTINFO for IPv6 (IPv4-mapped for IPv4 traffic
// where the system reports it so). Unspecified when the socket was not asked to report it.
asio::ip::address arrivalOf(WSAMSG& m) {
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&m); c != nullptr; c = WSA_CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &info.ipi_addr, b.size());
      return asio::ip::address_v4(b);
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      IN6_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &info.ipi6_addr, b.size());
      const asio::ip::address_v6 v6(b);
      if (v6.is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
      }
      return v6;
    }
  }
  return {};
}

// One receive through WSARecvMsg, with the results receive_from gives and the arrival address.
std::size_t receiveOne(LPFN_WSARECVMSG recvMsg, SOCKET s, Datagram& d, std::error_code& rc) {
  WSABUF buffer{static_cast<ULONG>(d.capacity), reinterpret_cast<char*>(d.data)};
  Control control;
  WSAMSG m{};
  m.name = static_cast<sockaddr*>(static_cast<void*>(d.peer.data()));
  m.namelen = static_cast<INT>(d.peer.capacity());
  m.lpBuffers = &buffer;
  m.dwBufferCount = 1;
  m.Control = {sizeof control.bytes, control.bytes};
  DWORD received = 0;
  if (recvMsg(s, &m, &received, nullptr, nullptr) == SOCKET_ERROR) {
    rc = lastError();
    if (rc != asio::error::message_size) {
      return 0;
    }
  } else if ((m.dwFlags & MSG_TRUNC) != 0) {
    rc = asio::error::message_size;
  }
  d.peer.resize(static_cast<std::size_t>(m.namelen));
  d.local = arrivalOf(m);
  return received;
}

// The plain form of `a`: an IPv4-mapped address as the IPv4 address it maps.
asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// Where `local` is given, one send through WSASendMsg from it. An IPv4 source goes as
// IN_PKTINFO, also on a dual-stack socket sending to an IPv4-mapped peer, which is how Windows
// takes it there; an IPv6 source as IN6_PKTINFO. The interface index stays 0, so the system
// routes by the source alone. A source of another family than the peer's is left out and the
// route picks it. Returns false when no control message applies, for the caller's plain send.
bool sendFrom(SOCKET s, Datagram& d, std::error_code& rc) {
  if (d.local.is_unspecified()) {
    return false;
  }
  const asio::ip::address source = plain(d.local);
  if (source.is_v4() != plain(d.peer.address()).is_v4()) {
    return false;
  }
  union {
    WSACMSGHDR header;
    char bytes[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO))];
  } control{};
  WSACMSGHDR* c = &control.header;
  ULONG length = 0;
  if (source.is_v4()) {
    IN_PKTINFO info{};
    const auto b = source.to_v4().to_bytes();
    std::memcpy(&info.ipi_addr, b.data(), b.size());
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof info);
    std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
    length = WSA_CMSG_SPACE(sizeof info);
  } else {
    IN6_PKTINFO info{};
    const auto b = source.to_v6().to_bytes();
    std::memcpy(&info.ipi6_addr, b.data(), b.size());
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof info);
    std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
    length = WSA_CMSG_SPACE(sizeof info);
  }
  WSABUF buffer{static_cast<ULONG>(d.size), reinterpret_cast<char*>(d.data)};
  WSAMSG m{};
  m.name = static_cast<sockaddr*>(static_cast<void*>(d.peer.data()));
  m.namelen = static_cast<INT>(d.peer.size());
  m.lpBuffers = &buffer;
  m.dwBufferCount = 1;
  m.Control = {length, control.bytes};
  DWORD sent = 0;
  rc.clear();
  if (::WSASendMsg(s, &m, 0, &sent, nullptr, nullptr) == SOCKET_ERROR) {
    rc = lastError();
  }
  return true;
}

}  // namespace

std::size_t receiveBatch(asio::ip::udp::socket& socket, std::span<Datagram> batch,
                         std::error_code& ec) {
  ec.clear();
  if (fault::takeReceiveFault(ec)) {
    return 0;
  }
  makeNonBlocking(socket, ec);
  if (ec) {
    return 0;
  }
  // Without WSARecvMsg (never on Windows itself) the datagrams still come, without arrival
  // addresses.
  std::error_code unused;
  const LPFN_WSARECVMSG recvMsg = loadRecvMsg(socket.native_handle(), unused);
  const std::size_t count = std::min(batch.size(), kMaxBatch);
  for (std::size_t i = 0; i < count; ++i) {
    Datagram& d = batch[i];
    std::error_code rc;
    d.local = asio::ip::address();
    const std::size_t n =
        recvMsg != nullptr ? receiveOne(recvMsg, socket.native_handle(), d, rc)
                           : socket.receive_from(asio::buffer(d.data, d.capacity), d.peer, 0, rc);
    if (rc == asio::error::message_size) {
      // Winsock fills the buffer, drops the rest and says so; the datagram still counts.
      d.size = d.capacity;
      d.truncated = true;
      continue;
    }
    if (rc) {
      if (i == 0 && rc != asio::error::would_block) {
        ec = rc;
      }
      return i;
    }
    d.size = n;
    d.truncated = false;
  }
  return count;
}

void sendBatch(asio::ip::udp::socket& socket, std::span<Datagram> batch) {
  std::error_code ec;
  makeNonBlocking(socket, ec);
  // A full send buffer drains at the speed of the path behind it: the datagram that finds it
  // full and every later one of the batch are dropped at once, and the loop goes on.
  for (std::size_t i = 0; i < batch.size();) {
    Datagram& d = batch[i];
    std::error_code rc;
    if (fault::takeSendFault()) {
      rc = asio::error::would_block;
    } else if (!sendFrom(socket.native_handle(), d, rc)) {
      socket.send_to(asio::buffer(d.data, d.size), d.peer, 0, rc);
    }
    if (rc == asio::error::would_block) {
      for (; i < batch.size(); ++i) {
        batch[i].error = sendBufferFull();
      }
      return;
    }
    d.error = rc;
    ++i;
  }
}

std::error_code reportArrivalAddresses(asio::ip::udp::socket& socket) {
  std::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) {
    return ec;
  }
  if (loadRecvMsg(socket.native_handle(), ec) == nullptr) {
    return ec;
  }
  const auto enable = [&](int level, int option) {
    const DWORD on = TRUE;
    if (::setsockopt(socket.native_handle(), level, option, reinterpret_cast<const char*>(&on),
                     sizeof on) == SOCKET_ERROR) {
      ec = lastError();
    }
    return !ec;
  };
  if (!local.address().is_v6()) {
    enable(IPPROTO_IP, IP_PKTINFO);
    return ec;
  }
  if (!enable(IPPROTO_IPV6, IPV6_PKTINFO)) {
    return ec;
  }
  // A dual-stack socket reports its IPv4 traffic only when asked at the IPv4 level as well.
  asio::ip::v6_only v6Only;
  socket.get_option(v6Only, ec);
  if (!ec && !v6Only.value()) {
    enable(IPPROTO_IP, IP_PKTINFO);
  }
  return ec;
}

std::error_code ignorePeerUnreachable(asio::ip::udp::socket& socket) {
  // Without this, Winsock turns the ICMP port-unreachable for one peer into WSAECONNRESET on
  // the next receive, whoever that datagram is from.
  BOOL report = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
                 &returned, nullptr, nullptr) == SOCKET_ERROR) {
    return lastError();
  }
  return {};
}

std::error_code bindExclusively(asio::ip::udp::socket& socket) {
  // Without this, another process could bind the same port with SO_REUSEADDR and take
  // datagrams meant for the relay.
  BOOL exclusive = TRUE;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) == SOCKET_ERROR) {
    return lastError();
  }
  return {};
}

std::error_code prepareListener(asio::ip::tcp::acceptor& acceptor) {
  BOOL exclusive = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) == SOCKET_ERROR) {
    return lastError();
  }
  return {};
}

}  // namespace turn
