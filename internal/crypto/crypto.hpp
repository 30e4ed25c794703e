#pragma once

// The cryptography the programs need, behind one seam: MACs and digests for STUN, nonces and
// credentials, the cryptographic random source, and a constant-time comparison. One
// implementation per platform library sits beside this header (crypto_openssl.cpp on OpenSSL,
// crypto_windows.cpp on the system's CNG), chosen by CMake; nothing here names a library type.
// Every call that can fail says so, and its callers refuse the request.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace crypto {

/// A view of bytes someone else owns.
using ByteView = std::span<const std::uint8_t>;

/// An HMAC-SHA1 value (MESSAGE-INTEGRITY).
using Sha1Mac = std::array<std::uint8_t, 20>;
/// An HMAC-SHA256 value (the nonce's MAC).
using Sha256Mac = std::array<std::uint8_t, 32>;
/// An MD5 digest (the long-term credential key).
using Md5Digest = std::array<std::uint8_t, 16>;

/// HMAC-SHA1 (RFC 2104) under `key` over the concatenation of `parts`; an empty key is valid.
/// Error: the library's text, prefixed "hmac-sha1: ".
std::expected<Sha1Mac, std::string> hmacSha1(ByteView key, std::span<const ByteView> parts);
/// HMAC-SHA256 under `key` over `data`. Error: the library's text, prefixed "hmac-sha256: ".
std::expected<Sha256Mac, std::string> hmacSha256(ByteView key, ByteView data);
/// MD5 of `data`. Error: the library's text, prefixed "md5: ".
std::expected<Md5Digest, std::string> md5(ByteView data);

/// Fills `out` from the system's cryptographic random source. Error: the library's text.
std::expected<void, std::string> randomBytes(std::span<std::uint8_t> out);

/// True when `a` and `b` hold the same bytes, compared in time that depends on their size only.
bool equalInConstantTime(ByteView a, ByteView b);

}  // namespace crypto
