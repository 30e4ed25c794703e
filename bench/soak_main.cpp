// relay-soak: churn against a running relay for a bounded time, to show that its memory and
// descriptors stay flat while allocations come and go. New clients start at a steady rate, each
// on a socket of its own (so a 5-tuple of its own): it allocates with the relay's credential
// scheme, binds a channel or installs a permission toward the echo peer, relays payloads for a
// few seconds, refreshes half-way, and then either releases its allocation (Refresh with
// LIFETIME 0) or leaves it to expire; some of those come back after the expiry to check that
// the allocation is gone. Every echo is checked byte for byte and for the client it came back
// to. One line a minute: the relay's RSS and open descriptors, the allocations alive, relayed
// round trips and throughput, and what went wrong.
//
//   relay-soak --server IP:PORT --peer IP:PORT --key HEX [--client-ip IP] [--minutes M]
//              [--rate ALLOCATIONS_PER_SECOND] [--users N] [--interval-ms MS] [--burst N]
//              [--server-pid PID]
//
// Clients send from --client-ip (default 127.0.0.1); from any other address the relay's reply
// budget applies, so every client uses the nonce that the first challenge gave (nonces are bound
// to the client's IP, not to its port) and only a 438 fetches another. Exit status 1 when an
// echo came back corrupt or to the wrong client, 2 on a usage error.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "bench/batch_io.hpp"
#include "bench/cli.hpp"
#include "bench/payload.hpp"
#include "bench/proc_stats.hpp"
#include "internal/relayturn/turncred.hpp"
#include "turn/wire/message.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: relay-soak --server IP:PORT --peer IP:PORT --key HEX [--client-ip IP]\n"
    "  [--minutes M] [--rate ALLOCATIONS_PER_SECOND] [--users N] [--interval-ms MS]\n"
    "  [--burst N] [--server-pid PID]\n";
constexpr std::string_view kRealm = "vorn.relay";
constexpr std::uint64_t kTickTag = ~std::uint64_t{0};
constexpr std::chrono::milliseconds kRto{500};
constexpr int kTransmissions = 4;
// An echo not back within this is lost.
constexpr auto kEchoTimeout = 2s;
// Sessions open at once, a bound whatever the relay does.
constexpr std::size_t kMaxSessions = 20000;
// A released allocation's lifetimes; it is released long before.
constexpr std::uint32_t kReleaseLifetime = 60;

struct Options {
  bench::Endpoint server, peer;
  asio::ip::address clientIp;
  relayturn::RelayKey key{};
  double minutes = 30;
  double rate = 300;
  std::size_t users = 512;
  std::chrono::milliseconds interval{1000};
  std::size_t burst = 1;
  int serverPid = 0;
};

struct User {
  std::string name;
  turn::Bytes key;
};

enum class Step : std::uint8_t { Allocate, Bind, Active, Draining, Release, AwaitExpiry, Probe };

struct Request {
  bool active = false;
  turn::Method method = turn::Method::Allocate;
  std::uint32_t lifetime = 0;  // Allocate and Refresh
  turn::TransactionId id{};
  turn::Bytes bytes;
  int attempts = 0;
  int maxAttempts = kTransmissions;
  std::chrono::milliseconds rto{};
  Clock::time_point resendAt;
  bool nonceRenewed = false;
};

struct Session {
  bench::Fd fd = bench::kNoFd;
  std::uint32_t id = 0;
  std::uint32_t generation = 0;
  std::size_t user = 0;
  bool channel = false;  // ChannelData, else Send and Data indications
  bool release = false;  // Refresh with LIFETIME 0 at the end, else left to expire
  bool probe = false;    // come back after the expiry
  std::uint16_t channelNumber = 0x4000;
  std::uint32_t allocateLifetime = 0, refreshLifetime = 0;
  Step step = Step::Allocate;
  Request req;
  std::optional<bench::ClientTracker> tracker;
  std::chrono::milliseconds activeFor{};
  Clock::time_point refreshAt, endAt, nextBurst, drainUntil, expiresAt;
  bool refreshed = false;
  bool live = false;  // holds an allocation, as far as this client knows
};

