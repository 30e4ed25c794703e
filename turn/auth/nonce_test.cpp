#include "turn/auth/nonce.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace turn {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
const asio::ip::address kAddr = asio::ip::make_address("192.0.2.1");

NonceKey freshKey() {
  auto k = NonceKey::generate();
  EXPECT_TRUE(k) << k.error();
  return *k;
}

// A nonce is 80 lowercase hex characters; two made in the same millisecond are equal.
TEST(Nonce, FormIsEightyLowercaseHexCharacters) {
  const NonceKey key = freshKey();
  const std::string n = *makeNonce(key, kNow, kAddr);
  EXPECT_EQ(n.size(), 80u);
  EXPECT_TRUE(std::all_of(n.begin(), n.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
  }));
  EXPECT_EQ(n.substr(0, 16), "0000018bcfe56800");  // the millisecond time, big-endian
  EXPECT_EQ(*makeNonce(key, kNow, kAddr), n);
  EXPECT_NE(*makeNonce(key, kNow + 1, kAddr), n);
}

// Validity over age, key, length and letter case.
TEST(Nonce, Validity) {
  const NonceKey key = freshKey();
  const NonceKey other = freshKey();
  const std::string n = *makeNonce(key, kNow, kAddr);
  std::string upper = n;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  struct Case {
    std::string nonce;
    std::int64_t now;
    bool valid;
    const char* what;
  };
  const Case cases[] = {
      {n, kNow, true, "fresh"},
      {n, kNow + kNonceLifetimeMs, true, "exactly an hour old"},
      {n, kNow + kNonceLifetimeMs + 1, false, "an hour and a millisecond old"},
      {n, kNow - 24 * kNonceLifetimeMs, true, "dated in the future"},
      {*makeNonce(other, kNow, kAddr), kNow, false, "made under another key"},
      {n.substr(0, 78), kNow, false, "78 characters"},
      {n + "00", kNow, false, "82 characters"},
      {upper, kNow, true, "upper case"},
      {n.substr(0, 79) + "g", kNow, false, "not hex"},
      {"", kNow, false, "empty"},
      {std::string(80, 'f'), kNow, false, "largest stamp, wrong MAC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validNonce(key, c.nonce, c.now, kAddr), c.valid) << c.what;
  }
  // A changed MAC byte fails even when fresh.
  std::string tampered = n;
  tampered[40] = tampered[40] == '0' ? '1' : '0';
  EXPECT_FALSE(validNonce(key, tampered, kNow, kAddr));
}

// Extreme stamps and clocks never overflow into acceptance.
TEST(Nonce, ExtremeTimes) {
  const NonceKey key = freshKey();
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(validNonce(key, *makeNonce(key, lo, kAddr), hi, kAddr));
  EXPECT_TRUE(validNonce(key, *makeNonce(key, hi, kAddr), lo, kAddr));
}

// A nonce serves only the address it was made for: the MAC covers the address, so one fetched
// at another address (an attacker's own, to sign requests spoofed from a victim's) fails, while
// the IPv4-mapped form of the same address is the same address. The form does not change.
TEST(Nonce, BoundToTheClientAddress) {
  const NonceKey key = freshKey();
  struct Case {
    const char* made;
    const char* used;
    bool valid;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "::ffff:192.0.2.2", false},
      {"2001:db8::1", "2001:db8::1", true},
      {"2001:db8::1", "2001:db8::2", false},  // the same /64 is still another address
      {"0.0.0.0", "::", false},
  };
  for (const Case& c : cases) {
    const auto n = makeNonce(key, kNow, asio::ip::make_address(c.made));
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(n->size(), 80u);
    EXPECT_EQ(validNonce(key, *n, kNow, asio::ip::make_address(c.used)), c.valid)
        << c.made << " used from " << c.used;
  }
  // Same instant, other address: only the MAC differs.
  const std::string a = *makeNonce(key, kNow, asio::ip::make_address("198.18.0.1"));
  const std::string b = *makeNonce(key, kNow, asio::ip::make_address("198.18.0.2"));
  EXPECT_EQ(a.substr(0, 16), b.substr(0, 16));
  EXPECT_NE(a.substr(16), b.substr(16));
}

}  // namespace
}  // namespace turn
