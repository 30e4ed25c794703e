#include <cctype>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "internal/relayturn/turncred.hpp"

namespace {

using relayturn::DecodeHMACKey;
using relayturn::Expired;
using relayturn::ParseExpiry;
using relayturn::PasswordForUsername;
using relayturn::RelayKey;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

RelayKey sequentialKey() {
  RelayKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(i);
  }
  return key;
}

constexpr std::string_view kSequentialKeyHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Well-formed usernames give their expiry, whatever the sign, leading zeros or third field.
TEST(ParseExpiry, ReadsTheExpiryField) {
  struct Case {
    std::string_view username;
    std::int64_t want;
  } cases[] = {
      {"v1|1700000000|alice", 1700000000},
      {"v1|+1700000000|alice", 1700000000},
      {"v1|0001700000000|alice", 1700000000},
      {"v1|1|", 1},
      {"v1|9223372036854775807|x", kMax},
      {"v1|5|any text, even \xF0\x9F\x98\x80 and spaces", 5},
  };
  for (const auto& c : cases) {
    auto got = ParseExpiry(c.username);
    ASSERT_TRUE(got.has_value()) << c.username;
    EXPECT_EQ(*got, c.want) << c.username;
  }
}

// Usernames with a bad version, expiry or field count never parse.
TEST(ParseExpiry, RejectsMalformedUsernames) {
  for (std::string_view u : {"",         "v1",
                             "v1|9",     "v1|9|x|y",
                             "v1|9|x|",  "|9|x",
                             "V1|9|x",   "v2|9|x",
                             " v1|9|x",  "v1 |9|x",
                             "v1|0|x",   "v1|-5|x",
                             "v1|-0|x",  "v1|+0|x",
                             "v1||x",    "v1|+|x",
                             "v1|x|x",   "v1| 9|x",
                             "v1|9 |x",  "v1|0x10|x",
                             "v1|1_0|x", "v1|9223372036854775808|x",
                             "v1|1.5|x"}) {
    EXPECT_FALSE(ParseExpiry(u).has_value()) << u;
  }
}

// A username is accepted through expiry + 10 and refused one second later; malformed ones
// are always expired.
TEST(Expired, GraceBoundaryAndMalformedNames) {
  struct Case {
    std::string_view username;
    std::int64_t now;
    bool want;
  } cases[] = {
      {"v1|1000|a", kMin, false},    {"v1|1000|a", 999, false},    {"v1|1000|a", 1000, false},
      {"v1|1000|a", 1010, false},    {"v1|1000|a", 1011, true},    {"v1|1000|a", kMax, true},
      {"v1|+0001000|", 1010, false}, {"v1|+0001000|", 1011, true}, {"v1|0|a", kMin, true},
      {"v1|-5|a", -100, true},       {"v1|1000", 0, true},         {"V1|1000|a", 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Expired(c.username, c.now), c.want) << c.username << " at " << c.now;
  }
}

// Near the top of the int64 range the grace is added without overflow: expiries from
// max - 10 up never expire, max - 11 expires only at the very last second.
TEST(Expired, ExpiryNearInt64MaxNeitherOverflowsNorWraps) {
  const std::string atMax = "v1|9223372036854775807|a";
  const std::string tenBelow = "v1|9223372036854775797|a";     // max - 10
  const std::string elevenBelow = "v1|9223372036854775796|a";  // max - 11
  EXPECT_FALSE(Expired(atMax, kMax));
  EXPECT_FALSE(Expired(atMax, kMin));
  EXPECT_FALSE(Expired(tenBelow, kMax));
  EXPECT_FALSE(Expired(elevenBelow, kMax - 1));
  EXPECT_TRUE(Expired(elevenBelow, kMax));
}

// 64 hex digits decode in either case and with white space around them.
TEST(DecodeHMACKey, AcceptsHexWithSurroundingWhiteSpace) {
  std::string upper(kSequentialKeyHex);
  for (char& ch : upper) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  for (const std::string& text :
       {std::string(kSequentialKeyHex), upper, " \t" + std::string(kSequentialKeyHex) + "\r\n",
        "\xC2\xA0" + std::string(kSequentialKeyHex)}) {
    auto key = DecodeHMACKey(text);
    ASSERT_TRUE(key.has_value()) << text << ": " << key.error();
    EXPECT_EQ(*key, sequentialKey());
  }
}

// Wrong lengths and non-hex characters fail with texts that never contain the key.
TEST(DecodeHMACKey, RejectsBadLengthAndNamesTheFirstBadCharacter) {
  const std::string good(kSequentialKeyHex);
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "relayturn: bad hmac key length"},
      {good.substr(0, 62), "relayturn: bad hmac key length"},
      {good + "00", "relayturn: bad hmac key length"},
      {good.substr(0, 63), "relayturn: bad hmac key length"},
      {good.substr(0, 63) + "g", "encoding/hex: invalid byte: U+0067 'g'"},
      {std::string("zz") + good.substr(0, 61) + "g", "encoding/hex: invalid byte: U+007A 'z'"},
      {std::string("0-") + good.substr(0, 62), "encoding/hex: invalid byte: U+002D '-'"},
      {good.substr(0, 32) + " " + good.substr(33), "encoding/hex: invalid byte: U+0020 ' '"},
      {good.substr(0, 10) + std::string(1, '\0') + good.substr(11),
       "encoding/hex: invalid byte: U+0000"},
      {good.substr(0, 10) + "\x7f" + good.substr(11), "encoding/hex: invalid byte: U+007F"},
      // Bytes above 0x7F show as the Latin-1 character of the same number, in UTF-8.
      {good.substr(0, 62) + "\xC3\xA9", "encoding/hex: invalid byte: U+00C3 '\xC3\x83'"},
      {good.substr(0, 62) + "\xC2\xAD", "encoding/hex: invalid byte: U+00C2 '\xC3\x82'"},
      {good.substr(0, 62) + "\x85\x85", "encoding/hex: invalid byte: U+0085"},
      {good.substr(0, 62) + "\xAD\xAD", "encoding/hex: invalid byte: U+00AD"},
  };
  for (const auto& c : cases) {
    auto key = DecodeHMACKey(c.text);
    ASSERT_FALSE(key.has_value()) << c.text;
    EXPECT_EQ(key.error(), c.want) << c.text;
  }
}

// The password is the lowercase hex HMAC-SHA256 of the whole username (independent vectors
// computed with Python's hmac module); one changed character changes it.
TEST(PasswordForUsername, KnownVectors) {
  const RelayKey key = sequentialKey();
  EXPECT_EQ(PasswordForUsername(key, "v1|1700000000|alice"),
            "729fd6e30069b25a745ccd2dfacc3d0e9f5b8c107c598a6936e2a53746fbeeb5");
  EXPECT_EQ(PasswordForUsername(key, "v1|1700000000|alicf"),
            "bbd669528788c8e6a41e62da797313c887d12f9b770a780d5806aa69f76bb9fb");
  // Any text has a password, whether or not it is a relay username.
  EXPECT_EQ(PasswordForUsername(key, ""),
            "d38b42096d80f45f826b44a9d5607de72496a415d3f4a1a8c88e3bb9da8dc1cb");
  RelayKey other = key;
  other[31] ^= 1;
  EXPECT_NE(PasswordForUsername(other, "v1|1700000000|alice"),
            PasswordForUsername(key, "v1|1700000000|alice"));
}

}  // namespace
