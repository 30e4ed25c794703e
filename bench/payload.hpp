#pragma once

// The load generator's payloads and their checking. Every payload names its client, its
// sequence number and its send time, and fills the rest from a fixed pattern chosen by those
// two numbers, so that an echo coming back can be checked byte for byte: right length, right
// content, right client, sent and still outstanding (not a duplicate, not made up).
//
// Layout (little-endian): magic (4) | client (4) | sequence (8) | send time in ns (8) | pattern.

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "turn/wire/message.hpp"

namespace bench {

inline constexpr std::uint32_t kPayloadMagic = 0x52424e43;
inline constexpr std::size_t kPayloadHeader = 24;
inline constexpr std::size_t kMaxPayload = 1400;

/// Writes the payload of `client`'s datagram `seq` sent at `sentNs` into `out` (its whole
/// size, which must be at least kPayloadHeader and at most kMaxPayload).
void writePayload(std::span<std::uint8_t> out, std::uint32_t client, std::uint64_t seq,
                  std::uint64_t sentNs);

/// What an echo turned out to be.
enum class Verdict : std::uint8_t {
  Ok,
  BadFraming,    // not the ChannelData or Data indication it should have come back as
  WrongChannel,  // ChannelData on another channel than this client's
  WrongPeer,     // Data indication from another peer than this client's
  BadLength,     // payload of another length than was sent
  BadHeader,     // magic or send time not what was sent
  WrongClient,   // another client's payload
  BadContent,    // pattern bytes changed
  Duplicate,     // this sequence number came back before
  Late,          // came back after it had been counted lost
  Unknown,       // a sequence number this client never sent, or sent too long ago to tell
};
inline constexpr std::size_t kVerdictCount = 11;
std::string_view verdictName(Verdict v);

/// The payload of a ChannelData datagram on `channel`: its number, length field and padding
/// (none, or zeros up to a multiple of 4) must hold.
std::expected<turn::ByteView, Verdict> unwrapChannelData(turn::ByteView datagram,
                                                         std::uint16_t channel);
/// The DATA of a Data indication from `peer`. `scratch` is reused between calls.
std::expected<turn::ByteView, Verdict> unwrapDataIndication(turn::ByteView datagram,
                                                            const asio::ip::udp::endpoint& peer,
                                                            turn::Message& scratch);

/// One client's datagrams in flight: records each send and checks each echo against it. The
/// most recent `window` sequence numbers are remembered (a power of two); an older one still
/// outstanding when its slot is needed again counts as lost.
class ClientTracker {
 public:
  ClientTracker(std::uint32_t client, std::size_t payloadSize, std::size_t window);

  std::uint32_t client() const { return client_; }
  std::size_t payloadSize() const { return payloadSize_; }

  /// Takes the next sequence number for a datagram sent at `sentNs`, writing its payload into
  /// `out` (payloadSize() bytes). Returns the sequence number.
  std::uint64_t send(std::span<std::uint8_t> out, std::uint64_t sentNs);

  struct Echo {
    Verdict verdict = Verdict::Ok;
    std::uint64_t rttNs = 0;
    std::uint64_t sentNs = 0;
  };
  /// Checks one echoed payload that came back at `nowNs`.
  Echo receive(turn::ByteView payload, std::uint64_t nowNs);

  /// Counts every datagram sent before `cutoffNs` and still outstanding as lost; returns how
  /// many were.
  std::size_t expireBefore(std::uint64_t cutoffNs);

  std::size_t outstanding() const { return outstanding_; }
  std::uint64_t sent() const { return next_; }
  std::uint64_t lost() const { return lost_; }

 private:
  enum class State : std::uint8_t { Empty, Outstanding, Returned, Lost };
  struct Slot {
    std::uint64_t seq = 0;
    std::uint64_t sentNs = 0;
    State state = State::Empty;
  };
  Slot& slot(std::uint64_t seq) { return ring_[seq & (ring_.size() - 1)]; }
  void markLost(Slot& s);

  std::uint32_t client_;
  std::size_t payloadSize_;
  std::vector<Slot> ring_;
  std::uint64_t next_ = 0;
  std::uint64_t oldest_ = 0;  // no outstanding datagram has a smaller sequence number
  std::size_t outstanding_ = 0;
  std::uint64_t lost_ = 0;
};

/// Counts of every verdict, and the totals the report prints.
struct VerdictCounts {
  std::uint64_t counts[kVerdictCount] = {};
  void add(Verdict v) { ++counts[static_cast<std::size_t>(v)]; }
  std::uint64_t of(Verdict v) const { return counts[static_cast<std::size_t>(v)]; }
  /// Bytes or framing wrong.
  std::uint64_t corrupt() const;
  /// Another client's, another channel's or another peer's.
  std::uint64_t misrouted() const;
};

}  // namespace bench
