/*
 * Builds and checks the payloads the load generator sends and expects back. writePayload puts a
 * header of magic, client, sequence number and send time in front of bytes copied from one fixed
 * pseudo-random table, at an offset derived from the client and sequence number. The unwrap
 * functions strip the ChannelData or Data indication framing from an echo and check its channel or
 * sender. ClientTracker numbers each send, keeps it as outstanding in a ring of slots, and gives
 * every echo one Verdict, with a round-trip time when Ok; expireBefore turns outstanding datagrams
 * sent before a cutoff into losses.
 */
#include "bench/payload.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace bench {
namespace {

constexpr std::size_t kPatternOffsets = 8192;

// Bytes from a fixed xorshift sequence; a payload's pattern starts at an offset chosen by its
// client and sequence number, so two payloads of different datagrams rarely look alike.
const std::array<std::uint8_t, kPatternOffsets + kMaxPayload>& pattern() {
  // Built once on first use, with kPatternOffsets + kMaxPayload bytes, so a body starting at any
  // offset below kPatternOffsets stays inside the table.
  static const auto table = [] {
    std::array<std::uint8_t, kPatternOffsets + kMaxPayload> t{};
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (auto& b : t) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    return t;
  }();
  return table;
}

// Offsets stay below kPatternOffsets: client 0, seq 1 gives 40503 % 8192 = 7735.
std::size_t patternOffset(std::uint32_t client, std::uint64_t seq) {
  return static_cast<std::size_t>((seq * 0x9E37ULL + client * 0x45D9F3BULL) % kPatternOffsets);
}

// memcpy reads and writes fields at any alignment without breaking aliasing rules.
template <typename T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

static_assert(std::endian::native == std::endian::little,
              "payload fields are written in the host's order, which is little-endian here");

}  // namespace

// Magic at byte 0, client at 4, sequence number at 8, send time at 16, then pattern bytes from
// kPayloadHeader to the end; out must hold at least kPayloadHeader bytes.
void writePayload(std::span<std::uint8_t> out, std::uint32_t client, std::uint64_t seq,
                  std::uint64_t sentNs) {
  std::uint8_t* p = out.data();
  store(p, kPayloadMagic);
  store(p + 4, client);
  store(p + 8, seq);
  store(p + 16, sentNs);
  std::memcpy(p + kPayloadHeader, pattern().data() + patternOffset(client, seq),
              out.size() - kPayloadHeader);
}

std::string_view verdictName(Verdict v) {
  switch (v) {
    case Verdict::Ok:
      return "ok";
    case Verdict::BadFraming:
      return "bad_framing";
    case Verdict::WrongChannel:
      return "wrong_channel";
    case Verdict::WrongPeer:
      return "wrong_peer";
    case Verdict::BadLength:
      return "bad_length";
    case Verdict::BadHeader:
      return "bad_header";
    case Verdict::WrongClient:
      return "wrong_client";
    case Verdict::BadContent:
      return "bad_content";
    case Verdict::Duplicate:
      return "duplicate";
    case Verdict::Late:
      return "late";
    case Verdict::Unknown:
      return "unknown";
  }
  return "?";
}

std::expected<turn::ByteView, Verdict> unwrapChannelData(turn::ByteView datagram,
                                                         std::uint16_t channel) {
  if (datagram.size() < 4) {
    return std::unexpected(Verdict::BadFraming);
  }
  const std::uint16_t number = static_cast<std::uint16_t>(datagram[0] << 8 | datagram[1]);
  const std::size_t length = static_cast<std::size_t>(datagram[2] << 8 | datagram[3]);
  // A number outside the channel range is a framing fault, checked before the channel match so it
  // never counts as WrongChannel.
  if (number < 0x4000 || number > 0x7FFF) {
    return std::unexpected(Verdict::BadFraming);
  }
  // Over UDP the padding to 4 bytes may be sent or left out; nothing else may follow.
  const std::size_t padded = (length + 3) & ~std::size_t{3};
  // Length 5 pads to 8, so datagrams of 9 or 12 bytes pass, and in the 12-byte one the last three
  // bytes must be zero.
  if (datagram.size() != 4 + length && datagram.size() != 4 + padded) {
    return std::unexpected(Verdict::BadFraming);
  }
  for (std::size_t i = 4 + length; i < datagram.size(); ++i) {
    if (datagram[i] != 0) {
      return std::unexpected(Verdict::BadFraming);
    }
  }
  if (number != channel) {
    return std::unexpected(Verdict::WrongChannel);
  }
  return datagram.subspan(4, length);
}