struct Totals {
  std::uint64_t started = 0, allocated = 0, released = 0, expired = 0, probedGone = 0;
  std::uint64_t roundTrips = 0, payloadBytes = 0, lost = 0;
  bench::VerdictCounts verdicts;
  std::map<std::string, std::uint64_t> failures;
  std::uint64_t failureCount() const {
    std::uint64_t n = 0;
    for (const auto& [why, count] : failures) {
      n += count;
    }
    return n;
  }
};

std::size_t openDescriptors(int pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

class Soak {
 public:
  Soak(Options options, bench::Poller poller)
      : o_(std::move(options)), poller_(std::move(poller)), rng_(std::random_device{}()) {}

  bool prepare() {
    const std::int64_t expiry = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count() +
                                static_cast<std::int64_t>(o_.minutes * 60) + 3600;
    for (std::size_t i = 0; i < o_.users; ++i) {
      User u;
      u.name = fmt::format("v1|{}|soak{}", expiry, i);
      const std::string password = relayturn::PasswordForUsername(o_.key, u.name);
      auto key = turn::longTermKey(u.name, kRealm, password);
      if (password.empty() || !key) {
        std::fprintf(stderr, "relay-soak: cannot derive the credentials\n");
        return false;
      }
      u.key = std::move(*key);
      users_.push_back(std::move(u));
    }
    return fetchNonce();
  }

  int run() {
    (void)poller_.tick(10ms, kTickTag);
    start_ = Clock::now();
    const auto end = start_ + std::chrono::milliseconds(static_cast<long>(o_.minutes * 60000));
    auto nextReport = start_;
    auto nextSweep = start_;
    std::vector<std::uint64_t> tags(1024);
    report(0);
    nextReport += 60s;
    int minute = 1;
    while (Clock::now() < end) {
      startDue();
      const std::size_t n = poller_.wait(tags, 10ms);
      for (std::size_t k = 0; k < n; ++k) {
        if (tags[k] != kTickTag) {
          readable(tags[k]);
        }
      }
      // The timers of every session are looked at every 5 ms at most, not on every wake.
      if (const auto now = Clock::now(); now >= nextSweep) {
        sweep();
        nextSweep = now + 5ms;
      }
      if (Clock::now() >= nextReport) {
        report(minute++);
        nextReport += 60s;
      }
    }
    // What is still under way is left as it is: no new echo or request is counted after this.
    std::size_t inFlight = 0;
    for (auto& s : sessions_) {
      if (s && s->tracker) {
        inFlight += s->tracker->outstanding();
      }
    }
    if (Clock::now() - lastReportAt_ >= 1s) {
      report(minute);
    }
    summary(inFlight);
    return t_.verdicts.corrupt() + t_.verdicts.misrouted() > 0 ? 1 : 0;
  }

 private:
  // The nonce every client uses, from one challenge; nonces are bound to the IP address.
  bool fetchNonce() {
    auto fd = openClient();
    if (!fd) {
      std::fprintf(stderr, "relay-soak: %s\n", fd.error().c_str());
      return false;
    }
    turn::Bytes req;
    turn::TransactionId id = newId();
    turn::MessageBuilder(req, turn::Method::Allocate, turn::Class::Request, id)
        .addRequestedTransport(17);
    std::array<std::uint8_t, 2048> rx{};
    for (int attempt = 0; attempt < 10 && nonce_.empty(); ++attempt) {
      bench::Packet out = bench::outgoing(req.data(), req.size());
      (void)bench::sendBatch(*fd, std::span(&out, 1));
      const auto until = Clock::now() + 500ms;
      while (Clock::now() < until && nonce_.empty()) {
        bench::Packet in = bench::receiveSlot(rx.data(), rx.size());
        auto got = bench::receiveBatch(*fd, std::span(&in, 1));
        if (!got || *got == 0) {
          ::usleep(10000);
          continue;
        }
        auto m = turn::decode(turn::ByteView(rx.data(), in.size));
        if (m && m->transactionId == id) {
          if (auto nonce = m->text(turn::Attr::Nonce)) {
            nonce_ = std::string(*nonce);
          }
        }
      }
    }
    bench::closeFd(*fd);
    if (nonce_.empty()) {
      std::fprintf(stderr, "relay-soak: no challenge from %s\n",
                   fmt::format("{}:{}", o_.server.address().to_string(), o_.server.port()).c_str());
      return false;
    }
    return true;
  }

  std::expected<bench::Fd, std::string> openClient() {
    auto fd = bench::openUdp(bench::Endpoint(o_.clientIp, 0), 0);
    if (!fd) {
      return fd;
    }
    if (auto c = bench::connectUdp(*fd, o_.server); !c) {
      bench::closeFd(*fd);
      return std::unexpected(c.error());
    }
    return fd;
  }

  turn::TransactionId newId() {
    turn::TransactionId id;
    for (std::size_t i = 0; i < id.size(); i += 4) {
      const auto r = static_cast<std::uint32_t>(rng_());
      for (std::size_t k = 0; k < 4; ++k) {
        id[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
      }
    }
    return id;
  }

  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  void fail(const std::string& why) { ++t_.failures[why]; }

  // Starts the sessions the rate asks for by now.
  void startDue() {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    const auto due = static_cast<std::uint64_t>(elapsed * o_.rate);
    while (t_.started < due && open_ < kMaxSessions) {
      startSession();
    }
    if (t_.started < due) {
      t_.started = due;  // skipped, not made up later
      fail("session skipped: too many open");
    }
  }

  void startSession() {
    ++t_.started;
    auto fd = openClient();
    if (!fd) {
      return fail(fmt::format("client socket: {}", fd.error()));
    }
    std::size_t slot = sessions_.size();
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      sessions_.emplace_back();
      generations_.push_back(0);
    }
    sessions_[slot] = std::make_unique<Session>();
    Session& s = *sessions_[slot];
    s.fd = *fd;
    s.id = nextId_++;
    s.generation = ++generations_[slot];
    s.user = s.id % users_.size();
    s.channel = uniform(0, 1) == 0;
    s.release = uniform(0, 9) < 6;
    s.probe = !s.release && uniform(0, 3) == 0;
    s.channelNumber = static_cast<std::uint16_t>(0x4000 + s.id % 0x4000);
    s.activeFor = std::chrono::milliseconds(uniform(2000, 12000));
    const auto half = static_cast<std::uint32_t>(
        std::ceil(std::chrono::duration<double>(s.activeFor).count() / 2));
    // A client left to expire asks for just enough: its allocation runs out about 5 s after
    // its last payload.
    s.allocateLifetime = s.release ? kReleaseLifetime : half + 8;
    s.refreshLifetime = s.release ? kReleaseLifetime : half + 5;
    s.tracker.emplace(s.id, static_cast<std::size_t>(uniform(bench::kPayloadHeader, 1200)), 64);
    ++open_;
    (void)poller_.watch(s.fd, (std::uint64_t{s.generation} << 32) | slot);
    send(s, turn::Method::Allocate, s.allocateLifetime);
  }

  void close(std::size_t slot) {
    Session& s = *sessions_[slot];
    if (s.tracker) {
      t_.lost += s.tracker->expireBefore(~std::uint64_t{0});
    }
    poller_.unwatch(s.fd);
    bench::closeFd(s.fd);
    sessions_[slot].reset();
    free_.push_back(slot);
    --open_;
  }

  // The allocation of `s` runs out at `at` in this client's count.
  void expireAt(Clock::time_point at) { expiries_.push(at); }

  void build(Session& s) {
    Request& r = s.req;
    const User& u = users_[s.user];
    r.id = newId();
    turn::MessageBuilder b(r.bytes, r.method, turn::Class::Request, r.id);
    switch (r.method) {
      case turn::Method::Allocate:
        b.addRequestedTransport(17).addU32(turn::Attr::Lifetime, r.lifetime);
        break;
      case turn::Method::ChannelBind:
        b.addChannelNumber(s.channelNumber).addXorAddress(turn::Attr::XorPeerAddress, o_.peer);
        break;
      case turn::Method::CreatePermission:
        b.addXorAddress(turn::Attr::XorPeerAddress, o_.peer);
        break;
      default:
        b.addU32(turn::Attr::Lifetime, r.lifetime);
        break;
    }
    b.addText(turn::Attr::Username, u.name)
        .addText(turn::Attr::Realm, kRealm)
        .addText(turn::Attr::Nonce, nonce_);
    (void)b.addIntegrity(u.key);
  }

  void send(Session& s, turn::Method method, std::uint32_t lifetime,
            int maxAttempts = kTransmissions) {
    s.req = Request{};
    s.req.active = true;
    s.req.method = method;
    s.req.lifetime = lifetime;
    s.req.maxAttempts = maxAttempts;
    build(s);
    transmit(s, true);
  }

  void transmit(Session& s, bool fresh) {
    Request& r = s.req;
    if (fresh) {
      r.attempts = 0;
      r.rto = kRto;
    } else {
      r.rto *= 2;
    }
    ++r.attempts;
    r.resendAt = Clock::now() + r.rto;
    bench::Packet out = bench::outgoing(r.bytes.data(), r.bytes.size());
    (void)bench::sendBatch(s.fd, std::span(&out, 1));
  }

  std::string requestName(const Session& s) const {
    if (s.step == Step::Release) {
      return "Refresh(0)";
    }
    if (s.step == Step::Probe) {
      return "Refresh after expiry";
    }
    return turn::methodName(s.req.method);
  }

  void sendBurst(Session& s) {
    const auto now = bench::monotonicNanos();
    for (std::size_t i = 0; i < o_.burst; ++i) {
      payload_.resize(s.tracker->payloadSize());
      s.tracker->send(payload_, now);
      if (s.channel) {
        turn::encodeChannelData(s.channelNumber, payload_, out_);
      } else {
        turn::MessageBuilder(out_, turn::Method::Send, turn::Class::Indication, newId())
            .addXorAddress(turn::Attr::XorPeerAddress, o_.peer)
            .add(turn::Attr::Data, payload_);
      }
      bench::Packet p = bench::outgoing(out_.data(), out_.size());
      (void)bench::sendBatch(s.fd, std::span(&p, 1));
    }
  }

  void readable(std::uint64_t tag) {
    const std::size_t slot = tag & 0xffffffffu;
    const auto generation = static_cast<std::uint32_t>(tag >> 32);
    for (int rounds = 0; rounds < 16; ++rounds) {
      if (slot >= sessions_.size() || !sessions_[slot] ||
          sessions_[slot]->generation != generation) {
        return;
      }
      bench::Packet in = bench::receiveSlot(rx_.data(), rx_.size());
      auto got = bench::receiveBatch(sessions_[slot]->fd, std::span(&in, 1));
      if (!got || *got == 0) {
        return;
      }
      onDatagram(slot, turn::ByteView(rx_.data(), in.size));
    }
  }

  void onDatagram(std::size_t slot, turn::ByteView d) {
    Session& s = *sessions_[slot];
    if (!d.empty() && (d[0] & 0xC0) == 0x40) {
      return echo(s, bench::unwrapChannelData(d, s.channel ? s.channelNumber : 0));
    }
    if (!turn::decode(d, scratch_)) {
      return t_.verdicts.add(bench::Verdict::BadFraming);
    }
    if (scratch_.cls == turn::Class::Indication) {
      if (s.channel) {
        // A channel's echo comes back as ChannelData only.
        return t_.verdicts.add(bench::Verdict::BadFraming);
      }
      return echo(s, bench::unwrapDataIndication(d, o_.peer, scratch_));
    }
    if (!s.req.active || scratch_.transactionId != s.req.id) {
      return;  // the answer to an earlier transmission
    }
    answer(slot, scratch_);
  }

  void echo(Session& s, std::expected<turn::ByteView, bench::Verdict> payload) {
    if (!payload) {
      return t_.verdicts.add(payload.error());
    }
    const auto e = s.tracker->receive(*payload, bench::monotonicNanos());
    t_.verdicts.add(e.verdict);
    if (e.verdict == bench::Verdict::Ok) {
      ++t_.roundTrips;
      t_.payloadBytes += payload->size();
    }
  }

  // Whether a success carries a LIFETIME of `seconds`.
  static bool grants(const turn::Message& m, std::uint32_t seconds) {
    const auto* lifetime = m.find(turn::Attr::Lifetime);
    if (lifetime == nullptr) {
      return false;
    }
    const auto value = turn::decodeU32(lifetime->value);
    return value.has_value() && *value == seconds;
  }

  void answer(std::size_t slot, const turn::Message& m) {
    Session& s = *sessions_[slot];
    const User& u = users_[s.user];
    const std::string what = requestName(s);
    if (m.cls == turn::Class::Error) {
      const auto* ec = m.find(turn::Attr::ErrorCode);
      const auto code = ec ? turn::decodeErrorCode(ec->value) : std::nullopt;
      const int number = code ? code->code : 0;
      const auto nonce = m.text(turn::Attr::Nonce);
      if ((number == 401 || number == 438) && nonce && !s.req.nonceRenewed) {
        nonce_ = std::string(*nonce);
        s.req.nonceRenewed = true;
        build(s);
        return transmit(s, true);
      }
      fail(fmt::format("{}: error {}", what, number));
      return abandon(slot);
    }
    if (m.cls != turn::Class::Success) {
      return;
    }
    if (!turn::verifyIntegrity(m, u.key)) {
      fail(fmt::format("{}: bad MESSAGE-INTEGRITY", what));
      return abandon(slot);
    }
    s.req.active = false;
    const auto now = Clock::now();
    switch (s.step) {
      case Step::Allocate:
        if (!grants(m, s.allocateLifetime) || !m.has(turn::Attr::XorRelayedAddress)) {
          fail("Allocate: success without the asked LIFETIME or XOR-RELAYED-ADDRESS");
        }
        s.live = true;
        s.expiresAt = now + std::chrono::seconds(s.allocateLifetime);
        ++t_.allocated;
        ++live_;
        s.step = Step::Bind;
        return send(s, s.channel ? turn::Method::ChannelBind : turn::Method::CreatePermission, 0);
      case Step::Bind:
        s.step = Step::Active;
        s.nextBurst = now;
        s.refreshAt = now + s.activeFor / 2;
        s.endAt = now + s.activeFor;
        return;
      case Step::Active:  // the Refresh half-way
        if (!grants(m, s.refreshLifetime)) {
          fail("Refresh: success without the asked LIFETIME");
        }
        s.refreshed = true;
        s.expiresAt = now + std::chrono::seconds(s.refreshLifetime);
        return;
      case Step::Release:
        if (!grants(m, 0)) {
          fail("Refresh(0): success without LIFETIME 0");
        }
        s.live = false;
        --live_;
        ++t_.released;
        return close(slot);
      case Step::Probe:
        fail("allocation answered after its expiry");
        return close(slot);
      default:
        return;
    }
  }

  // Gives up on a session whose request failed; an allocation it holds runs out on its own.
  void abandon(std::size_t slot) {
    Session& s = *sessions_[slot];
    if (s.live) {
      s.live = false;
      expireAt(s.expiresAt);
    }
    close(slot);
  }

  void sweep() {
    const auto now = Clock::now();
    const auto nowNs = bench::monotonicNanos();
    const auto timeoutNs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(kEchoTimeout).count());
    while (!expiries_.empty() && expiries_.top() <= now) {
      expiries_.pop();
      --live_;
      ++t_.expired;
    }
    for (std::size_t slot = 0; slot < sessions_.size(); ++slot) {
      if (!sessions_[slot]) {
        continue;
      }
      Session& s = *sessions_[slot];
      if (s.req.active && now >= s.req.resendAt) {
        if (s.req.attempts < s.req.maxAttempts) {
          transmit(s, false);
        } else if (s.step == Step::Probe) {
          ++t_.probedGone;  // no allocation answered: it had expired
          close(slot);
          continue;
        } else {
          fail(fmt::format("{}: unanswered", requestName(s)));
          abandon(slot);
          continue;
        }
      }
      if (s.tracker && nowNs > timeoutNs) {
        t_.lost += s.tracker->expireBefore(nowNs - timeoutNs);
      }
      switch (s.step) {
        case Step::Active:
          if (now >= s.nextBurst && now < s.endAt) {
            sendBurst(s);
            s.nextBurst += o_.interval;
          }
          if (!s.refreshed && !s.req.active && now >= s.refreshAt) {
            send(s, turn::Method::Refresh, s.refreshLifetime);
          }
          if (s.refreshed && now >= s.endAt) {
            s.step = Step::Draining;
            s.drainUntil = now + kEchoTimeout;
          }
          break;
        case Step::Draining:
          if (s.tracker->outstanding() == 0 || now >= s.drainUntil) {
            t_.lost += s.tracker->expireBefore(~std::uint64_t{0});
            if (s.release) {
              s.step = Step::Release;
              send(s, turn::Method::Refresh, 0);
            } else {
              // The socket stays open until the allocation has run out, so that the system
              // cannot give its port to a new client whose Allocate would then meet the old
              // allocation on the same 5-tuple.
              s.live = false;
              expireAt(s.expiresAt);
              s.step = Step::AwaitExpiry;
            }
          }
          break;
        case Step::AwaitExpiry:
          if (now >= s.expiresAt + 2s) {
            if (!s.probe) {
              close(slot);
              continue;
            }
            // One transmission: an answer would mean the allocation outlived its lifetime.
            s.step = Step::Probe;
            send(s, turn::Method::Refresh, 600, 1);
            s.req.resendAt = now + 1500ms;
          }
          break;
        default:
          break;
      }
    }
  }

  void report(int minute) {
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - lastReportAt_).count();
    std::string agent = "agent ?";
    if (o_.serverPid > 0) {
      const auto rss = bench::processRssBytes(o_.serverPid);
      agent = rss ? fmt::format("agent RSS {:.1f} MiB, fds {}", *rss / 1048576.0,
                                openDescriptors(o_.serverPid))
                  : "agent gone";
    }
    const std::uint64_t trips = t_.roundTrips - last_.roundTrips;
    const std::uint64_t bytes = t_.payloadBytes - last_.payloadBytes;
    std::printf(
        "minute %d: %s, allocations %lld, allocated %llu, released %llu, expired %llu "
        "(checked gone %llu), relayed %.0f round trips/s %.2f Mbit/s, lost %llu, corrupt %llu, "
        "misrouted %llu, failures %llu\n",
        minute, agent.c_str(), static_cast<long long>(live_),
        static_cast<unsigned long long>(t_.allocated - last_.allocated),
        static_cast<unsigned long long>(t_.released - last_.released),
        static_cast<unsigned long long>(t_.expired - last_.expired),
        static_cast<unsigned long long>(t_.probedGone - last_.probedGone),
        minute == 0 || seconds <= 0 ? 0.0 : trips / seconds,
        minute == 0 || seconds <= 0 ? 0.0 : bytes * 8.0 * 2 / seconds / 1e6,
        static_cast<unsigned long long>(t_.lost - last_.lost),
        static_cast<unsigned long long>(t_.verdicts.corrupt() - last_.verdicts.corrupt()),
        static_cast<unsigned long long>(t_.verdicts.misrouted() - last_.verdicts.misrouted()),
        static_cast<unsigned long long>(t_.failureCount() - last_.failureCount()));
    std::fflush(stdout);
    last_ = t_;
    lastReportAt_ = now;
  }

  void summary(std::size_t inFlight) {
    std::printf(
        "soak: done: %llu clients started, %llu allocated, %llu released, %llu expired (%llu "
        "checked gone), %llu round trips (%.1f MB of payload each way), lost %llu, corrupt %llu, "
        "misrouted %llu, duplicate %llu, late %llu, in flight at the end %zu, failures %llu\n",
        static_cast<unsigned long long>(t_.started), static_cast<unsigned long long>(t_.allocated),
        static_cast<unsigned long long>(t_.released), static_cast<unsigned long long>(t_.expired),
        static_cast<unsigned long long>(t_.probedGone),
        static_cast<unsigned long long>(t_.roundTrips), t_.payloadBytes / 1e6,
        static_cast<unsigned long long>(t_.lost),
        static_cast<unsigned long long>(t_.verdicts.corrupt()),
        static_cast<unsigned long long>(t_.verdicts.misrouted()),
        static_cast<unsigned long long>(t_.verdicts.of(bench::Verdict::Duplicate)),
        static_cast<unsigned long long>(t_.verdicts.of(bench::Verdict::Late)), inFlight,
        static_cast<unsigned long long>(t_.failureCount()));
    for (const auto& [why, count] : t_.failures) {
      std::printf("soak: failure: %s: %llu\n", why.c_str(), static_cast<unsigned long long>(count));
    }
    for (std::size_t v = 0; v < bench::kVerdictCount; ++v) {
      const auto verdict = static_cast<bench::Verdict>(v);
      if (verdict != bench::Verdict::Ok && t_.verdicts.of(verdict) > 0) {
        std::printf("soak: echo %s: %llu\n", std::string(bench::verdictName(verdict)).c_str(),
                    static_cast<unsigned long long>(t_.verdicts.of(verdict)));
      }
    }
    std::fflush(stdout);
  }

  Options o_;
  bench::Poller poller_;
  std::mt19937_64 rng_;
  std::vector<User> users_;
  std::string nonce_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::vector<std::uint32_t> generations_;
  std::vector<std::size_t> free_;
  std::size_t open_ = 0;
  std::uint32_t nextId_ = 1;
  std::int64_t live_ = 0;  // allocations alive in this client's count
  std::priority_queue<Clock::time_point, std::vector<Clock::time_point>, std::greater<>>
      expiries_;  // when the allocations left to expire run out
  Clock::time_point start_, lastReportAt_ = Clock::now();
  Totals t_, last_;
  std::array<std::uint8_t, 2048> rx_{};
  turn::Message scratch_;
  std::vector<std::uint8_t> payload_;
  turn::Bytes out_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  const auto server = bench::parseEndpoint(args.text("server"));
  const auto peer = bench::parseEndpoint(args.text("peer"));
  const auto clientIp = bench::parseEndpoint(args.text("client-ip", "127.0.0.1") + ":0");
  auto key = relayturn::DecodeHMACKey(args.text("key"));
  Options o;
  o.minutes = args.number("minutes", 30);
  o.rate = args.number("rate", 300);
  o.users = static_cast<std::size_t>(args.number("users", 512));
  o.interval = std::chrono::milliseconds(static_cast<long>(args.number("interval-ms", 1000)));
  o.burst = static_cast<std::size_t>(args.number("burst", 1));
  o.serverPid = static_cast<int>(args.number("server-pid", 0));
  if (!server || !peer || !clientIp || !key || !args.ok() || o.minutes <= 0 || o.rate <= 0 ||
      o.users == 0 || o.interval.count() <= 0 || o.burst == 0) {
    std::fprintf(stderr, "%s%s\n", kUsage,
                 !args.ok() ? args.error().c_str() : (!key ? key.error().c_str() : ""));
    return 2;
  }
  o.server = *server;
  o.peer = *peer;
  o.clientIp = clientIp->address();
  o.key = *key;
  bench::raiseFileLimit(65536);
  auto poller = bench::Poller::create();
  if (!poller) {
    std::fprintf(stderr, "relay-soak: %s\n", poller.error().c_str());
    return 1;
  }
  Soak soak(std::move(o), std::move(*poller));
  if (!soak.prepare()) {
    return 1;
  }
  return soak.run();
}
