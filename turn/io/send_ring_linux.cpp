// The io_uring behind SendRing on Linux. Elsewhere, and where the build has no liburing,
// openSendRing() says the system offers none.

#include "turn/io/send_ring.hpp"

#if defined(__linux__) && defined(RELAY_HAVE_LIBURING)

#include <liburing.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "turn/io/packet_info_posix.hpp"

namespace turn {
namespace {

// One submission holds the sends of a whole peer-send flush.
constexpr std::size_t kSubmission = kMaxBatch;
// Slots for sends the system has taken: a whole submission, and as many again for sends it
// reports late, so that a flush still finds room while some are out.
constexpr std::size_t kSlots = 2 * kSubmission;
// The longest datagram a slot holds: the reader's buffers hold 1600 bytes unless configured
// otherwise. A socket with a longer one gets a sendmmsg of its own.
constexpr std::size_t kSlotBytes = 2048;
// The submission queue: a submission's sends with the gate a test may put before each socket's,
// then a cancel for each. The completion queue is twice as long, as the system makes it.
constexpr unsigned kRingEntries = 2 * kSubmission;
// A socket with this many datagrams in a flush gets a sendmmsg of its own: per datagram, the
// kernel's loop over one call costs less than a submission each.
constexpr std::size_t kOwnCall = 4;
// User data beyond the slots' indices: the cancels, and the gate a test holds sends behind.
constexpr std::uint64_t kCancelAnyTag = ~std::uint64_t{0};
constexpr std::uint64_t kCancelOneTag = kCancelAnyTag - 1;
constexpr std::uint64_t kGateTag = kCancelAnyTag - 2;
// A cancel flag no kernel knows, so that the system refuses the cancel as kernels before 5.19
// refuse IORING_ASYNC_CANCEL_ANY. Tests only.
constexpr unsigned kUnknownCancelFlag = 1u << 31;
// The result of a send the system has not reported.
constexpr int kUnseen = std::numeric_limits<int>::min();
// Bounds the retries of an interrupted io_uring_enter, which then has taken nothing.
constexpr int kEnterTries = 3;

// What the system reads for one send, from the submission until it reports the send done: the
// header, the address, the source's control message and the bytes. The bytes are copied, since
// the caller's buffer takes other datagrams once send() returns, and the system may read them
// later than that.
struct Slot {
  msghdr header;
  iovec iov;
  asio::ip::udp::endpoint peer;
  std::array<std::uint8_t, kSlotBytes> bytes;
  posix::Control control;  // last: its header ends in a flexible array
};

// The sends of one flush are grouped by socket, first come first served: each socket's sends
// are one linked chain, so that they leave in order and the first that cannot go stops the rest
// of its chain. A full buffer drops that send and the rest of its chain at once, as
// sendBatch() does; after any other failure the rest goes through sendBatch(). A socket that
// several runs name gets one chain, so no later run of it can overtake an earlier one.
//
// Nothing here waits for the system. A send it has not reported done when the submission
// returns is cancelled, and its slot, with everything the system may still read for it, stays
// out of use until the system reports it, whether the cancel reached it or not; a later flush
// collects that report. So a slot is reused, and a datagram sent again, only once the system has
// said that it is done with it.
class UringSendRing final : public SendRing {
 public:
  explicit UringSendRing(const io_uring& ring)
      : ring_(ring), slots_(std::make_unique<Slot[]>(kSlots)) {
    // Slot 0 on top: a slot freed is the next one taken.
    for (std::size_t i = 0; i < kSlots; ++i) {
      free_[i] = static_cast<std::uint16_t>(kSlots - 1 - i);
    }
  }
  ~UringSendRing() override {
    collect();
    io_uring_queue_exit(&ring_);
    if (pending() > 0) {
      // The system may still read what it has not reported done, after the ring is gone too:
      // that memory is never freed.
      (void)slots_.release();
    }
  }
  UringSendRing(const UringSendRing&) = delete;
  UringSendRing& operator=(const UringSendRing&) = delete;

  bool retired() const override { return broken_; }
  std::size_t pending() const override { return kSlots - freeCount_; }

