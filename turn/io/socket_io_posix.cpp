/*
 * Gives POSIX systems batched UDP receive and send that carry each datagram's local address, plus
 * socket options for arrival addresses and listener reuse. On Linux a receive is one recvmmsg call
 * and a send loops over sendmmsg in chunks of at most kMaxBatch; on other POSIX systems each
 * datagram gets its own recvmsg or sendmsg, with the same results. The posix helpers arrivalOf and
 * setSource read and write the packet-info control messages. Both send paths clear each datagram's
 * stale error, take a test fault before every system call, and stop at the first EAGAIN by
 * dropping the remaining datagrams.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "turn/io/packet_info_posix.hpp"
#include "turn/io/socket_io.hpp"

namespace turn {
namespace {

using posix::arrivalOf;
using posix::Control;
using posix::setSource;

// Both are checked because some systems give them distinct values.
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A full send buffer drains at the speed of the path behind it, not within a call, and every
// later datagram of the call goes to the same buffer: each of them is dropped with
// sendBufferFull() at once, so that the loop goes on serving everyone else.
void dropAsFull(std::span<Datagram> rest) {
  for (Datagram& d : rest) {
    d.error = sendBufferFull();
  }
}

// Must run straight after the failing call, before anything else can overwrite errno.
std::error_code lastError() { return {errno, std::system_category()}; }

}  // namespace

#if defined(__linux__)

std::size_t receiveBatch(asio::ip::udp::socket& socket, std::span<Datagram> batch,
                         std::error_code& ec) {
  ec.clear();
  // An injected fault returns 0 with `ec` set and makes no system call.
  if (fault::takeReceiveFault(ec)) {
    return 0;
  }
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iovs;
  std::array<Control, kMaxBatch> controls;
  // Only the first kMaxBatch slots are filled; the returned count tells the caller how many
  // arrived.
  const std::size_t count = std::min(batch.size(), kMaxBatch);
  for (std::size_t i = 0; i < count; ++i) {
    Datagram& d = batch[i];
    iovs[i] = {d.data, d.capacity};
    msgs[i].msg_hdr = {};
    msgs[i].msg_hdr.msg_name = d.peer.data();
    // The full capacity lets the kernel write any address family; the endpoint is shrunk to the
    // real length afterwards.
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(d.peer.capacity());
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = controls[i].bytes;
    // Each message has its own control buffer, so each datagram reports its own arrival address.
    msgs[i].msg_hdr.msg_controllen = sizeof(Control);
    msgs[i].msg_len = 0;
  }
  int n;
  do {
    n = ::recvmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT,
                   nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Nothing waiting is not an error: 0 is returned with `ec` clear.
    if (!wouldBlock(errno)) {
      ec = lastError();
    }
    return 0;
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    Datagram& d = batch[i];
    d.size = msgs[i].msg_len;
    d.truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    d.peer.resize(msgs[i].msg_hdr.msg_namelen);
    d.local = arrivalOf(msgs[i].msg_hdr);
  }
  return static_cast<std::size_t>(n);
}

void sendBatch(asio::ip::udp::socket& socket, std::span<Datagram> batch) {
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iovs;
  std::array<Control, kMaxBatch> controls;
  const int fd = socket.native_handle();
  std::size_t done = 0;
  while (done < batch.size()) {
    // Each pass sends one chunk from `done`; for example, 150 datagrams all accepted go as 64, 64
    // and 22.
    const std::size_t count = std::min(batch.size() - done, kMaxBatch);
    for (std::size_t i = 0; i < count; ++i) {
      Datagram& d = batch[done + i];
      d.error.clear();
      iovs[i] = {d.data, d.size};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = d.peer.data();
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(d.peer.size());
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_len = 0;
      // Sharing reaches only back to the previous message of this chunk, whose control buffer is
      // still filled; an IPv4 and an IPv6 source need different control messages, hence the
      // protocol check.
      const Datagram* before = i > 0 ? &batch[done + i - 1] : nullptr;
      if (before != nullptr && before->local == d.local &&
          before->peer.protocol() == d.peer.protocol()) {
        // A run to one client shares its source, and so its control message.
        msgs[i].msg_hdr.msg_control = msgs[i - 1].msg_hdr.msg_control;
        msgs[i].msg_hdr.msg_controllen = msgs[i - 1].msg_hdr.msg_controllen;
      } else {
        setSource(msgs[i].msg_hdr, d.local, controls[i]);
      }
    }
    int n = -1;
    // An injected fault behaves like a full buffer, with n left at -1.
    if (fault::takeSendFault()) {
      errno = EAGAIN;
    } else {
      n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    }
    if (n > 0) {
      // sendmmsg may accept fewer than `count`; the next pass rebuilds headers starting at the
      // first unsent datagram.
      done += static_cast<std::size_t>(n);
    } else if (errno == EINTR) {
      continue;
    } else if (wouldBlock(errno)) {
      // The drop runs from `done` to the end of the batch, including chunks not yet built.
      dropAsFull(batch.subspan(done));
      return;
    } else {
      // The first datagram of this call failed on its own; the rest still go.
      batch[done].error = lastError();
      ++done;
    }
  }
}

#else

std::size_t receiveBatch(asio::ip::udp::socket& socket, std::span<Datagram> batch,
                         std::error_code& ec) {
  ec.clear();
  if (fault::takeReceiveFault(ec)) {
    return 0;
  }
  const std::size_t count = std::min(batch.size(), kMaxBatch);
  for (std::size_t i = 0; i < count; ++i) {
    Datagram& d = batch[i];
    socklen_t len = static_cast<socklen_t>(d.peer.capacity());
    msghdr h{};
    iovec iov{d.data, d.capacity};
    Control control;
    h.msg_name = d.peer.data();
    h.msg_namelen = len;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control.bytes;
    h.msg_controllen = sizeof control;
    ssize_t n;
    do {
      n = ::recvmsg(socket.native_handle(), &h, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // Only a failure on the first datagram is reported; a later one ends the batch and returns
      // the count received so far.
      if (i == 0 && !wouldBlock(errno)) {
        ec = lastError();
      }
      return i;
    }
    d.size = static_cast<std::size_t>(n);
    d.truncated = (h.msg_flags & MSG_TRUNC) != 0;
    d.peer.resize(h.msg_namelen);
    d.local = arrivalOf(h);
  }
  return count;
}

void sendBatch(asio::ip::udp::socket& socket, std::span<Datagram> batch) {
  const int fd = socket.native_handle();
  for (std::size_t i = 0; i < batch.size();) {
    Datagram& d = batch[i];
    msghdr h{};
    iovec iov{d.data, d.size};
    Control control;
    h.msg_name = d.peer.data();
    h.msg_namelen = static_cast<socklen_t>(d.peer.size());
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    // Each datagram builds its own control message, so there is no sharing here.
    setSource(h, d.local, control);
    ssize_t n = -1;
    if (fault::takeSendFault()) {
      errno = EAGAIN;
    } else {
      n = ::sendmsg(fd, &h, MSG_DONTWAIT);
    }
    // EINTR retries the same datagram without advancing `i`.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && wouldBlock(errno)) {
      dropAsFull(batch.subspan(i));
      return;
    }
    d.error = n < 0 ? lastError() : std::error_code();
    ++i;
  }
}

#endif

std::error_code reportArrivalAddresses(asio::ip::udp::socket& socket) {
  std::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) {
    return ec;
  }
  // On a dual-stack socket IPV6_PKTINFO covers IPv4 traffic too, as IPv4-mapped addresses.
  const int on = 1;
  // The option follows the bound address family, so an IPv6 socket that also carries IPv4 reports
  // arrivals through IPV6_RECVPKTINFO.
  const int r =
      local.address().is_v6()
          ? ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on)
          : ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  return r == 0 ? std::error_code() : lastError();
}

// Nothing is asked of the system here; success is returned.
std::error_code ignorePeerUnreachable(asio::ip::udp::socket&) { return {}; }

std::error_code bindExclusively(asio::ip::udp::socket&) { return {}; }

std::error_code prepareListener(asio::ip::tcp::acceptor& acceptor) {
  std::error_code ec;
  // The error is returned rather than thrown, so the caller decides whether a refusal matters.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  return ec;
}

}  // namespace turn
