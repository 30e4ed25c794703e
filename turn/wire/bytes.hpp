#pragma once

// Byte buffers as every part of the TURN component passes them.

#include <cstdint>
#include <span>
#include <vector>

namespace turn {

/// An owned byte buffer.
using Bytes = std::vector<std::uint8_t>;
/// A view of bytes someone else owns.
using ByteView = std::span<const std::uint8_t>;

}  // namespace turn
