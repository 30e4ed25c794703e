// The crypto seam on OpenSSL 3.

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

#include "internal/crypto/crypto.hpp"

namespace crypto {
namespace {

// The text of the first error on OpenSSL's queue.
std::string libraryError() {
  // ERR_get_error pops the oldest error from the thread's queue, and ERR_error_string_n truncates
  // the text to fit buf and always terminates it.
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

// Gives, for example, "hmac-sha1: " followed by that text, the prefix the header promises for each
// MAC and digest.
std::string libraryError(std::string_view what) {
  return std::string(what) + ": " + libraryError();
}

// Deleter for unique_ptr, so every early return in hmac frees the context.
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// HMAC under `digest` over the concatenation of `parts` into `out`, whose size is the digest's.
// The MAC algorithm is fetched once.
std::expected<void, std::string> hmac(const char* name, char* digest, ByteView key,
                                      std::span<const ByteView> parts,
                                      std::span<std::uint8_t> out) {
  // A function-local static is initialized once, thread-safely, and both MACs share it because the
  // digest is chosen per context below. If the fetch fails, the pointer stays null and every later
  // call errors.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) {
    return std::unexpected(libraryError(name));
  }
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) {
    return std::unexpected(libraryError(name));
  }
  // The construct call takes a non-const char*, which is why callers pass a char array; size 0
  // lets OpenSSL take the length from the terminated string.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key still needs a valid pointer.
  static const std::uint8_t kNoKey = 0;
  const std::uint8_t* k = key.empty() ? &kNoKey : key.data();
  if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1) {
    return std::unexpected(libraryError(name));
  }
  // Feeding the parts in order gives the MAC of their concatenation, so a split input and the
  // whole input agree.
  for (ByteView p : parts) {
    if (EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) {
      return std::unexpected(libraryError(name));
    }
  }
  std::size_t len = 0;
  // out.size() is the buffer's capacity; requiring len to match rejects output shorter than 20
  // bytes for SHA1 or 32 for SHA256.
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    return std::unexpected(libraryError(name));
  }
  return {};
}

}  // namespace

std::expected<Sha1Mac, std::string> hmacSha1(ByteView key, std::span<const ByteView> parts) {
  Sha1Mac out{};
  char digest[] = "SHA1";
  if (auto made = hmac("hmac-sha1", digest, key, parts, out); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return out;
}

std::expected<Sha256Mac, std::string> hmacSha256(ByteView key, ByteView data) {
  Sha256Mac out{};
  const ByteView parts[] = {data};
  char digest[] = "SHA256";
  if (auto made = hmac("hmac-sha256", digest, key, parts, out); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return out;
}

std::expected<Md5Digest, std::string> md5(ByteView data) {
  Md5Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr) != 1 ||
      len != out.size()) {
    return std::unexpected(libraryError("md5"));
  }
  return out;
}

std::expected<void, std::string> randomBytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return std::unexpected(libraryError());
  }
  return {};
}

bool equalInConstantTime(ByteView a, ByteView b) {
  // The size test runs first, so CRYPTO_memcmp only sees equal lengths; two empty views compare
  // equal.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace crypto
