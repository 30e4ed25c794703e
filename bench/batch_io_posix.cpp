/*
 * Implements the socket layer with Linux system calls: sockets opened non-blocking and
 * close-on-exec, recvmmsg and sendmmsg over fixed stack arrays of up to 256 message headers, and
 * an epoll instance that a timerfd can join for the periodic tick. Each batch call builds one
 * mmsghdr and one iovec per Packet, pointing straight at the caller's buffers and endpoint
 * storage, so nothing is copied and the Packets must stay alive for the call. Set-up calls report
 * failures as strerror text; the per-batch calls report them as error codes.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "bench/batch_io.hpp"

namespace bench {
namespace {

// Upper bound on datagrams per recvmmsg or sendmmsg call, and the size of the header arrays on the
// stack; receiveBatch takes at most this many, while sendBatch walks longer spans in chunks of it.
constexpr std::size_t kMaxBatch = 256;

// Reads errno, so it must run before any other call can change it; openUdp therefore formats the
// bind error before closing the socket.
std::string systemText(std::string_view call) {
  return fmt::format("{}: {}", call, std::strerror(errno));
}

// POSIX lets EAGAIN and EWOULDBLOCK be the same value or different ones, so both are tested.
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

std::expected<Fd, std::string> openUdp(const Endpoint& local, int bufferBytes) {
  // The family follows the bound address, so an IPv4 endpoint gives an IPv4 socket and anything
  // else an IPv6 one.
  const int domain = local.address().is_v4() ? AF_INET : AF_INET6;
  const Fd fd = ::socket(domain, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(systemText("socket"));
  }
  if (bufferBytes > 0) {
    // Asked for, not insisted on: the system clamps to its maximum, which the caller reads back.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
  }
  // On failure the socket is closed, so the caller gets only the error text and no descriptor to
  // release.
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
    auto err = systemText("bind");
    ::close(fd);
    return std::unexpected(std::move(err));
  }
  return fd;
}

std::expected<void, std::string> connectUdp(Fd fd, const Endpoint& remote) {
  if (::connect(fd, remote.data(), static_cast<socklen_t>(remote.size())) != 0) {
    return std::unexpected(systemText("connect"));
  }
  return {};
}

Endpoint localEndpoint(Fd fd) {
  Endpoint ep;
  // getsockname writes at most the endpoint's capacity and reports the real address length in len,
  // which resize then applies.
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  if (::getsockname(fd, ep.data(), &len) != 0) {
    return {};
  }
  ep.resize(len);
  return ep;
}

// Returns 0 when the size cannot be read.
int receiveBufferSize(Fd fd) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &len) != 0) {
    return 0;
  }
  return value;
}

void closeFd(Fd fd) {
  if (fd >= 0) {
    ::close(fd);
  }
}

std::expected<std::size_t, std::error_code> receiveBatch(Fd fd, std::span<Packet> packets) {
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iovs;
  // Spans longer than kMaxBatch are cut to it; callers see a full count and, as the echo peer and
  // forwarder do, receive again.
  const std::size_t count = std::min(packets.size(), kMaxBatch);
  for (std::size_t i = 0; i < count; ++i) {
    Packet& p = packets[i];
    iovs[i] = {p.data, p.capacity};
    msgs[i].msg_hdr = {};
    // The kernel writes each sender's address straight into that Packet's endpoint; msg_namelen
    // starts at the full capacity and comes back as the actual length.
    msgs[i].msg_hdr.msg_name = p.peer.data();
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(p.peer.capacity());
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_len = 0;
  }
  int n;
  // A call interrupted by a signal is retried rather than reported.
  do {
    n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Nothing waiting is not an error: it returns 0, the value callers use to stop draining.
    if (wouldBlock(errno)) {
      return 0;
    }
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  for (int i = 0; i < n; ++i) {
    Packet& p = packets[static_cast<std::size_t>(i)];
    p.size = msgs[static_cast<std::size_t>(i)].msg_len;
    p.truncated = (msgs[static_cast<std::size_t>(i)].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    // Shrinks the endpoint to the address length the kernel wrote.
    p.peer.resize(msgs[static_cast<std::size_t>(i)].msg_hdr.msg_namelen);
  }
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, std::error_code> sendBatch(Fd fd, std::span<Packet> packets) {
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iovs;
  std::size_t done = 0;
  // Sends in chunks of kMaxBatch; for example 600 packets go as 256, 256 and 88, unless a chunk
  // comes back short.
  while (done < packets.size()) {
    const std::size_t count = std::min(packets.size() - done, kMaxBatch);
    for (std::size_t i = 0; i < count; ++i) {
      Packet& p = packets[done + i];
      iovs[i] = {p.data, p.size};
      msgs[i].msg_hdr = {};
      // Port 0 means no address was given: msg_name stays null and the socket's connected address
      // is used.
      if (p.peer.port() != 0) {
        msgs[i].msg_hdr.msg_name = p.peer.data();
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(p.peer.size());
      }
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_len = 0;
    }
    int n;
    do {
      n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // A full buffer ends the batch without an error: the count already sent, including earlier
      // chunks, is returned.
      if (wouldBlock(errno)) {
        return done;
      }
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    done += static_cast<std::size_t>(n);
    // A short count means the kernel stopped partway; later chunks are not tried.
    if (static_cast<std::size_t>(n) < count) {
      break;
    }
  }
  return done;
}

std::expected<Poller, std::string> Poller::create() {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    return std::unexpected(systemText("epoll_create1"));
  }
  return Poller(ep);
}

// The moved-from Poller is left with -1 descriptors, so its destructor closes nothing.
Poller::Poller(Poller&& other) noexcept
    : epoll_(other.epoll_), timer_(other.timer_), timerTag_(other.timerTag_) {
  other.epoll_ = -1;
  other.timer_ = -1;
}

Poller::~Poller() {
  closeFd(timer_);
  closeFd(epoll_);
}

std::expected<void, std::string> Poller::watch(Fd fd, std::uint64_t tag) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return std::unexpected(systemText("epoll_ctl"));
  }
  return {};
}

// Errors are ignored, so unwatching a descriptor that is not watched has no effect on the caller.
void Poller::unwatch(Fd fd) { (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

std::expected<void, std::string> Poller::tick(std::chrono::nanoseconds interval,
                                              std::uint64_t tag) {
  // The timerfd is created and added to epoll only on the first call; later calls only re-arm it.
  if (timer_ < 0) {
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_ < 0) {
      return std::unexpected(systemText("timerfd_create"));
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &ev) != 0) {
      return std::unexpected(systemText("epoll_ctl"));
    }
  }
  timerTag_ = tag;
  itimerspec period{};
  const auto ns = interval.count();
  // The interval is split into seconds and nanoseconds, e.g. 1,500,000,000 ns gives 1 s and
  // 500,000,000 ns; copying it to it_value puts the first expiry one interval from now, and a zero
  // interval disarms the timer.
  period.it_interval.tv_sec = ns / 1'000'000'000;
  period.it_interval.tv_nsec = ns % 1'000'000'000;
  period.it_value = period.it_interval;
  if (::timerfd_settime(timer_, 0, &period, nullptr) != 0) {
    return std::unexpected(systemText("timerfd_settime"));
  }
  return {};
}

std::size_t Poller::wait(std::span<std::uint64_t> tags, std::chrono::milliseconds timeout) {
  std::array<epoll_event, 512> events;
  // At most 512 events per call, fewer if tags is shorter; further ready sockets show up on a
  // later wait.
  const int max = static_cast<int>(std::min(tags.size(), events.size()));
  const int n = ::epoll_wait(epoll_, events.data(), max, static_cast<int>(timeout.count()));
  // A timeout and an error, EINTR included, both return 0.
  if (n <= 0) {
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
    // Reading the timerfd clears its expiry count, without which it stays readable and every wait
    // returns at once; the count is discarded, so missed intervals collapse into one tick.
    if (timer_ >= 0 && tag == timerTag_) {
      std::uint64_t expiries = 0;
      (void)::read(timer_, &expiries, sizeof expiries);
    }
    tags[static_cast<std::size_t>(i)] = tag;
  }
  return static_cast<std::size_t>(n);
}

// Returns 0 when the limit cannot be read. The soft limit rises only as far as the hard limit,
// e.g. wanted 65536 with a hard limit of 4096 gives 4096, and it is read back so the result is
// what is in force.
std::uint64_t raiseFileLimit(std::uint64_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return 0;
  }
  if (rl.rlim_cur < wanted) {
    rl.rlim_cur = std::min<rlim_t>(wanted, rl.rlim_max);
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
    (void)::getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur;
}

}  // namespace bench
