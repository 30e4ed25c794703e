#pragma once

// CRC-32 as FINGERPRINT uses it (RFC 5389 §15.5: the ISO-HDLC polynomial of ITU-T V.42), in
// portable code, so every platform computes it the same way.

#include <cstdint>
#include <initializer_list>

#include "turn/wire/bytes.hpp"

namespace turn {

/// The CRC-32 of the concatenation of `parts` ("123456789" gives 0xCBF43926).
std::uint32_t crc32(std::initializer_list<ByteView> parts);

}  // namespace turn
