// The crypto seam on the system's CNG (bcrypt.dll), which every supported Windows has, so the
// programs need no crypto library of their own.

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <fmt/format.h>

#include "internal/crypto/crypto.hpp"

namespace crypto {
namespace {

// An NTSTATUS as text; CNG has no message table of its own.
std::string statusText(std::string_view what, NTSTATUS status) {
  return fmt::format("{}: CNG status 0x{:08x}", what, static_cast<unsigned long>(status));
}

// An algorithm provider opened once for the life of the process; CNG provider handles may be
// used from several threads at once.
struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  NTSTATUS status = 0;
  Provider(const wchar_t* algorithm, ULONG flags) {
    status = BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, flags);
  }
};

// HMAC (with `hmac`) or a plain digest of the concatenation of `parts` into `out`.
std::expected<void, std::string> digest(std::string_view what, const Provider& provider,
                                        ByteView key, std::span<const ByteView> parts,
                                        std::span<std::uint8_t> out) {
  if (provider.handle == nullptr) {
    return std::unexpected(statusText(what, provider.status));
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  // An empty key still needs a valid pointer.
  static UCHAR noKey = 0;
  auto* secret = key.empty() ? &noKey : const_cast<UCHAR*>(key.data());
  NTSTATUS status = BCryptCreateHash(provider.handle, &hash, nullptr, 0, secret,
                                     static_cast<ULONG>(key.size()), 0);
  if (!BCRYPT_SUCCESS(status)) {
    return std::unexpected(statusText(what, status));
  }
  for (ByteView p : parts) {
    if (p.empty()) {
      continue;
    }
    status = BCryptHashData(hash, const_cast<UCHAR*>(p.data()), static_cast<ULONG>(p.size()), 0);
    if (!BCRYPT_SUCCESS(status)) {
      BCryptDestroyHash(hash);
      return std::unexpected(statusText(what, status));
    }
  }
  status = BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
  BCryptDestroyHash(hash);
  if (!BCRYPT_SUCCESS(status)) {
    return std::unexpected(statusText(what, status));
  }
  return {};
}

}  // namespace

std::expected<Sha1Mac, std::string> hmacSha1(ByteView key, std::span<const ByteView> parts) {
  static const Provider provider(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  Sha1Mac out{};
  if (auto made = digest("hmac-sha1", provider, key, parts, out); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return out;
}

std::expected<Sha256Mac, std::string> hmacSha256(ByteView key, ByteView data) {
  static const Provider provider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  Sha256Mac out{};
  const ByteView parts[] = {data};
  if (auto made = digest("hmac-sha256", provider, key, parts, out); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return out;
}

std::expected<Md5Digest, std::string> md5(ByteView data) {
  static const Provider provider(BCRYPT_MD5_ALGORITHM, 0);
  Md5Digest out{};
  const ByteView parts[] = {data};
  if (auto made = digest("md5", provider, {}, parts, out); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return out;
}

std::expected<void, std::string> randomBytes(std::span<std::uint8_t> out) {
  // BCryptGenRandom takes a ULONG count; draw larger requests in pieces.
  constexpr std::size_t kChunk = 1u << 20;
  for (std::size_t at = 0; at < out.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, out.size() - at);
    const NTSTATUS status = BCryptGenRandom(nullptr, out.data() + at, static_cast<ULONG>(n),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return std::unexpected(statusText("random", status));
    }
  }
  return {};
}

bool equalInConstantTime(ByteView a, ByteView b) {
  if (a.size() != b.size()) {
    return false;
  }
  // Every byte is looked at, whatever the first difference; volatile keeps the compiler from
  // ending the loop early.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  }
  return diff == 0;
}

}  // namespace crypto
