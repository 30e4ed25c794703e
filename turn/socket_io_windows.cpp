// Datagram I/O on Windows: Winsock has no recvmmsg or sendmmsg, so a batch is a loop of single
// non-blocking calls through Asio, with the same results as on Linux. Arrival addresses are
// not reported here (that takes WSARecvMsg and WSASendMsg with IP_PKTINFO), so the system picks
// each source by its routes.

#include <winsock2.h>
#include <mswsock.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <asio/error.hpp>

#include "turn/socket_io.hpp"

namespace turn {
namespace {

// The calls below must never block: the reader drains what is waiting and returns to the loop.
// Asio's flag only makes its synchronous calls return would_block; its asynchronous waits are
// unaffected.
void makeNonBlocking(asio::ip::udp::socket& socket, std::error_code& ec) {
  if (!socket.non_blocking()) {
    socket.non_blocking(true, ec);
  }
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
  const std::size_t count = std::min(batch.size(), kMaxBatch);
  for (std::size_t i = 0; i < count; ++i) {
    Datagram& d = batch[i];
    std::error_code rc;
    const std::size_t n = socket.receive_from(asio::buffer(d.data, d.capacity), d.peer, 0, rc);
    d.local = asio::ip::address();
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
  // A full send buffer is waited for, kSendWait at most in all for this call; after that, a
  // datagram that finds it full is dropped.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool spent = false;
  for (std::size_t i = 0; i < batch.size();) {
    Datagram& d = batch[i];
    std::error_code rc;
    if (fault::takeSendFault()) {
      rc = asio::error::would_block;
    } else {
      socket.send_to(asio::buffer(d.data, d.size), d.peer, 0, rc);
    }
    if (rc == asio::error::would_block) {
      if (!spent) {
        if (!deadline) {
          deadline = std::chrono::steady_clock::now() + kSendWait;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                              *deadline - std::chrono::steady_clock::now())
                              .count();
        WSAPOLLFD p{socket.native_handle(), POLLWRNORM, 0};
        if (left > 0 && ::WSAPoll(&p, 1, static_cast<INT>(left)) != 0) {
          continue;
        }
        spent = true;
      }
      d.error = sendBufferFull();
      ++i;
      continue;
    }
    d.error = rc;
    ++i;
  }
}

std::error_code reportArrivalAddresses(asio::ip::udp::socket&) {
  return std::make_error_code(std::errc::operation_not_supported);
}

std::error_code ignorePeerUnreachable(asio::ip::udp::socket& socket) {
  // Without this, Winsock turns the ICMP port-unreachable for one peer into WSAECONNRESET on
  // the next receive, whoever that datagram is from.
  BOOL report = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
                 &returned, nullptr, nullptr) == SOCKET_ERROR) {
    return {::WSAGetLastError(), asio::error::get_system_category()};
  }
  return {};
}

std::error_code bindExclusively(asio::ip::udp::socket& socket) {
  // Without this, another process could bind the same port with SO_REUSEADDR and take
  // datagrams meant for the relay.
  BOOL exclusive = TRUE;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) == SOCKET_ERROR) {
    return {::WSAGetLastError(), asio::error::get_system_category()};
  }
  return {};
}

}  // namespace turn
