/*
 * Makes and checks nonces that need no stored state. A nonce is an 8-byte big-endian millisecond
 * stamp followed by its 32-byte HMAC-SHA256 under a random NonceKey, written as 80 lowercase hex
 * digits. validNonce reverses the encoding, refuses a stamp older than the lifetime, and
 * recomputes the MAC.
 */
#include "turn/nonce.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace turn {
namespace {

constexpr std::size_t kStampSize = 8;
constexpr std::size_t kMacSize = 32;

// Fails when OpenSSL fails, or when the MAC it yields has any length other than kMacSize.
bool mac(const NonceKey& key, const std::uint8_t* stamp, std::uint8_t* out) {
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key.bytes.data(), static_cast<int>(key.bytes.size()), stamp,
              kStampSize, out, &len) != nullptr &&
         len == kMacSize;
}

// Both letter cases are accepted, so an uppercased copy of a nonce still decodes.
int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Takes the earliest error on this thread's OpenSSL error queue.
std::string openSslError() {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

}  // namespace

std::expected<NonceKey, std::string> NonceKey::generate() {
  NonceKey key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    return std::unexpected(openSslError());
  }
  return key;
}

std::expected<std::string, std::string> makeNonce(const NonceKey& key, std::int64_t unixMillis) {
  std::uint8_t raw[kStampSize + kMacSize];
  const auto u = static_cast<std::uint64_t>(unixMillis);
  for (std::size_t i = 0; i < kStampSize; ++i) {
    // Byte i holds bits 63−8i down to 56−8i, so byte 0 is the most significant; a stamp of 258
    // (0x102) ends in the bytes 01 02.
    raw[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
  }
  if (!mac(key, raw, raw + kStampSize)) {
    return std::unexpected("hmac-sha256: " + openSslError());
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof raw);
  for (std::uint8_t b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

bool validNonce(const NonceKey& key, std::string_view nonce, std::int64_t nowMillis) {
  std::uint8_t raw[kStampSize + kMacSize];
  if (nonce.size() != 2 * sizeof raw) {
    return false;
  }
  for (std::size_t i = 0; i < sizeof raw; ++i) {
    const int hi = hexValue(nonce[2 * i]);
    const int lo = hexValue(nonce[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    raw[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < kStampSize; ++i) {
    u = (u << 8) | raw[i];
  }
  // A 128-bit difference, so that no stamp can overflow it.
  const __int128 age = static_cast<__int128>(nowMillis) - static_cast<std::int64_t>(u);
  // An age exactly equal to the lifetime still passes.
  if (age > kNonceLifetimeMs) {
    return false;
  }
  std::uint8_t expected[kMacSize];
  if (!mac(key, raw, expected)) {
    return false;
  }
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(expected, raw + kStampSize, kMacSize) == 0;
}

}  // namespace turn
