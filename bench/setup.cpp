/*
 * Runs one set-up phase, Allocate or Bind, for a whole span of load-generator clients at once. run
 * queues every client the phase still wants and keeps at most inFlight of them in a reusable
 * Pending slot. It waits on a poller that ticks every 5 ms and feeds each answer to onAnswer, then
 * resends whatever is due. begin builds and transmits a request; onAnswer either ends the Pending
 * through finish or fail, or rebuilds it after a 401 or 438 challenge. slotOf_ maps a client to
 * its slot, so a reply finds its request and a client with none is no longer watched.
 */
#include "bench/setup.hpp"

#include <fmt/format.h>

#include <array>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "turn/wire/message.hpp"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint8_t kUdp = 17;
// Client indices are used as poller tags and stay below clients_.size(), so this all-ones value
// cannot collide with them.
constexpr std::uint64_t kTickTag = ~std::uint64_t{0};

enum class Phase { Allocate, Bind };

// One client's request under way.
struct Pending {
  std::size_t slot = 0;  // its index in PhaseRunner::pending_
  std::size_t client = 0;
  bool authenticated = false;  // false: the Allocate that draws the challenge
  turn::TransactionId id{};
  turn::Bytes request;
  int attempts = 0;
  Clock::time_point resendAt;
  std::chrono::milliseconds rto{};
  // Allows one rebuild after a 438 per request; a second 438 on the same request fails it.
  bool nonceRenewed = false;
};

class PhaseRunner {
 public:
  PhaseRunner(std::span<LoadClient> clients, const SetupOptions& options, Phase phase)
      : clients_(clients), options_(options), phase_(phase), rng_(std::random_device{}()) {}

