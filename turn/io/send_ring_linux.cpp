// The io_uring behind SendRing on Linux. Elsewhere, and where the build has no liburing,
// openSendRing() says the system offers none.

#include "turn/io/send_ring.hpp"

#if defined(__linux__) && defined(RELAY_HAVE_LIBURING)

#include <liburing.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "turn/io/packet_info_posix.hpp"

namespace turn {
namespace {

// One submission holds the sends of a whole peer-send flush.
constexpr unsigned kEntries = kMaxBatch;
// The user data of the cancel that a stuck submission gets.
constexpr std::uint64_t kCancelTag = ~std::uint64_t{0};
// A socket with this many datagrams in a flush gets a sendmmsg of its own: per datagram, the
// kernel's loop over one call costs less than a submission each.
constexpr std::size_t kOwnCall = 4;
// How long the cancelled sends of a submission that did not complete are waited for, once, in
// the life of the ring: see reap().
constexpr auto kCompletionWait = std::chrono::milliseconds(200);

// The sends of one flush are grouped by socket, first come first served: each socket's sends
// are one linked chain, so that they leave in order and the first that cannot go stops the rest
// of its chain. A full buffer drops that send and the rest of its chain at once, as
// sendBatch() does; after any other failure the rest goes through sendBatch(). A socket that
// several runs name gets one chain, so no later run of it can overtake an earlier one.
class UringSendRing final : public SendRing {
 public:
  explicit UringSendRing(const io_uring& ring) : ring_(ring) {}
  ~UringSendRing() override { io_uring_queue_exit(&ring_); }
  UringSendRing(const UringSendRing&) = delete;
  UringSendRing& operator=(const UringSendRing&) = delete;

  bool retired() const override { return broken_; }

  void send(std::span<Run> runs) override {
    // One socket's datagrams cost less in one sendmmsg than as many submissions: the ring
    // pays where many sockets share a flush.
    if (broken_ || runs.size() == 1) {
      sendRuns(runs);
      return;
    }
    for (Run& run : runs) {
      for (Datagram& d : run.datagrams) {
        if (gathered_ == kEntries) {
          flush();
        }
        add(run.socket, &d);
      }
    }
    flush();
  }

 private:
  struct Chain {
    asio::ip::udp::socket* socket = nullptr;
    std::vector<Datagram*> datagrams;
    unsigned first = 0;      // its first submission's index
    unsigned submitted = 0;  // how many of its datagrams were submitted
    bool full = false;       // an injected full buffer stopped it before the rest was submitted
  };

  void add(asio::ip::udp::socket* socket, Datagram* d) {
    auto it = std::find_if(chains_.begin(), chains_.begin() + static_cast<long>(used_),
                           [&](const Chain& c) { return c.socket == socket; });
    if (it == chains_.begin() + static_cast<long>(used_)) {
      if (used_ == chains_.size()) {
        chains_.emplace_back();
      }
      it = chains_.begin() + static_cast<long>(used_++);
      it->socket = socket;
      it->datagrams.clear();
    }
    it->datagrams.push_back(d);
    ++gathered_;
  }

  // Sends what add() gathered: one submission, then each chain's rest through sendBatch().
  void flush() {
    if (gathered_ == 0) {
      return;
    }
    unsigned n = 0;
    for (std::size_t c = 0; c < used_; ++c) {
      Chain& chain = chains_[c];
      chain.first = n;
      chain.submitted = 0;
      chain.full = false;
      if (chain.datagrams.size() >= kOwnCall || used_ == 1) {
        continue;  // sent below, in a sendmmsg of its own
      }
      const int fd = chain.socket->native_handle();
      io_uring_sqe* previous = nullptr;
      for (Datagram* d : chain.datagrams) {
        d->error.clear();
      }
      for (Datagram* d : chain.datagrams) {
        // A full buffer that a test injects stops the chain here, as the system's would.
        if (fault::takeSendFault()) {
          chain.full = true;
          break;
        }
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (sqe == nullptr) {
          break;
        }
        msghdr& h = headers_[n];
        h = {};
        iovs_[n] = {d->data, d->size};
        h.msg_name = d->peer.data();
        h.msg_namelen = static_cast<socklen_t>(d->peer.size());
        h.msg_iov = &iovs_[n];
        h.msg_iovlen = 1;
        posix::setSource(h, d->local, controls_[n]);
        io_uring_prep_sendmsg(sqe, fd, &h, MSG_DONTWAIT);
        io_uring_sqe_set_data64(sqe, n);
        if (previous != nullptr) {
          previous->flags |= IOSQE_IO_LINK;
        }
        previous = sqe;
        results_[n] = -ECANCELED;
        ++n;
        ++chain.submitted;
      }
    }
    reap(n);

    // Each chain: what went is done; from the first that met a full buffer, everything is
    // dropped; from the first that did not go for another reason, sendBatch() takes over.
    for (std::size_t c = 0; c < used_; ++c) {
      Chain& chain = chains_[c];
      std::size_t rest = chain.submitted;
      bool full = chain.full;
      for (std::size_t i = 0; i < chain.submitted; ++i) {
        const int res = results_[chain.first + i];
        if (res >= 0) {
          continue;
        }
        if (res == -EAGAIN || res == -EWOULDBLOCK) {
          rest = i;
          full = true;
        } else if (res == -ECANCELED || res == -EINTR) {
          rest = i;
        } else {
          // This one failed on its own; the rest of the chain was cancelled and still goes.
          chain.datagrams[i]->error = std::error_code(-res, std::system_category());
          rest = i + 1;
        }
        break;
      }
      if (full) {
        for (std::size_t i = rest; i < chain.datagrams.size(); ++i) {
          chain.datagrams[i]->error = sendBufferFull();
        }
      } else if (rest < chain.datagrams.size()) {
        resend(*chain.socket, std::span(chain.datagrams).subspan(rest));
      }
    }
    gathered_ = 0;
    used_ = 0;
  }

