/*
 * Makes and checks stateless nonces: an 8-byte big-endian millisecond stamp followed by an
 * HMAC-SHA256 over that stamp and the client's IP address in its 16-byte key form, written out as
 * 80 lowercase hex characters. makeNonce builds the stamp, asks mac for the tag and hex-encodes
 * both. validNonce decodes the hex, rebuilds the stamp, checks its age, then recomputes the tag
 * with the same mac helper and compares it in constant time. Any change to mac's input layout
 * therefore turns away every nonce already handed out. A NonceKey from generate must exist before
 * either call.
 */
#include "turn/auth/nonce.hpp"

#include <cstring>
#include <tuple>

#include "internal/crypto/crypto.hpp"
#include "internal/textutil/textutil.hpp"
#include "turn/wire/address.hpp"
#include "turn/wire/bytes.hpp"

namespace turn {
namespace {

constexpr std::size_t kStampSize = 8;
constexpr std::size_t kMacSize = 32;

// Keeps the nonce at 2 * (8 + 32) = 80 hex characters, the length validNonce insists on.
static_assert(kMacSize == std::tuple_size_v<crypto::Sha256Mac>);

// The MAC of a nonce's stamp for `client`: over the stamp, then the address in its 16-byte
// key form. Error: the MAC's failure.
std::expected<crypto::Sha256Mac, std::string> mac(const NonceKey& key, const std::uint8_t* stamp,
                                                  const asio::ip::address& client) {
  const IpKey ip = ipKey(client);
  // Stamp bytes first, then the address bytes, so the MAC input has a fixed length.
  std::uint8_t input[kStampSize + std::tuple_size_v<IpKey>];
  std::memcpy(input, stamp, kStampSize);
  std::memcpy(input + kStampSize, ip.data(), ip.size());
  return crypto::hmacSha256(key.bytes, ByteView(input, sizeof input));
}

}  // namespace

std::expected<NonceKey, std::string> NonceKey::generate() {
  NonceKey key;
  // On failure the partly filled key is dropped and only the source's error is returned.
  if (auto drawn = crypto::randomBytes(key.bytes); !drawn) {
    return std::unexpected(std::move(drawn.error()));
  }
  return key;
}

std::expected<std::string, std::string> makeNonce(const NonceKey& key, std::int64_t unixMillis,
                                                  const asio::ip::address& client) {
  std::uint8_t raw[kStampSize + kMacSize];
  // Converting to unsigned keeps the bit pattern, so negative times still encode, and validNonce
  // turns them back into the same signed value.
  const auto u = static_cast<std::uint64_t>(unixMillis);
  for (std::size_t i = 0; i < kStampSize; ++i) {
    // i = 0 shifts by 56, so the most significant byte comes first; for example 0x0102 ends the
    // stamp with bytes 01 02.
    raw[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
  }
  // Only the first 8 bytes of raw are set here; mac reads just those, and its tag fills the
  // remaining 32.
  const auto made = mac(key, raw, client);
  if (!made) {
    return std::unexpected(std::move(made.error()));
  }
  std::memcpy(raw + kStampSize, made->data(), kMacSize);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof raw);
  // Each byte becomes two characters, high nibble first: 0x8b becomes "8b".
  for (std::uint8_t b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

bool validNonce(const NonceKey& key, std::string_view nonce, std::int64_t nowMillis,
                const asio::ip::address& client) {
  std::uint8_t raw[kStampSize + kMacSize];
  // Checked before decoding, so the empty string and any length other than 80 are refused without
  // hashing.
  if (nonce.size() != 2 * sizeof raw) {
    return false;
  }
  for (std::size_t i = 0; i < sizeof raw; ++i) {
    const int hi = textutil::hexValue(nonce[2 * i]);
    const int lo = textutil::hexValue(nonce[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    raw[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < kStampSize; ++i) {
    // Rebuilds the stamp most significant byte first, the reverse of makeNonce's loop.
    u = (u << 8) | raw[i];
  }
  // A 128-bit difference, so that no stamp can overflow it.
  const __int128 age = static_cast<__int128>(nowMillis) - static_cast<std::int64_t>(u);
  // A stamp exactly 3,600,000 ms old passes and one a millisecond older fails. A stamp later than
  // now gives a negative age and passes. With stamp INT64_MIN and now INT64_MAX the age is about
  // 2^64, so it fails instead of wrapping.
  if (age > kNonceLifetimeMs) {
    return false;
  }
  // A MAC that cannot be computed refuses the nonce.
  const auto expected = mac(key, raw, client);
  // The decoded bytes 8 to 39 are compared with a MAC recomputed for this client.
  return expected && crypto::equalInConstantTime(*expected, ByteView(raw + kStampSize, kMacSize));
}

}  // namespace turn
