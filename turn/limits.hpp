#pragma once

// Bounds on what one client or username may hold, and how their refusals are counted and
// logged: a client that keeps hitting a limit gets one log line a minute, not one a request.

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "turn/address.hpp"
#include "turn/counters.hpp"

namespace turn {

/// The bounds a server applies; 0 means no limit.
struct Limits {
  /// Permissions one allocation may hold; past it CreatePermission and ChannelBind get 508.
  std::size_t permissionsPerAllocation = 500;
  /// Channel bindings one allocation may hold; past it ChannelBind gets 508.
  std::size_t channelsPerAllocation = 500;
  /// Allocations one username may hold; past it Allocate gets 486.
  std::size_t allocationsPerUser = 64;
  /// Allocations the server may hold in all (each holds a descriptor); past it Allocate gets
  /// 508.
  std::size_t allocations = 0;
};

/// What a limit refused or the data path dropped, counted since the server started.
enum class Refused : std::uint8_t {
  Permissions,      // CreatePermission or ChannelBind past the permissions per allocation
  Channels,         // ChannelBind past the channel bindings per allocation
  UserAllocations,  // Allocate past the allocations per username
  Allocations,      // Allocate past the allocations in all
  HostPort,         // a datagram to this host on a port that is no relayed socket's
};
inline constexpr std::size_t kRefusedKinds = 5;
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
  /// How many refusals of `kind` were counted.
  std::uint64_t total(Refused kind) const { return totals_[static_cast<std::size_t>(kind)]; }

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
  std::unordered_map<Key, std::chrono::steady_clock::time_point, KeyHash> lastLogged_;
};

}  // namespace turn
