#pragma once

// The time-limited credentials that the control plane issues to TURN clients and that the
// relay checks without storing anything per client.
//
// A relay username is "v1|<expiry>|<anything without '|'>", the expiry being Unix seconds.
// Its relay password is the lowercase hex HMAC-SHA256 of the whole username under the
// 32-byte relay key. A username stays valid for 10 seconds of grace after its expiry.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace relayturn {

/// The 32-byte secret shared with the control plane, decoded from `turn-hmac-key`.
using RelayKey = std::array<std::uint8_t, 32>;

/// Seconds a relay username is still accepted after its expiry.
inline constexpr std::int64_t kGraceSeconds = 10;

/// Reads the expiry of a relay username: exactly three '|'-separated fields, the first exactly
/// "v1", the second a decimal integer (optional sign, leading zeros allowed) that fits in
/// int64 and is greater than 0. Returns nothing when any of that does not hold.
std::optional<std::int64_t> ParseExpiry(std::string_view username);

/// Tells whether `username` is no longer acceptable at Unix time `now` (whole seconds): true
/// when it does not parse, or when now > expiry + 10. The sum is compared exactly, as if in
/// unbounded integers, so it never overflows: an expiry within 10 of the largest int64 value
/// is later than any representable time and such a username never expires. Only a holder of
/// the relay key can issue one, and an expiry that far out already means "never".
bool Expired(std::string_view username, std::int64_t now);

/// Decodes `turn-hmac-key`: trims white space, requires exactly 64 characters, decodes
/// hexadecimal (either case). Error: "relayturn: bad hmac key length", or the decoder's text
/// naming the first character that is not a hex digit, such as
/// "encoding/hex: invalid byte: U+0067 'g'".
std::expected<RelayKey, std::string> DecodeHMACKey(std::string_view text);

/// The relay password for `username` (any text): lowercase hex of HMAC-SHA256(key, username),
/// 64 characters. Empty only if the crypto library fails, which a caller must refuse.
std::string PasswordForUsername(const RelayKey& key, std::string_view username);

}  // namespace relayturn
