// libFuzzer target for the framing of TCP and TLS streams: an arbitrary byte stream, cut at
// arbitrary points, must give exactly the messages and the outcome that the whole stream in one
// read gives, and every message must be a whole STUN message or ChannelData within the limit.
// Input: one byte for the limit, one for the cutting seed, then the stream.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "turn/stream/framer.hpp"

namespace {

struct Outcome {
  std::vector<std::vector<std::uint8_t>> messages;
  turn::StreamFramer::Status status = turn::StreamFramer::Status::Ok;
  std::size_t held = 0;
};

// Feeds `stream` in pieces whose lengths `next` draws; stops where the framer gives up, as a
// connection would.
template <typename NextLength>
Outcome feed(turn::ByteView stream, std::size_t limit, NextLength next) {
  turn::StreamFramer framer(limit);
  Outcome out;
  while (!stream.empty() && out.status == turn::StreamFramer::Status::Ok) {
    const std::size_t n = std::min(next(), stream.size());
    out.status = framer.feed(stream.first(n), [&](turn::ByteView m) {
      out.messages.emplace_back(m.begin(), m.end());
    });
    stream = stream.subspan(n);
  }
  out.held = out.status == turn::StreamFramer::Status::Ok ? framer.held() : 0;
  return out;
}

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  // Limits from a bare STUN header up to past the largest datagram the relay reads.
  const std::size_t limit = 20 + std::size_t{data[0]} * 8;
  std::uint32_t seed = data[1] | 1u;
  const turn::ByteView stream(data + 2, size - 2);

  const Outcome whole = feed(stream, limit, [&] { return stream.size(); });
  const Outcome cut = feed(stream, limit, [&] {
    // xorshift: pieces of 1 to 64 bytes, so heads and bodies are split everywhere.
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return std::size_t{1} + seed % 64;
  });
  check(cut.messages == whole.messages && cut.status == whole.status && cut.held == whole.held);
  // A byte at a time too, where that stays cheap: every head split at every point.
  if (stream.size() <= 256) {
    const Outcome bytewise = feed(stream, limit, [] { return std::size_t{1}; });
    check(bytewise.messages == whole.messages && bytewise.status == whole.status &&
          bytewise.held == whole.held);
  }
  check(whole.held <= limit + 3);
  for (const auto& m : whole.messages) {
    check(m.size() >= 4 && m.size() <= limit);
    const std::size_t length = (std::size_t{m[2]} << 8) | m[3];
    if ((m[0] >> 6) == 0) {
      check(m.size() == 20 + length && length % 4 == 0 && m[4] == 0x21 && m[5] == 0x12 &&
            m[6] == 0xA4 && m[7] == 0x42);
    } else {
      check((m[0] >> 6) == 1 && m.size() == 4 + length);
    }
  }
  return 0;
}
