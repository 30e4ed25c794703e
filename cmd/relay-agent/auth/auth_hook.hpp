#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/relayturn/turncred.hpp"
#include "turn/auth/auth.hpp"

namespace agent {

/// The one realm of this relay.
inline constexpr std::string_view kRealm = "vorn.relay";

/// Returns the current Unix time in whole seconds.
using UnixClock = std::function<std::int64_t()>;

/// The system clock as Unix seconds, rounded down.
std::int64_t systemUnixSeconds();

/// The RFC 5389 §15.4 long-term key: MD5(username ":" realm ":" password), 16 bytes. Empty
/// only if the crypto library fails.
turn::AuthKey longTermKey(std::string_view username, std::string_view realm,
                          std::string_view password);

/// What the hook refused, by its reason: plain counters, written only where the hook runs (the
/// loop) and read there.
struct HookRefusals {
  std::uint64_t draining = 0;
  std::uint64_t wrongRealm = 0;
  std::uint64_t expired = 0;  // malformed usernames included
  bool operator==(const HookRefusals&) const = default;
};

/// Builds the authentication hook the TURN component asks about every authenticated request.
/// In order: refuse while `drain` is set (with `graceful` set too, only requests for a new
/// allocation; those on an allocation that exists go on to the other checks); refuse a realm
/// other than "vorn.relay" (byte for byte); refuse a username that is malformed or past its
/// expiry plus 10 s at `now()`; then answer the long-term key of the username, the realm and
/// the username's relay password. The HMAC and the MD5 are only computed once the first three
/// checks pass. The client's address plays no part. The hook keeps no state and logs nothing.
/// `drain` and `graceful` are not owned and must outlive the hook, and both are read on every
/// call; without `graceful` a drain refuses everything. The key is copied in. Each refusal of
/// the first three checks is counted in `refusals`, when given.
turn::AuthHook makeAuthHook(std::atomic<bool>& drain, const relayturn::RelayKey& key,
                            UnixClock now = systemUnixSeconds,
                            std::shared_ptr<HookRefusals> refusals = nullptr,
                            const std::atomic<bool>* graceful = nullptr);

}  // namespace agent