  void send(std::span<Run> runs) override {
    // One socket's datagrams cost less in one sendmmsg than as many submissions: the ring
    // pays where many sockets share a flush.
    if (broken_ || runs.size() == 1) {
      sendRuns(runs);
      return;
    }
    for (Run& run : runs) {
      for (Datagram& d : run.datagrams) {
        if (gathered_ == kSubmission) {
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
    unsigned first = 0;      // its first send's index in sent_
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

  // Whether `chain` goes in the submission: a few datagrams, each fitting a slot, and a slot free
  // for each.
  bool forRing(const Chain& chain) const {
    if (chain.datagrams.size() >= kOwnCall || used_ == 1 || chain.datagrams.size() > freeCount_) {
      return false;
    }
    return std::ranges::all_of(chain.datagrams,
                               [](const Datagram* d) { return d->size <= kSlotBytes; });
  }

  // Sends what add() gathered: one submission, then each chain's rest through sendBatch().
  void flush() {
    if (gathered_ == 0) {
      return;
    }
    collect();  // late reports free their slots first
    const int gate = fault::ringHold();
    unsigned n = 0;        // sends prepared
    unsigned entries = 0;  // entries prepared, gates included
    for (std::size_t c = 0; c < used_; ++c) {
      Chain& chain = chains_[c];
      chain.first = n;
      chain.submitted = 0;
      chain.full = false;
      if (!forRing(chain)) {
        continue;  // sent below, in a sendmmsg of its own
      }
      const int fd = chain.socket->native_handle();
      io_uring_sqe* previous = nullptr;
      for (Datagram* d : chain.datagrams) {
        d->error.clear();
      }
      if (gate >= 0) {
        // A test holds this chain's sends until the gate turns readable.
        if ((previous = io_uring_get_sqe(&ring_)) != nullptr) {
          io_uring_prep_poll_add(previous, gate, POLLIN);
          io_uring_sqe_set_data64(previous, kGateTag);
          ++entries;
        }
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
        const std::uint16_t s = take();
        Slot& slot = slots_[s];
        if (d->size > 0) {
          std::memcpy(slot.bytes.data(), d->data, d->size);
        }
        slot.peer = d->peer;
        slot.iov = {slot.bytes.data(), d->size};
        slot.header = {};
        slot.header.msg_name = slot.peer.data();
        slot.header.msg_namelen = static_cast<socklen_t>(slot.peer.size());
        slot.header.msg_iov = &slot.iov;
        slot.header.msg_iovlen = 1;
        posix::setSource(slot.header, d->local, slot.control);
        io_uring_prep_sendmsg(sqe, fd, &slot.header, MSG_DONTWAIT);
        io_uring_sqe_set_data64(sqe, s);
        if (previous != nullptr) {
          previous->flags |= IOSQE_IO_LINK;
        }
        previous = sqe;
        results_[s] = kUnseen;
        sent_[n++] = s;
        ++entries;
        ++chain.submitted;
      }
    }
    submit(n, entries);

    // Each chain: what went is done; from the first that met a full buffer, everything is
    // dropped; from the first that did not go for another reason, sendBatch() takes over; from
    // the first the system has not reported, nothing goes again.
    const auto canceled = std::make_error_code(std::errc::operation_canceled);
    for (std::size_t c = 0; c < used_; ++c) {
      Chain& chain = chains_[c];
      const auto result = [&](std::size_t i) { return results_[sent_[chain.first + i]]; };
      std::size_t failed = 0;
      while (failed < chain.submitted && result(failed) >= 0) {
        ++failed;
      }
      std::size_t unseen = failed;
      while (unseen < chain.submitted && result(unseen) != kUnseen) {
        ++unseen;
      }
      // Up to `end` the system has said what became of each send; the rest it may still send.
      const std::size_t end = unseen < chain.submitted ? unseen : chain.datagrams.size();
      bool full = chain.full;
      std::size_t rest = failed;
      if (failed < chain.submitted && failed < end) {
        const int res = result(failed);
        if (res == -EAGAIN || res == -EWOULDBLOCK) {
          full = true;
        } else if (res != -ECANCELED && res != -EINTR) {
          // This one failed on its own; the rest of the chain was cancelled and still goes.
          chain.datagrams[failed]->error = std::error_code(-res, std::system_category());
          rest = failed + 1;
        }
      }
      const auto undecided = std::span(chain.datagrams).subspan(rest, end - rest);
      if (full) {
        for (Datagram* d : undecided) {
          d->error = sendBufferFull();
        }
      } else if (!undecided.empty()) {
        resend(*chain.socket, undecided);
      }
      for (std::size_t i = end; i < chain.datagrams.size(); ++i) {
        chain.datagrams[i]->error = canceled;
      }
    }
    gathered_ = 0;
    used_ = 0;
  }

  // Enters the `entries` prepared, `n` of them sends, and collects what the system reports by
  // the time it returns: every send asks not to wait (MSG_DONTWAIT), so the kernel completes it,
  // and the next of its chain, while the submission is entered. Should one be missing all the
  // same (a kernel that hands a send to a worker or completes it late), what is left is
  // cancelled and not waited for: its slot stays taken until a later collect() sees its report.
  void submit(unsigned n, unsigned entries) {
    if (entries == 0) {
      return;
    }
    const int taken = enter();
    if (taken < static_cast<int>(entries)) {
      // What was prepared and not taken stays in the queue, where any later entry would take
      // it: this ring enters nothing more, and every send since goes through sendRuns(). The
      // system never takes part of a submission in practice. When it took none (an error), every
      // send goes through sendBatch() now; when it took some, which sends those were is not
      // known, so none is sent again and all keep their slots.
      broken_ = true;
      if (taken <= 0) {
        for (unsigned k = 0; k < n; ++k) {
          results_[sent_[k]] = -ECANCELED;
        }
      }
      return;
    }
    const auto unseen = [&] {
      return std::ranges::any_of(std::span(sent_.data(), n),
                                 [&](std::uint16_t s) { return results_[s] == kUnseen; });
    };
    if (!unseen()) {
      return;
    }
    // The queue is empty here, since the system took the whole submission, so each cancel
    // finds room. A cancel the system does not take stays in the queue, where the next
    // submission would take it, so that too retires the ring.
    // Every request in the ring at once, where the system can (from 5.19)...
    if (!cancelAnyRefused_) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      const unsigned unknown = fault::cancelAnyRefused() ? kUnknownCancelFlag : 0;
      io_uring_prep_cancel64(sqe, 0, static_cast<int>(IORING_ASYNC_CANCEL_ANY | unknown));
      io_uring_sqe_set_data64(sqe, kCancelAnyTag);
      if (enter() < 1) {
        broken_ = true;
        return;
      }
    }
    // ...else each send not yet reported, by its user data.
    if (cancelAnyRefused_ && unseen()) {
      int cancels = 0;
      for (unsigned k = 0; k < n; ++k) {
        if (results_[sent_[k]] != kUnseen) {
          continue;
        }
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (sqe == nullptr) {
          break;
        }
        io_uring_prep_cancel64(sqe, sent_[k], 0);
        io_uring_sqe_set_data64(sqe, kCancelOneTag);
        ++cancels;
      }
      if (enter() < cancels) {
        broken_ = true;
      }
    }
  }

  // Enters what is prepared and collects what the system reports by then, never waiting for a
  // send. Returns how many entries the system took, or its error.
  int enter() {
    int taken = -EINTR;
    for (int i = 0; i < kEnterTries && taken == -EINTR; ++i) {
      taken = io_uring_submit_and_get_events(&ring_);
    }
    collect();
    return taken;
  }

  // Takes every report the system has posted, without waiting. A send's report frees its slot.
  void collect() {
    // Bounded by what the completion queue holds; what is left waits for the next call.
    for (unsigned i = 0; i < 2 * kRingEntries; ++i) {
      io_uring_cqe* cqe = nullptr;
      if (io_uring_peek_cqe(&ring_, &cqe) != 0) {
        return;
      }
      const std::uint64_t tag = io_uring_cqe_get_data64(cqe);
      const int res = cqe->res;
      io_uring_cqe_seen(&ring_, cqe);
      if (tag < kSlots && taken_[tag]) {
        results_[tag] = res;
        taken_[tag] = false;
        free_[freeCount_++] = static_cast<std::uint16_t>(tag);
      } else if (tag == kCancelAnyTag && res == -EINVAL) {
        cancelAnyRefused_ = true;  // a kernel before 5.19
      }
    }
  }

  std::uint16_t take() {
    const std::uint16_t s = free_[--freeCount_];
    taken_[s] = true;
    return s;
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
  bool broken_ = false;            // a submission was not taken whole: see submit()
  bool cancelAnyRefused_ = false;  // the system refused IORING_ASYNC_CANCEL_ANY
  std::vector<Chain> chains_;      // the first used_ are this flush's
  std::size_t used_ = 0;
  std::size_t gathered_ = 0;  // datagrams add() took since the last flush
  // Owned, unless the ring closed while the system still held some of them.
  std::unique_ptr<Slot[]> slots_;
  std::array<std::uint16_t, kSlots> free_{};  // the first freeCount_ are free, the last on top
  std::size_t freeCount_ = kSlots;
  std::array<bool, kSlots> taken_{};  // taken, its send not yet reported
  std::array<int, kSlots> results_{};
  std::array<std::uint16_t, kSubmission> sent_{};  // this flush's slots, in submission order
  std::array<Datagram, kMaxBatch> scratch_{};
};

}  // namespace

bool sendRingBuilt() { return true; }

std::expected<std::unique_ptr<SendRing>, std::error_code> openSendRing() {
  io_uring ring;
  const int r = io_uring_queue_init(kRingEntries, &ring, 0);
  if (r < 0) {
    return std::unexpected(std::error_code(-r, std::system_category()));
  }
  // The ring must take linked sends of msghdr (kernels from 5.3) and cancel them (from 5.5).
  io_uring_probe* probe = io_uring_get_probe_ring(&ring);
  const bool usable = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_SENDMSG) &&
                      io_uring_opcode_supported(probe, IORING_OP_ASYNC_CANCEL);
  if (probe != nullptr) {
    io_uring_free_probe(probe);
  }
  if (!usable) {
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
