#include "bench/generator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>

namespace bench {
namespace {

constexpr std::uint64_t kTickTag = ~std::uint64_t{0};
constexpr std::size_t kBatch = 64;
constexpr std::size_t kBufferSize = 2048;

std::uint64_t nanos(double seconds) { return static_cast<std::uint64_t>(seconds * 1e9); }

// Frames payloads for one route: ChannelData, or a Send indication built once per client as a
// template whose transaction ID and DATA change per datagram.
class Framer {
 public:
  Framer(const DataOptions& options, std::span<LoadClient> clients) : options_(options) {
    if (options.route != Route::SendIndication) {
      return;
    }
    const std::vector<std::uint8_t> zeros(options.payload, 0);
    templates_.resize(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
      turn::MessageBuilder(templates_[i], turn::Method::Send, turn::Class::Indication, {})
          .addXorAddress(turn::Attr::XorPeerAddress, clients[i].peer)
          .add(turn::Attr::Data, zeros);
    }
    // The DATA value sits at the end, before its padding.
    const std::size_t padded = (options.payload + 3) & ~std::size_t{3};
    dataOffset_ = templates_[0].size() - padded;
  }

  /// Frames the next payload of `client` into `buf`; returns the datagram's size.
  std::size_t frame(LoadClient& client, ClientTracker& tracker, std::uint8_t* buf,
                    std::uint64_t nowNs) {
    const std::size_t n = options_.payload;
    if (options_.route == Route::Channel) {
      buf[0] = static_cast<std::uint8_t>(client.channel >> 8);
      buf[1] = static_cast<std::uint8_t>(client.channel);
      buf[2] = static_cast<std::uint8_t>(n >> 8);
      buf[3] = static_cast<std::uint8_t>(n);
      tracker.send(std::span(buf + 4, n), nowNs);
      const std::size_t total = 4 + ((n + 3) & ~std::size_t{3});
      std::memset(buf + 4 + n, 0, total - 4 - n);
      return total;
    }
    const turn::Bytes& t = templates_[client.id];
    std::memcpy(buf, t.data(), t.size());
    ++indications_;
    std::memcpy(buf + 8, &indications_, sizeof indications_);
    tracker.send(std::span(buf + dataOffset_, n), nowNs);
    return t.size();
  }

 private:
  const DataOptions& options_;
  std::vector<turn::Bytes> templates_;
  std::size_t dataOffset_ = 0;
  std::uint64_t indications_ = 0;
};

class Run {
 public:
  Run(std::span<LoadClient> clients, const DataOptions& options)
      : options_(options), framer_(options, clients) {
    for (auto& c : clients) {
      if (c.bound) {
        active_.push_back(&c);
        stream_ = stream_ || c.stream != nullptr;
      }
    }
    // Enough slots that a datagram is counted lost by its time-out, not by its slot being
    // reused: a quarter of a second of one client's share of the paced rate.
    const std::size_t window =
        options.rate > 0
            ? std::min<std::size_t>(
                  65536, static_cast<std::size_t>(
                             options.rate * 0.25 /
                             static_cast<double>(std::max<std::size_t>(1, active_.size()))) +
                             64)
            : options.window * 4;
    queuedFlag_.assign(active_.size(), false);
    trackers_.reserve(active_.size());
    for (std::size_t i = 0; i < active_.size(); ++i) {
      trackers_.emplace_back(active_[i]->id, options.payload, std::max<std::size_t>(window, 16));
    }
    for (auto& b : tx_) {
      b.resize(kBufferSize);
    }
    for (auto& b : rx_) {
      b.resize(kBufferSize);
    }
    report_.rttNanos.reserve(std::min<std::size_t>(options.maxSamples, 4'000'000));
  }

