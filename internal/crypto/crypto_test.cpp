// The crypto seam's contract against published vectors; every implementation runs these cases.

#include "internal/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using crypto::ByteView;
using Bytes = std::vector<std::uint8_t>;

ByteView bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <std::size_t N>
std::string hexOf(const std::array<std::uint8_t, N>& v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : v) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// HMAC-SHA1 (RFC 2202 §3) and HMAC-SHA256 (RFC 4231 §4.2, §4.3), and MD5 (RFC 1321 §A.5).
TEST(Crypto, PublishedVectors) {
  const Bytes key20(20, 0x0b);
  const ByteView hiThere = bytesOf("Hi There");
  auto sha1 = crypto::hmacSha1(key20, std::span(&hiThere, 1));
  ASSERT_TRUE(sha1) << sha1.error();
  EXPECT_EQ(hexOf(*sha1), "b617318655057264e28bc0b6fb378c8ef146be00");
  const ByteView jefe[] = {bytesOf("what do ya want "), bytesOf("for nothing?")};
  auto split = crypto::hmacSha1(bytesOf("Jefe"), jefe);
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(hexOf(*split), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");

  auto sha256 = crypto::hmacSha256(key20, hiThere);
  ASSERT_TRUE(sha256) << sha256.error();
  EXPECT_EQ(hexOf(*sha256), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  auto jefe256 = crypto::hmacSha256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"));
  ASSERT_TRUE(jefe256) << jefe256.error();
  EXPECT_EQ(hexOf(*jefe256), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  for (const auto& [in, want] : {std::pair{"", "d41d8cd98f00b204e9800998ecf8427e"},
                                 std::pair{"abc", "900150983cd24fb0d6963f7d28e17f72"}}) {
    auto d = crypto::md5(bytesOf(in));
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(hexOf(*d), want) << in;
  }
}

// A key longer than the hash's block is hashed first (RFC 2202 §3 case 6, RFC 4231 §4.8).
TEST(Crypto, LongKeysAreHashedFirst) {
  const ByteView data = bytesOf("Test Using Larger Than Block-Size Key - Hash Key First");
  auto sha1 = crypto::hmacSha1(Bytes(80, 0xaa), std::span(&data, 1));
  ASSERT_TRUE(sha1) << sha1.error();
  EXPECT_EQ(hexOf(*sha1), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  auto sha256 = crypto::hmacSha256(Bytes(131, 0xaa), data);
  ASSERT_TRUE(sha256) << sha256.error();
  EXPECT_EQ(hexOf(*sha256), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// An empty key is a valid HMAC key and gives its own MAC, not a failure.
TEST(Crypto, EmptyKeyIsValid) {
  const ByteView data = bytesOf("The quick brown fox jumps over the lazy dog");
  auto mac = crypto::hmacSha1({}, std::span(&data, 1));
  ASSERT_TRUE(mac) << mac.error();
  EXPECT_EQ(hexOf(*mac), "2ba7f707ad5f187c412de3106583c3111d668de8");
}

// The random source fills the whole buffer, and two draws differ.
TEST(Crypto, RandomBytesFill) {
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  ASSERT_TRUE(crypto::randomBytes(a));
  ASSERT_TRUE(crypto::randomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
}

// Equal only for the same size and bytes.
TEST(Crypto, ConstantTimeComparison) {
  const Bytes a{1, 2, 3};
  EXPECT_TRUE(crypto::equalInConstantTime(a, Bytes{1, 2, 3}));
  EXPECT_FALSE(crypto::equalInConstantTime(a, Bytes{1, 2, 4}));
  EXPECT_FALSE(crypto::equalInConstantTime(a, Bytes{1, 2}));
  EXPECT_TRUE(crypto::equalInConstantTime({}, {}));
}

}  // namespace
