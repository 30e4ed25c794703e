#include "turn/stream/framer.hpp"

namespace turn {
namespace {

FrameHead headOf(FrameHead::Kind kind) {
  FrameHead h;
  h.kind = kind;
  return h;
}

constexpr std::size_t kStunHeader = 20;
constexpr std::size_t kChannelHeader = 4;

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

FrameHead inspectFrame(ByteView bytes, std::size_t limit) {
  if (bytes.empty()) {
    return {};
  }
  switch (bytes[0] >> 6) {
    case 0: {
      //  0                   1                   2                   3
      // |0 0|     STUN Message Type     |         Message Length        |
      // |                         Magic Cookie                          |
      // The cookie tells a STUN message from anything else that starts with two zero bits (a
      // TLS record, for one), so 8 bytes are needed before anything is decided.
      if (bytes.size() < 8) {
        return {};
      }
      const std::uint32_t cookie = (std::uint32_t{bytes[4]} << 24) | (std::uint32_t{bytes[5]} << 16) |
                                   (std::uint32_t{bytes[6]} << 8) | bytes[7];
      const std::size_t length = be16(bytes.data() + 2);
      if (cookie != kMagicCookie || length % 4 != 0) {
        return headOf(FrameHead::Kind::Garbage);
      }
      const std::size_t size = kStunHeader + length;
      if (size > limit) {
        return headOf(FrameHead::Kind::TooLarge);
      }
      return {.kind = FrameHead::Kind::Message, .size = size, .framed = size};
    }
    case 1: {
      // |         Channel Number        |            Length             |
      // On a stream the data is padded to a multiple of 4, and the padding is not counted.
      if (bytes.size() < kChannelHeader) {
        return {};
      }
      const std::size_t length = be16(bytes.data() + 2);
      const std::size_t size = kChannelHeader + length;
      if (size > limit) {
        return headOf(FrameHead::Kind::TooLarge);
      }
      return {.kind = FrameHead::Kind::Message,
              .size = size,
              .framed = kChannelHeader + ((length + 3) & ~std::size_t{3})};
    }
    default:
      return headOf(FrameHead::Kind::Garbage);
  }
}

void StreamFramer::settle() { std::vector<std::uint8_t>().swap(finished_); }

void StreamFramer::release() {
  pending_.clear();
  // A partial message reserves its whole size; give it back once the message is through.
  if (pending_.capacity() > 0) {
    std::vector<std::uint8_t>().swap(pending_);
  }
}

}  // namespace turn