  // Collects the `n` completions of what was just prepared, without waiting: every send asks
  // not to wait (MSG_DONTWAIT), so the kernel completes it, and the next of its chain, while
  // the submission is entered, and the completions are there when it returns. Should one be
  // missing all the same (a kernel that hands a send to a worker), what is left is cancelled
  // and waited for, kCompletionWait at most, since the buffers are the reader's and must not be
  // read after send() returns; then the ring is used no more, so that wait happens once.
  void reap(unsigned n) {
    if (n == 0) {
      return;
    }
    int submitted;
    do {
      submitted = io_uring_submit_and_get_events(&ring_);
    } while (submitted == -EINTR);
    if (submitted < static_cast<int>(n)) {
      // What was prepared and not taken could be taken by a later submission, with buffers that
      // are gone by then: this ring sends nothing more, and what it did not send goes through
      // sendBatch(). The system never takes part of a submission in practice.
      broken_ = true;
      if (submitted <= 0) {
        return;
      }
      n = static_cast<unsigned>(submitted);
    }
    unsigned seen = 0;
    bool cancelled = false;
    auto deadline = std::chrono::steady_clock::now() + kCompletionWait;
    while (seen < n) {
      io_uring_cqe* cqe = nullptr;
      int r = io_uring_peek_cqe(&ring_, &cqe);
      if (r != 0 && !cancelled) {
        // Not complete on entry: the unforeseen case above. Cancel at once.
        r = -ETIME;
        broken_ = true;
      } else if (r != 0) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            deadline - std::chrono::steady_clock::now());
        __kernel_timespec ts{};
        if (left.count() > 0) {
          ts.tv_sec = static_cast<long long>(left.count() / 1'000'000'000);
          ts.tv_nsec = static_cast<long long>(left.count() % 1'000'000'000);
        }
        r = left.count() > 0 ? io_uring_wait_cqe_timeout(&ring_, &cqe, &ts) : -ETIME;
      }
      if (r == -ETIME && !cancelled) {
        cancelled = true;
        deadline = std::chrono::steady_clock::now() + kCompletionWait;
        if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) {
          io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
          io_uring_sqe_set_data64(sqe, kCancelTag);
          (void)io_uring_submit(&ring_);
        }
        continue;
      }
      if (r == -EINTR) {
        continue;
      }
      if (r != 0) {
        // Not even cancelled in time, or the ring itself failed: what is left counts as not
        // sent, and the ring, whose sends may still read their buffers, is used no more.
        broken_ = true;
        break;
      }
      const std::uint64_t tag = io_uring_cqe_get_data64(cqe);
      if (tag < n) {
        results_[tag] = cqe->res;
        ++seen;
      }
      io_uring_cqe_seen(&ring_, cqe);
    }
  }

  // Sends the datagrams of one chain's rest with sendBatch().
  void resend(asio::ip::udp::socket& socket, std::span<Datagram*> rest) {
    std::size_t i = 0;
    while (i < rest.size()) {
      const std::size_t count = std::min(rest.size() - i, kMaxBatch);
      for (std::size_t j = 0; j < count; ++j) {
        scratch_[j] = *rest[i + j];
      }
      sendBatch(socket, std::span(scratch_.data(), count));
      for (std::size_t j = 0; j < count; ++j) {
        rest[i + j]->error = scratch_[j].error;
      }
      i += count;
    }
  }

  io_uring ring_;
  bool broken_ = false;        // a submission failed or never completed: see reap()
  std::vector<Chain> chains_;  // the first used_ are this flush's
  std::size_t used_ = 0;
  std::size_t gathered_ = 0;  // datagrams add() took since the last flush
  std::array<msghdr, kEntries> headers_{};
  std::array<iovec, kEntries> iovs_{};
  std::array<posix::Control, kEntries> controls_{};
  std::array<int, kEntries> results_{};
  std::array<Datagram, kMaxBatch> scratch_{};
};

}  // namespace

bool sendRingBuilt() { return true; }

std::expected<std::unique_ptr<SendRing>, std::error_code> openSendRing() {
  io_uring ring;
  const int r = io_uring_queue_init(kEntries, &ring, 0);
  if (r < 0) {
    return std::unexpected(std::error_code(-r, std::system_category()));
  }
  // The ring must take linked sends of msghdr: kernels before 5.3 cannot.
  io_uring_probe* probe = io_uring_get_probe_ring(&ring);
  const bool sendmsg = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_SENDMSG);
  if (probe != nullptr) {
    io_uring_free_probe(probe);
  }
  if (!sendmsg) {
    io_uring_queue_exit(&ring);
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  }
  return std::make_unique<UringSendRing>(ring);
}

}  // namespace turn

#else

namespace turn {

bool sendRingBuilt() { return false; }

std::expected<std::unique_ptr<SendRing>, std::error_code> openSendRing() {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

}  // namespace turn

#endif
