// The epoll set behind ReadySet on Linux. Elsewhere makeReadySet() gives the waiting set.

#include "turn/io/ready_set.hpp"

#if defined(__linux__)

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <unordered_map>
#include <utility>

#include <asio/posix/stream_descriptor.hpp>

namespace turn {
namespace {

// The loop waits on the epoll set as on one descriptor; each wake takes every ready socket.
// The set is level-triggered, so a socket left with data is reported again on the next wake.
class EpollReadySet final : public ReadySet, public std::enable_shared_from_this<EpollReadySet> {
 public:
  EpollReadySet(asio::io_context& io, int epoll) : set_(io, epoll) {}

  std::expected<Token, std::error_code> watch(asio::ip::udp::socket& socket,
                                              std::weak_ptr<ReadyTarget> target) override {
    const Token token = next_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = token;
    if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, socket.native_handle(), &ev) != 0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    targets_[token] = std::move(target);
    if (!armed_) {
      arm();
    }
    return token;
  }

  void unwatch(asio::ip::udp::socket& socket, Token token) override {
    if (targets_.erase(token) != 0) {
      (void)::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, socket.native_handle(), nullptr);
    }
    if (targets_.empty() && armed_) {
      // Nothing left to wait for: the loop may run out of work, as it would without the set.
      std::error_code ec;
      set_.cancel(ec);
    }
  }

  void afterWake(std::function<void()> drained) override { drained_ = std::move(drained); }

  void close() override {
    if (closed_) {
      return;
    }
    closed_ = true;
    targets_.clear();
    drained_ = nullptr;
    std::error_code ec;
    set_.close(ec);
  }

 private:
  static constexpr std::size_t kEventsPerWake = 256;

  void arm() {
    armed_ = true;
    set_.async_wait(asio::posix::descriptor_base::wait_read,
                    [self = shared_from_this()](std::error_code ec) { self->onReady(ec); });
  }

  void onReady(std::error_code ec) {
    armed_ = false;
    if (closed_) {
      return;
    }
    // An error here is the cancel of unwatch(): a socket watched since then needs the wait.
    if (!ec) {
      std::array<epoll_event, kEventsPerWake> events;
      const int n = ::epoll_wait(set_.native_handle(), events.data(),
                                 static_cast<int>(events.size()), 0);
      for (int i = 0; i < n && !closed_; ++i) {
        // Copied out: epoll_event is packed on x86-64, so its 64-bit member is misaligned and
        // must not be bound to the reference that find() takes.
        const Token token = events[static_cast<std::size_t>(i)].data.u64;
        // A target reported earlier in this wake may have unwatched this one.
        auto it = targets_.find(token);
        if (it == targets_.end()) {
          continue;
        }
        if (auto target = it->second.lock()) {
          target->onReadable();
        }
      }
      if (!closed_ && drained_) {
        drained_();
      }
    }
    if (!closed_ && !armed_ && !targets_.empty()) {
      arm();
    }
  }

  asio::posix::stream_descriptor set_;
  std::unordered_map<Token, std::weak_ptr<ReadyTarget>> targets_;
  std::function<void()> drained_;
  Token next_ = 1;
  bool armed_ = false;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<ReadySet> makeReadySet(asio::io_context& io) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) {
    return makeWaitingReadySet(io);
  }
  return std::make_shared<EpollReadySet>(io, epoll);
}

}  // namespace turn

#else

namespace turn {

std::shared_ptr<ReadySet> makeReadySet(asio::io_context& io) { return makeWaitingReadySet(io); }

}  // namespace turn

#endif
