/*
 * Moves UDP datagrams in batches without blocking. On Linux each call goes through recvmmsg or
 * sendmmsg, at most kMaxBatch datagrams per system call; elsewhere it loops over recvmsg and
 * sendto. Receiving stops at the first would-block, and the caller gets an error only when nothing
 * was read. Sending records an error on each datagram it could not send. A full send buffer is
 * waited for through SendWait, which gives one sendBatch call kSendWait of waiting in all. The
 * fault hooks can fake a receive error or a full send buffer before any system call is made.
 */
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>

#include "turn/socket_io.hpp"

namespace turn {
namespace {

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

using SteadyClock = std::chrono::steady_clock;

// Waits until `fd` can take a datagram or `deadline` passes. Returns false at the deadline; a
// failed wait returns true, so that the send that follows reports the socket's error.
bool waitWritable(int fd, SteadyClock::time_point deadline) {
  for (;;) {
    // Rounded up, so that 0.4 ms left polls for 1 ms; truncating it would give a zero timeout, and
    // poll would return at once.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    // An EINTR goes round the loop again and polls only for the time that is still left.
    if (n > 0 || (n < 0 && errno != EINTR)) {
      return true;
    }
    if (n == 0) {
      return false;
    }
  }
}

// The wait for a full send buffer that one send call may spend: kSendWait in all. Once it has
// run out, every datagram of the call that finds the buffer full is dropped at once.
class SendWait {
 public:
  explicit SendWait(int fd) : fd_(fd) {}
  /// True when the buffer drained in time and the send should be tried again.
  bool drained() {
    if (spent_) {
      return false;
    }
    // The deadline is set by the first full buffer and shared by every later wait in the same
    // call.
    if (!deadline_) {
      deadline_ = SteadyClock::now() + kSendWait;
    }
    // Once a wait times out, spent_ stays true, so the rest of the call never waits again.
    spent_ = !waitWritable(fd_, *deadline_);
    return !spent_;
  }

 private:
  int fd_;
  std::optional<SteadyClock::time_point> deadline_;
  bool spent_ = false;
};

std::error_code lastError() { return {errno, std::system_category()}; }

}  // namespace

#if defined(__linux__)

std::size_t receiveBatch(asio::ip::udp::socket& socket, std::span<Datagram> batch,
                         std::error_code& ec) {
  ec.clear();
  if (fault::takeReceiveFault(ec)) {
    return 0;
  }
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iovs;
  // Entries past kMaxBatch are left untouched for the caller's next call.
  const std::size_t count = std::min(batch.size(), kMaxBatch);
  for (std::size_t i = 0; i < count; ++i) {
    Datagram& d = batch[i];
    iovs[i] = {d.data, d.capacity};
    msgs[i].msg_hdr = {};
    msgs[i].msg_hdr.msg_name = d.peer.data();
    // This goes in as the capacity; the kernel writes back the real address length, which resizes
    // `peer` below.
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(d.peer.capacity());
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_len = 0;
  }
  int n;
  do {
    n = ::recvmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(count),
                   MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (!wouldBlock(errno)) {
      ec = lastError();
    }
    // Nothing waiting gives 0 with `ec` clear; only a real failure sets it.
    return 0;
  }
  // Only the first n entries were filled.
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    Datagram& d = batch[i];
    d.size = msgs[i].msg_len;
    d.truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    d.peer.resize(msgs[i].msg_hdr.msg_namelen);
  }
  return static_cast<std::size_t>(n);
}

void sendBatch(asio::ip::udp::socket& socket, std::span<Datagram> batch) {
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iovs;
  const int fd = socket.native_handle();
  SendWait wait(fd);
  std::size_t done = 0;
  while (done < batch.size()) {
    // Headers are rebuilt from `done` on every pass, so a partial send of 3 out of 8 resends from
    // the fourth datagram.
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
    }
    int n = -1;
    if (fault::takeSendFault()) {
      // A fault stands in for a full buffer, so the waiting path below runs without a real socket
      // filling up.
      errno = EAGAIN;
    } else {
      n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno == EINTR) {
      continue;
    } else if (wouldBlock(errno)) {
      // If the buffer drained, the same chunk is tried again with `done` unchanged. If not, only
      // the datagram at `done` is dropped; the rest meet the full buffer again and are dropped at
      // once, because the wait is spent.
      if (!wait.drained()) {
        batch[done].error = sendBufferFull();
        ++done;
      }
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
    h.msg_name = d.peer.data();
    h.msg_namelen = len;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    ssize_t n;
    do {
      n = ::recvmsg(socket.native_handle(), &h, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // A failure after the first datagram is not reported; the datagrams already read are
      // returned, and the next call will meet the error.
      if (i == 0 && !wouldBlock(errno)) {
        ec = lastError();
      }
      return i;
    }
    d.size = static_cast<std::size_t>(n);
    d.truncated = (h.msg_flags & MSG_TRUNC) != 0;
    d.peer.resize(h.msg_namelen);
  }
  return count;
}

void sendBatch(asio::ip::udp::socket& socket, std::span<Datagram> batch) {
  const int fd = socket.native_handle();
  SendWait wait(fd);
  for (std::size_t i = 0; i < batch.size();) {
    Datagram& d = batch[i];
    ssize_t n = -1;
    if (fault::takeSendFault()) {
      errno = EAGAIN;
    } else {
      n = ::sendto(fd, d.data, d.size, MSG_DONTWAIT, d.peer.data(),
                   static_cast<socklen_t>(d.peer.size()));
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && wouldBlock(errno)) {
      if (!wait.drained()) {
        d.error = sendBufferFull();
        ++i;
      }
      // Going round without advancing retries the same datagram once the buffer has drained.
      continue;
    }
    // Clears any error that an earlier use of this datagram left behind.
    d.error = n < 0 ? lastError() : std::error_code();
    ++i;
  }
}

#endif

// POSIX needs neither option, so both report success.
std::error_code ignorePeerUnreachable(asio::ip::udp::socket&) { return {}; }

std::error_code bindExclusively(asio::ip::udp::socket&) { return {}; }

}  // namespace turn