  PhaseReport run() {
    PhaseReport& report = report_;
    auto poller = Poller::create();
    if (!poller) {
      report.failed = clients_.size();
      report.firstError = poller.error();
      return report;
    }
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      if (wanted(clients_[i])) {
        queue_.push_back(i);
      }
    }
    const auto start = Clock::now();
    const auto deadline = start + options_.deadline;
    (void)poller->tick(std::chrono::milliseconds(5), kTickTag);
    std::vector<std::uint64_t> tags(512);
    std::array<std::uint8_t, 2048> rx{};
    slotOf_.assign(clients_.size(), kNone);
    while (!queue_.empty() || active_ > 0) {
      // Refills up to inFlight as pending requests end, taking queued clients in index order.
      while (active_ < options_.inFlight && !queue_.empty()) {
        const std::size_t c = queue_.front();
        queue_.pop_front();
        (void)poller->watch(clients_[c].fd, c);
        begin(c);
      }
      if (Clock::now() > deadline) {
        for (auto& p : pending_) {
          if (p) {
            fail(*p, "no answer before the set-up deadline");
          }
        }
        report.failed += queue_.size();
        queue_.clear();
        break;
      }
      const std::size_t n = poller->wait(tags, std::chrono::milliseconds(5));
      for (std::size_t k = 0; k < n; ++k) {
        if (tags[k] == kTickTag) {
          continue;
        }
        const std::size_t c = tags[k];
        if (StreamConn* stream = clients_[c].stream.get()) {
          // The callback runs once per complete message. It looks the slot up again each time
          // because onAnswer may already have ended the Pending, and later messages in the same
          // read are then dropped.
          const bool alive = stream->receive([&](std::span<const std::uint8_t> message) {
            if (slotOf_[c] != kNone && pending_[slotOf_[c]]) {
              onAnswer(*pending_[slotOf_[c]], turn::ByteView(message.data(), message.size()));
            }
          });
          if (!alive && slotOf_[c] != kNone && pending_[slotOf_[c]]) {
            fail(*pending_[slotOf_[c]], "connection: " + stream->error());
          }
        } else {
          // Drains every datagram the socket holds, one at a time, so a readiness report is not
          // left with data behind it.
          for (;;) {
            Packet p = receiveSlot(rx.data(), rx.size());
            auto got = receiveBatch(clients_[c].fd, std::span(&p, 1));
            if (!got || *got == 0) {
              break;
            }
            if (slotOf_[c] != kNone && pending_[slotOf_[c]]) {
              onAnswer(*pending_[slotOf_[c]], turn::ByteView(rx.data(), p.size));
            }
          }
        }
        // A client whose request has ended is no longer watched, so its later traffic does not
        // wake the loop.
        if (slotOf_[c] == kNone) {
          poller->unwatch(clients_[c].fd);
        }
      }
      retransmitDue();
    }
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return std::move(report_);
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};

  bool wanted(const LoadClient& c) const {
    if (c.fd == kNoFd || (c.stream && c.stream->failed())) {
      return false;  // its connection was never set up, or broke
    }
    // Allocate takes every client not yet allocated; Bind takes only those allocated but not yet
    // bound. A failed client from an earlier phase is therefore skipped.
    return phase_ == Phase::Allocate ? !c.allocated : (c.allocated && !c.bound);
  }

  turn::TransactionId newId() {
    turn::TransactionId id;
    // Each 32-bit draw fills four bytes, lowest byte first.
    for (std::size_t i = 0; i < id.size(); i += 4) {
      const std::uint32_t r = static_cast<std::uint32_t>(rng_());
      for (std::size_t k = 0; k < 4; ++k) {
        id[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
      }
    }
    return id;
  }

  const turn::Bytes& key() {
    // Derived once per runner and reused for every request and integrity check of the phase.
    if (key_.empty()) {
      // Empty when MD5 fails: the relay then refuses every request, and the run reports it.
      key_ = turn::longTermKey(options_.username, options_.realm, options_.password)
                 .value_or(turn::Bytes{});
    }
    return key_;
  }

  void begin(std::size_t c) {
    std::size_t slot = kNone;
    // Reuses the first free slot before growing. With pending_ holding [used, free, used], the new
    // request takes slot 1, so pending_ never grows past the peak number in flight.
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (!pending_[i]) {
        slot = i;
        break;
      }
    }
    if (slot == kNone) {
      slot = pending_.size();
      pending_.emplace_back();
    }
    pending_[slot].emplace();
    Pending& p = *pending_[slot];
    p.slot = slot;
    p.client = c;
    slotOf_[c] = slot;
    ++active_;
    // The Bind phase starts authenticated, with the nonce the Allocate phase left.
    p.authenticated = phase_ == Phase::Bind;
    build(p);
    transmit(p, true);
  }

  void build(Pending& p) {
    LoadClient& c = clients_[p.client];
    // A fresh transaction id on every build means an answer to a request replaced after a
    // challenge no longer matches and is ignored by onAnswer.
    p.id = newId();
    if (phase_ == Phase::Allocate) {
      turn::MessageBuilder b(p.request, turn::Method::Allocate, turn::Class::Request, p.id);
      // Without credentials the Allocate carries only REQUESTED-TRANSPORT; it exists to draw the
      // relay's 401 with a NONCE.
      b.addRequestedTransport(kUdp);
      if (p.authenticated) {
        b.addText(turn::Attr::Username, options_.username)
            .addText(turn::Attr::Realm, options_.realm)
            .addText(turn::Attr::Nonce, c.nonce)
            .addIntegrity(key());
      }
      return;
    }
    const bool channel = options_.route == Route::Channel;
    turn::MessageBuilder b(p.request,
                           channel ? turn::Method::ChannelBind : turn::Method::CreatePermission,
                           turn::Class::Request, p.id);
    if (channel) {
      b.addChannelNumber(c.channel);
    }
    b.addXorAddress(turn::Attr::XorPeerAddress, c.peer)
        .addText(turn::Attr::Username, options_.username)
        .addText(turn::Attr::Realm, options_.realm)
        .addText(turn::Attr::Nonce, c.nonce)
        .addIntegrity(key());
  }

  void transmit(Pending& p, bool fresh) {
    if (fresh) {
      p.attempts = 0;
      p.rto = options_.rto;
    } else {
      // With rto 250 ms and 6 transmissions, sends go out at 0, 250, 750, 1750, 3750 and 7750 ms,
      // and the request fails at 15750 ms.
      p.rto *= 2;
    }
    ++p.attempts;
    p.resendAt = Clock::now() + p.rto;
    if (StreamConn* stream = clients_[p.client].stream.get()) {
      // A stream delivers the request or breaks: nothing is sent again, and the same
      // schedule only times the answer out.
      if (fresh) {
        (void)stream->send(p.request);
      }
      return;
    }
    Packet out = outgoing(p.request.data(), p.request.size());
    (void)sendBatch(clients_[p.client].fd, std::span(&out, 1));
  }

  void retransmitDue() {
    const auto now = Clock::now();
    for (auto& slot : pending_) {
      if (!slot) {
        continue;
      }
      // Bytes a stream could not write at once stay queued, so every pass pushes them on before
      // deciding on a resend.
      if (StreamConn* stream = clients_[slot->client].stream.get(); stream && stream->queued()) {
        (void)stream->flush();
      }
      if (slot->resendAt > now) {
        continue;
      }
      // attempts counts transmissions already made, so the request fails only once the last one
      // has had its full doubled wait.
      if (slot->attempts >= options_.transmissions) {
        fail(*slot, fmt::format("no answer after {} transmissions", slot->attempts));
        continue;
      }
      transmit(*slot, false);
    }
  }

  // Both end `p`: it is destroyed, so nothing may touch it afterwards.
  void finish(Pending& p) {
    slotOf_[p.client] = kNone;
    --active_;
    ++report_.done;
    pending_[p.slot].reset();
  }

  void fail(Pending& p, std::string why) {
    if (report_.firstError.empty()) {
      report_.firstError = fmt::format("client {}: {}", p.client, why);
    }
    ++report_.failed;
    slotOf_[p.client] = kNone;
    --active_;
    pending_[p.slot].reset();
  }

  void onAnswer(Pending& p, turn::ByteView datagram) {
    auto m = turn::decode(datagram);
    if (!m || m->transactionId != p.id) {
      return;  // an answer to an earlier transmission, or noise
    }
    LoadClient& c = clients_[p.client];
    if (m->cls == turn::Class::Error) {
      const auto* ec = m->find(turn::Attr::ErrorCode);
      const auto code = ec ? turn::decodeErrorCode(ec->value) : std::nullopt;
      const int number = code ? code->code : 0;
      const auto nonce = m->text(turn::Attr::Nonce);
      // A 401 is answered only while unauthenticated, and a 438 only once. Any other error, or a
      // repeat of these, ends the client.
      if ((number == 401 && !p.authenticated) || (number == 438 && !p.nonceRenewed)) {
        if (!nonce) {
          return fail(p, fmt::format("error {} without a NONCE", number));
        }
        if (const auto realm = m->text(turn::Attr::Realm); realm && *realm != options_.realm) {
          return fail(p, fmt::format("realm \"{}\" offered", *realm));
        }
        c.nonce = std::string(*nonce);
        p.nonceRenewed = number == 438;
        p.authenticated = true;
        build(p);
        // A fresh schedule also sends the rebuilt request again over a stream.
        return transmit(p, true);
      }
      return fail(p, fmt::format("error {}", number));
    }
    // Indications and other classes are not answers and leave the request waiting.
    if (m->cls != turn::Class::Success) {
      return;
    }
    // A success to the credential-less Allocate means the relay skipped authentication, which the
    // phase counts as a failure.
    if (!p.authenticated) {
      return fail(p, "allocated without asking for credentials");
    }
    if (!turn::verifyIntegrity(*m, key())) {
      return fail(p, "answer with a bad MESSAGE-INTEGRITY");
    }
    if (phase_ == Phase::Allocate) {
      const auto* relayed = m->find(turn::Attr::XorRelayedAddress);
      if (relayed == nullptr) {
        return fail(p, "success without XOR-RELAYED-ADDRESS");
      }
      // The relayed address is XOR-encoded with the answer's transaction id, which at this point
      // equals p.id.
      auto ep = turn::decodeXorAddress(relayed->value, m->transactionId);
      if (!ep) {
        return fail(p, ep.error());
      }
      c.relayed = *ep;
      c.allocated = true;
    } else {
      c.bound = true;
    }
    finish(p);
  }

  std::span<LoadClient> clients_;
  // Held by reference, so the options must outlive the runner; allocateAll and bindAll keep both
  // alive for the whole of run.
  const SetupOptions& options_;
  Phase phase_;
  std::mt19937_64 rng_;
  turn::Bytes key_;
  std::deque<std::size_t> queue_;
  // An empty optional is a free slot. fail and finish reset a slot in place, so indices held in
  // slotOf_ stay valid.
  std::vector<std::optional<Pending>> pending_;
  std::size_t active_ = 0;
  std::vector<std::size_t> slotOf_;  // each client's index in pending_, or kNone
  PhaseReport report_;
};

}  // namespace

PhaseReport allocateAll(std::span<LoadClient> clients, const SetupOptions& options) {
  // Each phase gets a fresh runner, so counts, queue and cached key start empty. A client that
  // failed here is still unallocated and would be picked up again by a later call.
  return PhaseRunner(clients, options, Phase::Allocate).run();
}

PhaseReport bindAll(std::span<LoadClient> clients, const SetupOptions& options) {
  return PhaseRunner(clients, options, Phase::Bind).run();
}

}  // namespace bench
