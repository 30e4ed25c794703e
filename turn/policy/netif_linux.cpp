// Changes of the host's addresses on Linux: the kernel tells every member of the routing
// socket's address groups at once, so a new address (a secondary one, SLAAC, DHCPv6) is known
// before a client can name it. Elsewhere the addresses are read again periodically.

#include "turn/policy/netif.hpp"

#if defined(__linux__)

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

namespace turn {
namespace {

// The descriptor's handler holds the state, so the watch may go while a wait is pending;
// `stopped` keeps the callback from running after it went.
class NetlinkWatch final : public AddressWatch {
 public:
  NetlinkWatch(asio::io_context& io, int fd, AddressesChanged changed)
      : state_(std::make_shared<State>(io, fd, std::move(changed))) {
    // Subscribed first, read second: a change in between is in the read or in a message.
    asio::post(io, [s = state_] {
      if (!s->stopped) {
        reread(*s);
        wait(s);
      }
    });
  }
  ~NetlinkWatch() override {
    state_->stopped = true;
    std::error_code ec;
    state_->socket.close(ec);
  }
  NetlinkWatch(const NetlinkWatch&) = delete;
  NetlinkWatch& operator=(const NetlinkWatch&) = delete;

 private:
  struct State {
    State(asio::io_context& io, int fd, AddressesChanged c)
        : socket(io, fd), changed(std::move(c)) {}
    asio::posix::stream_descriptor socket;
    AddressesChanged changed;
    bool stopped = false;
    std::array<char, 8192> buffer{};
  };

  static void reread(State& s) {
    if (auto list = listInterfaceAddresses()) {
      s.changed(std::move(*list));
    }
  }

  static void wait(const std::shared_ptr<State>& s) {
    s->socket.async_wait(asio::posix::stream_descriptor::wait_read, [s](std::error_code ec) {
      if (s->stopped || ec) {
        return;
      }
      // Every message in these groups is an address added or removed; what they say is read
      // whole by the re-read, so they are only drained. An overflow (ENOBUFS) lost some, which
      // the re-read covers as well.
      for (;;) {
        const ssize_t n =
            ::recv(s->socket.native_handle(), s->buffer.data(), s->buffer.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n < 0 && errno != ENOBUFS) {
          break;
        }
      }
      reread(*s);
      wait(s);
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<AddressWatch> watchInterfaceAddresses(asio::io_context& io,
                                                      AddressesChanged changed,
                                                      std::chrono::milliseconds poll) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd >= 0) {
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
      return std::make_unique<NetlinkWatch>(io, fd, std::move(changed));
    }
    ::close(fd);
  }
  // A sandbox without routing sockets: the addresses are still read again, only later.
  return pollInterfaceAddresses(io, std::move(changed), poll);
}

}  // namespace turn

#else

namespace turn {

std::unique_ptr<AddressWatch> watchInterfaceAddresses(asio::io_context& io,
                                                      AddressesChanged changed,
                                                      std::chrono::milliseconds poll) {
  return pollInterfaceAddresses(io, std::move(changed), poll);
}

}  // namespace turn

#endif
