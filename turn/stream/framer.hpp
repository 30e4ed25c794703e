#pragma once

// Cuts a byte stream from a TCP or TLS client into the messages it carries (RFC 5766 section
// 11.5, RFC 8656 section 12.5): a STUN message is as long as its header says, ChannelData as its
// length field says plus the padding to a multiple of 4 that every sender on a stream adds. The
// stream may be split anywhere between reads, and one read may hold many messages.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "turn/wire/message.hpp"

namespace turn {

/// What the bytes at the head of a stream are.
struct FrameHead {
  enum class Kind : std::uint8_t {
    NeedMore,  // too few bytes to tell
    Message,   // a STUN message or ChannelData of `size` bytes, `framed` bytes on the stream
    Garbage,   // neither a STUN message nor ChannelData: nothing after it can be trusted
    TooLarge,  // a message longer than the limit
  };
  Kind kind = Kind::NeedMore;
  std::size_t size = 0;    // the message, without ChannelData's padding
  std::size_t framed = 0;  // the message with its padding
};

/// Reads the head of `bytes`: a STUN message (first two bits 00, the magic cookie, a length that
/// is a multiple of 4) or ChannelData (first two bits 01), no longer than `limit` bytes.
FrameHead inspectFrame(ByteView bytes, std::size_t limit);

/// One connection's framer: holds only the part of a message that a read left incomplete.
class StreamFramer {
 public:
  /// Why feed() stopped.
  enum class Status : std::uint8_t { Ok, Garbage, TooLarge };

  /// A framer for messages of at most `limit` bytes (the datagram limit of the UDP path).
  explicit StreamFramer(std::size_t limit) : limit_(limit) {}

  /// Passes each complete message in `bytes`, in order and without padding, to `onMessage`
  /// (callable with a ByteView), and keeps an incomplete tail for the next call. A message
  /// lies either in `bytes` or, when it was completed from an earlier call's tail, in the
  /// framer, where it stays until settle() or the next feed(). Garbage or TooLarge: the stream cannot be framed any
  /// further; the messages before the fault were passed on.
  template <typename OnMessage>
  Status feed(ByteView bytes, OnMessage&& onMessage);

  /// Frees a message completed from an earlier tail once nothing looks at it any more, so an
  /// idle connection holds nothing.
  void settle();

  /// True while part of a message waits for the rest.
  bool partial() const { return !pending_.empty(); }
  /// Bytes held for an incomplete message.
  std::size_t held() const { return pending_.size(); }

 private:
  /// Frees the buffer of a finished partial message, so an idle connection holds nothing.
  void release();

  std::size_t limit_;
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> finished_;  // the last message completed from a tail
};

template <typename OnMessage>
StreamFramer::Status StreamFramer::feed(ByteView bytes, OnMessage&& onMessage) {
  // First finish the message a previous read left incomplete, taking no more than it needs,
  // and judge its head as soon as it is whole.
  while (!pending_.empty()) {
    const FrameHead head = inspectFrame(ByteView(pending_.data(), pending_.size()), limit_);
    if (head.kind == FrameHead::Kind::Garbage) {
      release();
      return Status::Garbage;
    }
    if (head.kind == FrameHead::Kind::TooLarge) {
      release();
      return Status::TooLarge;
    }
    if (head.kind == FrameHead::Kind::Message && pending_.size() == head.framed) {
      onMessage(ByteView(pending_.data(), head.size));
      // The message's bytes move to finished_ with their buffer, so the view stays good.
      finished_.swap(pending_);
      release();
      break;
    }
    if (bytes.empty()) {
      return Status::Ok;
    }
    // A short head is taken one byte at a time until it can be read (8 bytes at most).
    const std::size_t want =
        head.kind == FrameHead::Kind::Message ? head.framed - pending_.size() : 1;
    const std::size_t take = want < bytes.size() ? want : bytes.size();
    pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + take);
    bytes = bytes.subspan(take);
  }
  // Then whole messages straight out of the read, copying nothing.
  while (!bytes.empty()) {
    const FrameHead head = inspectFrame(bytes, limit_);
    if (head.kind == FrameHead::Kind::Garbage) {
      return Status::Garbage;
    }
    if (head.kind == FrameHead::Kind::TooLarge) {
      return Status::TooLarge;
    }
    if (head.kind == FrameHead::Kind::NeedMore || bytes.size() < head.framed) {
      pending_.reserve(head.kind == FrameHead::Kind::Message ? head.framed : 8);
      pending_.assign(bytes.begin(), bytes.end());
      break;
    }
    onMessage(bytes.first(head.size));
    bytes = bytes.subspan(head.framed);
  }
  return Status::Ok;
}

}  // namespace turn