std::expected<turn::ByteView, Verdict> unwrapDataIndication(turn::ByteView datagram,
                                                            const asio::ip::udp::endpoint& peer,
                                                            turn::Message& scratch) {
  if (!turn::decode(datagram, scratch) || scratch.method != turn::Method::Data ||
      scratch.cls != turn::Class::Indication) {
    return std::unexpected(Verdict::BadFraming);
  }
  const auto* from = scratch.find(turn::Attr::XorPeerAddress);
  const auto* data = scratch.find(turn::Attr::Data);
  if (from == nullptr || data == nullptr) {
    return std::unexpected(Verdict::BadFraming);
  }
  const auto sender = turn::decodeXorAddress(from->value, scratch.transactionId);
  if (!sender) {
    return std::unexpected(Verdict::BadFraming);
  }
  // Both addresses are normalized before comparing, so one peer written in two forms still
  // matches.
  if (turn::normalize(*sender) != turn::normalize(peer)) {
    return std::unexpected(Verdict::WrongPeer);
  }
  return data->value;
}

// The ring has bit_ceil(max(window, 2)) slots: window 1 gives 2, window 5 gives 8.
ClientTracker::ClientTracker(std::uint32_t client, std::size_t payloadSize, std::size_t window)
    : client_(client),
      payloadSize_(payloadSize),
      ring_(std::bit_ceil(std::max<std::size_t>(window, 2))) {}

std::uint64_t ClientTracker::send(std::span<std::uint8_t> out, std::uint64_t sentNs) {
  const std::uint64_t seq = next_++;
  Slot& s = slot(seq);
  // The slot still holds the datagram from one ring length earlier; if that never came back it
  // counts as lost before being overwritten.
  if (s.state == State::Outstanding) {
    markLost(s);
  }
  s = {seq, sentNs, State::Outstanding};
  ++outstanding_;
  writePayload(out.first(payloadSize_), client_, seq, sentNs);
  return seq;
}

void ClientTracker::markLost(Slot& s) {
  s.state = State::Lost;
  --outstanding_;
  ++lost_;
}

ClientTracker::Echo ClientTracker::receive(turn::ByteView payload, std::uint64_t nowNs) {
  // A payload too short or without the magic is BadLength if its size is also wrong, otherwise
  // BadHeader.
  if (payload.size() < kPayloadHeader || load<std::uint32_t>(payload.data()) != kPayloadMagic) {
    return {payload.size() != payloadSize_ ? Verdict::BadLength : Verdict::BadHeader};
  }
  const auto client = load<std::uint32_t>(payload.data() + 4);
  const auto seq = load<std::uint64_t>(payload.data() + 8);
  const auto sentNs = load<std::uint64_t>(payload.data() + 16);
  if (client != client_) {
    return {Verdict::WrongClient};
  }
  if (payload.size() != payloadSize_) {
    return {Verdict::BadLength};
  }
  // The body is compared with the pattern at the echo's own client and sequence number, so content
  // is judged before any slot is looked up.
  if (std::memcmp(payload.data() + kPayloadHeader, pattern().data() + patternOffset(client, seq),
                  payload.size() - kPayloadHeader) != 0) {
    return {Verdict::BadContent};
  }
  if (seq >= next_) {
    return {Verdict::Unknown};
  }
  Slot& s = slot(seq);
  // A slot since reused by a later sequence number, or never filled, gives Unknown rather than a
  // verdict about another datagram.
  if (s.seq != seq || s.state == State::Empty) {
    return {Verdict::Unknown};
  }
  if (s.sentNs != sentNs) {
    return {Verdict::BadHeader};
  }
  switch (s.state) {
    case State::Returned:
      return {Verdict::Duplicate};
    case State::Lost:
      return {Verdict::Late};
    default:
      break;
  }
  s.state = State::Returned;
  --outstanding_;
  // The round-trip time is clamped to 0 when nowNs is earlier than the send time.
  return {Verdict::Ok, nowNs >= sentNs ? nowNs - sentNs : 0, sentNs};
}

std::size_t ClientTracker::expireBefore(std::uint64_t cutoffNs) {
  std::size_t expired = 0;
  // Sends happen in sequence order, so the outstanding ones sent before the cutoff are the
  // oldest: walk from the oldest until a datagram sent after it.
  while (oldest_ < next_) {
    Slot& s = slot(oldest_);
    // Slots holding another sequence number were overwritten by a later send, which already dealt
    // with them; returned and lost ones are just passed.
    if (s.seq == oldest_ && s.state == State::Outstanding) {
      if (s.sentNs >= cutoffNs) {
        break;
      }
      markLost(s);
      ++expired;
    }
    ++oldest_;
  }
  return expired;
}

// Counts the verdicts for a malformed datagram; misrouted below counts those for the wrong
// channel, peer or client.
std::uint64_t VerdictCounts::corrupt() const {
  return of(Verdict::BadFraming) + of(Verdict::BadLength) + of(Verdict::BadHeader) +
         of(Verdict::BadContent);
}

std::uint64_t VerdictCounts::misrouted() const {
  return of(Verdict::WrongChannel) + of(Verdict::WrongPeer) + of(Verdict::WrongClient);
}

}  // namespace bench
