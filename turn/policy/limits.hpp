#pragma once

// Bounds on what one client or username may hold, and how their refusals are counted and
// logged: a client that keeps hitting a limit gets one log line a minute, not one a request.

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "turn/policy/counters.hpp"
#include "turn/wire/address.hpp"

namespace turn {

/// The bounds a server applies; 0 means no limit.
struct Limits {
  /// Permissions one allocation may hold; past it CreatePermission and ChannelBind get 508.
  std::size_t permissionsPerAllocation = 500;
  /// Channel bindings one allocation may hold; past it ChannelBind gets 508.
  std::size_t channelsPerAllocation = 500;
  /// Allocations one username may hold; past it Allocate gets 486.
  std::size_t allocationsPerUser = 64;
  /// Descriptors that allocations (one each) and TCP and TLS connections (one each) may hold in
  /// all; past it Allocate gets 508, and a new connection is closed at accept.
  std::size_t allocations = 0;
  /// Answers to unauthenticated requests (challenges, errors before authentication succeeds,
  /// Binding successes) one source (an IPv4 address, or an IPv6 /64) may get per second once its
  /// burst is spent; past it such requests are dropped unanswered. Loopback is exempt.
  std::size_t repliesPerSecond = 200;
  /// How many of those answers a source may get at once (at least 1 counts).
  std::size_t replyBurst = 400;
};

/// What every reader and listener of one server holds, counted once however many sockets and
/// transports serve it: allocations in all and per username, the ports of the relayed sockets,
/// and the connections open over TCP and TLS. The limits that count a user or the server's
/// descriptors read it, so that they hold over UDP, TCP and TLS together. Plain integers: it
/// lives on the loop, and changes only on Allocate, on an allocation's end, and on a
/// connection's accept and close.
class Holdings {
 public:
  Holdings() : ports_(kPorts, 0) {}
  Holdings(const Holdings&) = delete;
  Holdings& operator=(const Holdings&) = delete;
  Holdings(Holdings&&) = default;
  Holdings& operator=(Holdings&&) = default;

  /// Counts an allocation made under `username` on relayed port `port`.
  void addAllocation(std::string_view username, std::uint16_t port);
  /// Counts one allocation less under `username` on `port`, as added before.
  void removeAllocation(std::string_view username, std::uint16_t port);
  /// Counts a connection open over TCP or TLS: it holds a descriptor as an allocation does.
  void addConnection() { ++connections_; }
  /// Counts one connection less.
  void removeConnection() {
    if (connections_ > 0) {
      --connections_;
    }
  }

  /// Allocations held now, over every socket and listener.
  std::size_t allocations() const { return allocations_; }
  /// Allocations held now under `username`.
  std::size_t allocationsOf(std::string_view username) const;
  /// Connections open now over TCP and TLS.
  std::size_t connections() const { return connections_; }
  /// Descriptors that clients hold now: one per allocation (its relayed socket) and one per
  /// connection.
  std::size_t descriptors() const { return allocations_ + connections_; }
  /// True when `port` is the bound port of a relayed socket of any allocation.
  bool isRelayedPort(std::uint16_t port) const { return ports_[port] != 0; }

 private:
  static constexpr std::size_t kPorts = 65536;
  std::size_t allocations_ = 0;
  std::size_t connections_ = 0;
  std::unordered_map<std::string, std::size_t> perUser_;
  // Relayed sockets per port number: sockets on different addresses may share a number.
  std::vector<std::uint32_t> ports_;
};

/// A rate with a burst, over everything it is asked for: `take` says whether one more fits
/// now. A single bucket kept as its theoretical arrival time (GCRA), as ReplyBudget's are.
class RateGate {
 public:
  using Clock = std::chrono::steady_clock;
  /// `perSecond` a second after a burst of `burst` (at least 1); `perSecond` 0: no limit.
  RateGate(std::size_t perSecond, std::size_t burst);
  /// Takes one at `now`. False when the rate is spent.
  bool take(Clock::time_point now);

