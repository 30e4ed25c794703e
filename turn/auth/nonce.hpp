#pragma once

// Stateless nonces: the instant they were made and an HMAC-SHA256 under a key drawn once per
// run, so that any nonce proves itself and nothing is kept per client. The MAC also covers the
// client's IP address, so a nonce serves only the address it was given to: one fetched at an
// attacker's own address cannot sign requests spoofed from a victim's.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace turn {

/// 64 random bytes under which nonces are made and checked. Never logged or sent.
struct NonceKey {
  std::array<std::uint8_t, 64> bytes{};

  /// Draws a key from the system's cryptographic random source. Error: the source's error.
  static std::expected<NonceKey, std::string> generate();
};

/// How long a nonce stays valid.
inline constexpr std::int64_t kNonceLifetimeMs = 60LL * 60 * 1000;

/// 80 lowercase hex characters: the 8-byte big-endian millisecond time `unixMillis` and the
/// HMAC-SHA256 under `key` of that time and the address `client` (an IPv4 address and its
/// IPv4-mapped form alike). Error: the MAC's failure.
std::expected<std::string, std::string> makeNonce(const NonceKey& key, std::int64_t unixMillis,
                                                  const asio::ip::address& client);

/// True when `nonce` decodes (either letter case) to 40 bytes whose MAC matches for `client`
/// (compared in constant time) and whose instant is no more than an hour before `nowMillis`.
/// Nonces dated in the future pass. A nonce made for another address fails.
bool validNonce(const NonceKey& key, std::string_view nonce, std::int64_t nowMillis,
                const asio::ip::address& client);

}  // namespace turn