  DataReport run() {
    auto created = Poller::create();
    if (!created || active_.empty()) {
      return std::move(report_);
    }
    poller_.emplace(std::move(*created));
    auto& poller = poller_;
    for (std::size_t i = 0; i < active_.size(); ++i) {
      (void)poller->watch(active_[i]->fd, i);
    }
    const bool paced = options_.rate > 0;
    // Paced: a tick every 200 µs (or per datagram, when slower) sends what the schedule owes;
    // a finer tick costs the generator more wake-ups than it gains in smoothness here.
    const auto interval =
        paced ? std::max<std::int64_t>(200'000, static_cast<std::int64_t>(1e9 / options_.rate))
              : std::int64_t{10'000'000};
    (void)poller->tick(std::chrono::nanoseconds(interval), kTickTag);

    start_ = monotonicNanos();
    windowStart_ = start_ + nanos(options_.warmupSeconds);
    windowEnd_ = windowStart_ + nanos(options_.measureSeconds);
    const std::uint64_t hardEnd = windowEnd_ + nanos(options_.drainSeconds);
    nextExpiry_ = start_ + nanos(0.1);

    if (!paced) {
      for (std::size_t i = 0; i < active_.size(); ++i) {
        sendTo(i, options_.window, start_);
      }
    }
    std::array<std::uint64_t, 512> tags{};
    bool windowOpen = false;
    bool windowClosed = false;
    for (;;) {
      const std::uint64_t now = monotonicNanos();
      if (!windowOpen && now >= windowStart_) {
        windowOpen = true;
        if (options_.onWindowStart) {
          options_.onWindowStart();
        }
      }
      if (!windowClosed && now >= windowEnd_) {
        windowClosed = true;
        if (options_.onWindowEnd) {
          options_.onWindowEnd();
        }
      }
      if (now >= hardEnd || (windowClosed && outstanding() == 0)) {
        break;
      }
      const std::size_t n = poller->wait(tags, std::chrono::milliseconds(5));
      for (std::size_t k = 0; k < n; ++k) {
        if (tags[k] == kTickTag) {
          onTick(paced);
        } else {
          receiveFrom(static_cast<std::size_t>(tags[k]));
        }
      }
      if (!backlog_.empty()) {
        flushBacklog();
      }
    }
    const std::uint64_t end = monotonicNanos();
    for (auto& t : trackers_) {
      t.expireBefore(end + 1);
      report_.lost += t.lost();
      report_.sent += t.sent();
    }
    report_.windowSeconds = static_cast<double>(windowEnd_ - windowStart_) / 1e9;
    report_.pacedSkipped = pacedSkipped_;
    return std::move(report_);
  }

 private:
  std::size_t outstanding() const {
    std::size_t n = 0;
    for (const auto& t : trackers_) {
      n += t.outstanding();
    }
    return n;
  }

  // Sends `count` datagrams of client `i` in one batch.
  void sendTo(std::size_t i, std::size_t count, std::uint64_t nowNs) {
    if (stream_) {
      return sendOnStream(i, count, nowNs);
    }
    while (count > 0) {
      const std::size_t k = std::min(count, kBatch);
      for (std::size_t j = 0; j < k; ++j) {
        const std::size_t size = framer_.frame(*active_[i], trackers_[i], tx_[j].data(), nowNs);
        packets_[j] = outgoing(tx_[j].data(), size);
      }
      auto sent = sendBatch(active_[i]->fd, std::span(packets_.data(), k));
      const std::size_t ok = sent ? *sent : 0;
      // A datagram the socket refused never left: it counts as lost by time-out, as one the
      // network dropped would.
      report_.sendFailures += k - ok;
      count -= k;
    }
  }

  // Over a stream: the datagrams framed back to back, written in one go. What the socket
  // does not take now waits in the connection's queue (bounded: past it the datagrams are
  // refused, as a full UDP buffer would refuse them) and goes out as the socket drains.
  void sendOnStream(std::size_t i, std::size_t count, std::uint64_t nowNs) {
    StreamConn& conn = *active_[i]->stream;
    staging_.resize(count * (options_.payload + 64));
    std::size_t size = 0;
    for (std::size_t j = 0; j < count; ++j) {
      size += framer_.frame(*active_[i], trackers_[i], staging_.data() + size, nowNs);
    }
    if (!conn.send(std::span(staging_.data(), size))) {
      report_.sendFailures += count;
    }
    if (conn.queued() > 0 && !queuedFlag_[i]) {
      queuedFlag_[i] = true;
      backlog_.push_back(i);
    }
  }

  void flushBacklog() {
    std::erase_if(backlog_, [&](std::size_t i) {
      StreamConn& conn = *active_[i]->stream;
      (void)conn.flush();
      queuedFlag_[i] = conn.queued() > 0 && !conn.failed();
      return !queuedFlag_[i];
    });
  }

  // Checks one echo of client `i`; true when it is good.
  bool check(std::size_t i, turn::ByteView datagram, bool truncated, std::uint64_t now) {
    LoadClient& client = *active_[i];
    const auto payload = options_.route == Route::Channel
                             ? unwrapChannelData(datagram, client.channel)
                             : unwrapDataIndication(datagram, client.peer, scratch_);
    Verdict v = payload ? Verdict::Ok : payload.error();
    ClientTracker::Echo echo;
    if (payload) {
      echo =
          truncated ? ClientTracker::Echo{Verdict::BadLength} : trackers_[i].receive(*payload, now);
      v = echo.verdict;
    }
    report_.verdicts.add(v);
    if (v != Verdict::Ok) {
      if (report_.firstProblem.empty()) {
        report_.firstProblem =
            fmt::format("client {}: {} ({} bytes)", client.id, verdictName(v), datagram.size());
      }
      return false;
    }
    ++report_.returned;
    if (now >= windowStart_ && now < windowEnd_) {
      ++report_.roundTrips;
      report_.payloadBytes += options_.payload;
      if (report_.rttNanos.size() < options_.maxSamples) {
        report_.rttNanos.push_back(
            static_cast<std::uint32_t>(std::min<std::uint64_t>(echo.rttNs, 0xFFFFFFFFu)));
      }
    }
    return true;
  }

  void receiveFromStream(std::size_t i) {
    StreamConn& conn = *active_[i]->stream;
    const std::uint64_t now = monotonicNanos();
    std::size_t replies = 0;
    const bool alive = conn.receive([&](std::span<const std::uint8_t> message) {
      replies += check(i, turn::ByteView(message.data(), message.size()), false, now) ? 1 : 0;
    });
    if (!alive) {
      // Bytes that fit no framing are damage the relay did; a connection the relay closed
      // takes its client's datagrams with it, which the loss count shows.
      if (conn.broken()) {
        report_.verdicts.add(Verdict::BadFraming);
      }
      if (report_.firstProblem.empty()) {
        report_.firstProblem =
            fmt::format("client {}: connection: {}", active_[i]->id, conn.error());
      }
      poller_->unwatch(conn.fd());
      return;
    }
    if (options_.rate <= 0 && replies > 0 && monotonicNanos() < windowEnd_) {
      sendTo(i, replies, monotonicNanos());
    }
  }

  void receiveFrom(std::size_t i) {
    if (stream_) {
      return receiveFromStream(i);
    }
    LoadClient& client = *active_[i];
    std::size_t replies = 0;
    for (;;) {
      std::array<Packet, kBatch> in;
      for (std::size_t j = 0; j < kBatch; ++j) {
        in[j] = receiveSlot(rx_[j].data(), rx_[j].size());
      }
      auto got = receiveBatch(client.fd, in);
      if (!got || *got == 0) {
        break;
      }
      const std::uint64_t now = monotonicNanos();
      for (std::size_t j = 0; j < *got; ++j) {
        replies += check(i, turn::ByteView(in[j].data, in[j].size), in[j].truncated, now) ? 1 : 0;
      }
      if (*got < kBatch) {
        break;
      }
    }
    // Closed loop: every echo that came back makes room for the next datagram.
    if (options_.rate <= 0 && replies > 0 && monotonicNanos() < windowEnd_) {
      sendTo(i, replies, monotonicNanos());
    }
  }

  void onTick(bool paced) {
    const std::uint64_t now = monotonicNanos();
    if (paced && now < windowEnd_) {
      const double elapsed = static_cast<double>(now - start_) / 1e9;
      const auto due = static_cast<std::uint64_t>(elapsed * options_.rate);
      // Catch up with the schedule, but never in one burst of more than 10 ms of it: what
      // the generator could not send while it was not running is skipped and reported.
      std::uint64_t owed = due > pacedSent_ ? due - pacedSent_ : 0;
      const auto burst = static_cast<std::uint64_t>(std::max(1.0, options_.rate * 0.010));
      if (owed > burst) {
        pacedSkipped_ += owed - burst;
        pacedSent_ += owed - burst;
        owed = burst;
      }
      pacedSent_ += owed;
      if (active_.size() == 1) {
        sendTo(0, owed, now);
      } else {
        for (std::uint64_t k = 0; k < owed; ++k) {
          sendTo(next_, 1, now);
          next_ = (next_ + 1) % active_.size();
        }
      }
    }
    if (now >= nextExpiry_) {
      nextExpiry_ = now + nanos(0.1);
      const std::uint64_t cutoff = now - std::min(now, nanos(options_.lossTimeoutSeconds));
      for (std::size_t i = 0; i < trackers_.size(); ++i) {
        const std::size_t expired = trackers_[i].expireBefore(cutoff);
        // Closed loop: a lost datagram's place in the window goes to a new one.
        if (expired > 0 && !paced && now < windowEnd_) {
          sendTo(i, expired, now);
        }
      }
    }
  }

  const DataOptions& options_;
  Framer framer_;
  std::optional<Poller> poller_;
  bool stream_ = false;  // the clients talk over TCP or TLS
  std::vector<std::uint8_t> staging_;
  std::vector<std::size_t> backlog_;  // streams with bytes the socket has not taken yet
  std::vector<bool> queuedFlag_;
  std::vector<LoadClient*> active_;
  std::vector<ClientTracker> trackers_;
  std::array<std::vector<std::uint8_t>, kBatch> tx_;
  std::array<std::vector<std::uint8_t>, kBatch> rx_;
  std::array<Packet, kBatch> packets_;
  turn::Message scratch_;
  DataReport report_;
  std::uint64_t start_ = 0, windowStart_ = 0, windowEnd_ = 0, nextExpiry_ = 0;
  std::uint64_t pacedSent_ = 0, pacedSkipped_ = 0;
  std::size_t next_ = 0;
};

}  // namespace

DataReport runData(std::span<LoadClient> clients, const DataOptions& options) {
  return Run(clients, options).run();
}

std::uint32_t quantile(std::vector<std::uint32_t>& samples, double q) {
  if (samples.empty()) {
    return 0;
  }
  const auto k = static_cast<std::size_t>(
      std::min<double>(static_cast<double>(samples.size() - 1),
                       std::floor(q * static_cast<double>(samples.size()))));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k),
                   samples.end());
  return samples[k];
}

}  // namespace bench
