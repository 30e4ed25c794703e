// The portable CRC-32 (STUN's FINGERPRINT).

#include "turn/wire/crc32.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace turn {
namespace {

ByteView bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// CRC-32 check values, and a split input gives the CRC of the whole.
TEST(Crc32, CheckValuesAndParts) {
  EXPECT_EQ(crc32({bytesOf("123456789")}), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
  EXPECT_EQ(crc32({bytesOf("The quick brown fox jumps over the lazy dog")}), 0x414FA339u);
  EXPECT_EQ(crc32({bytesOf("1234"), bytesOf(""), bytesOf("56789")}), 0xCBF43926u);
}

}  // namespace
}  // namespace turn
