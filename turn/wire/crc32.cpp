/*
 * Computes CRC-32 byte by byte from a table built at compile time; each input byte XORed into the
 * running value's low byte picks the entry that replaces the eight bits shifted out.
 */
#include "turn/wire/crc32.hpp"

#include <array>

namespace turn {
namespace {

// The reflected polynomial 0xEDB88320, one entry per byte value.
constexpr std::array<std::uint32_t, 256> makeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) {
      c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = makeTable();

}  // namespace

std::uint32_t crc32(std::initializer_list<ByteView> parts) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (ByteView p : parts) {
    for (std::uint8_t b : p) {
      c = kTable[(c ^ b) & 0xFF] ^ (c >> 8);
    }
  }
  // Starting from all ones and inverting at the end makes an empty input give 0.
  return c ^ 0xFFFFFFFFu;
}

}  // namespace turn