 private:
  std::int64_t interval_ = 0;   // ns between takes at the steady rate; 0: no limit
  std::int64_t tolerance_ = 0;  // how far `due_` may run ahead of now
  std::int64_t due_ = 0;
};

/// What a limit refused or the data path dropped, counted since the server started.
enum class Refused : std::uint8_t {
  Permissions,      // CreatePermission or ChannelBind past the permissions per allocation
  Channels,         // ChannelBind past the channel bindings per allocation
  UserAllocations,  // Allocate past the allocations per username
  Allocations,      // Allocate past the allocations in all
  HostPort,         // a datagram to this host on a port that is no relayed socket's
  SendBufferFull,   // a datagram dropped because a send buffer was full
};
inline constexpr std::size_t kRefusedKinds = 6;
static_assert(kRefusedKinds == std::tuple_size_v<decltype(Stats::limitRefusals)>);

/// The refusal counters, plain integers on the loop, and the once-a-minute log gate.
class RefusalCounters {
 public:
  /// How long a client's refusal of one kind stays quiet after it was logged.
  static constexpr std::chrono::seconds kLogInterval{60};
  /// Gate entries kept before the stale ones are swept.
  static constexpr std::size_t kMaxTracked = 4096;

  /// Counts one refusal of `kind` for `client` at `now`. Returns true when it should be
  /// logged: the first for this client and kind, or the first after kLogInterval.
  bool count(Refused kind, const asio::ip::address& client,
             std::chrono::steady_clock::time_point now);
  /// Counts one refusal or drop of `kind` that is never logged per client.
  void add(Refused kind) { ++totals_[static_cast<std::size_t>(kind)]; }
  /// How many refusals of `kind` were counted.
  std::uint64_t total(Refused kind) const { return totals_[static_cast<std::size_t>(kind)]; }

  /// Counts one unauthenticated request dropped unanswered because its source spent its reply
  /// budget. Never logged: a flood of them is what the budget is for.
  void countBudgetDrop() { ++budgetDrops_; }
  /// How many requests the reply budget dropped.
  std::uint64_t budgetDrops() const { return budgetDrops_; }

 private:
  struct Key {
    IpKey ip{};
    Refused kind{};
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return IpKeyHash{}(k.ip) ^ static_cast<std::size_t>(k.kind);
    }
  };

  std::uint64_t totals_[kRefusedKinds] = {};
  std::uint64_t budgetDrops_ = 0;
  std::unordered_map<Key, std::chrono::steady_clock::time_point, KeyHash> lastLogged_;
};

/// The reply budget: how many unauthenticated answers each source may draw, so that the relay
/// cannot be used to reflect traffic at a spoofed address. A token bucket per source (an IPv4
/// address, or an IPv6 /64, which one host usually holds whole), kept as its theoretical arrival
/// time (GCRA): one integer per source, no timer. The table has a fixed number of slots, so a
/// flood from many spoofed addresses cannot grow it; a new source takes a free slot near its
/// hash, else the one of its neighbours with the least debt, whose bucket is then the closest
/// to full and loses the least by being forgotten.
class ReplyBudget {
 public:
  using Clock = std::chrono::steady_clock;
  /// Slots in the table: sources tracked at once.
  static constexpr std::size_t kSlots = 4096;
  /// Slots looked at for one source, from its hash on.
  static constexpr std::size_t kProbe = 8;

  /// `perSecond` answers a second per source after a burst of `burst`; `perSecond` 0 means no
  /// limit, and then nothing is allocated. `seed` keys the table's hash, so that an outsider
  /// cannot pick addresses that crowd one neighbourhood. With `exemptLoopback` (answers: no
  /// spoofed datagram arrives from loopback), loopback sources are never held back.
  ReplyBudget(std::size_t perSecond, std::size_t burst, std::uint64_t seed,
              bool exemptLoopback = true);

  /// Takes one answer from the budget of `source` at `now`. False when it is spent: the request
  /// is to be dropped. Exempt loopback sources always get one, and so does everyone when there
  /// is no limit.
  bool take(const asio::ip::address& source, Clock::time_point now);

  /// Sources the table holds now. For tests.
  std::size_t tracked() const;

 private:
  struct Slot {
    std::uint64_t key = 0;    // the IPv4 address, or the IPv6 address's first 64 bits
    std::int64_t due = 0;     // when the bucket is full again, in ns on Clock; the GCRA's TAT
    std::uint8_t family = 0;  // 4 or 6; 0 for a free slot
  };

  std::int64_t interval_ = 0;   // ns between answers at the steady rate
  std::int64_t tolerance_ = 0;  // how far `due` may run ahead of now: (burst - 1) intervals
  std::uint64_t seed_ = 0;
  bool exemptLoopback_ = true;
  std::vector<Slot> slots_;  // kSlots, or none without a limit
};

}  // namespace turn
