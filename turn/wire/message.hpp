#pragma once

// The STUN wire codec (RFC 5389) with the TURN extensions (RFC 5766): decoding, encoding, XOR
// address coding, MESSAGE-INTEGRITY and FINGERPRINT, ChannelData. Usable by servers and clients
// alike: a client builds requests with MessageBuilder, decodes responses with decode() and
// checks them with verifyIntegrity() / verifyFingerprint(). The MACs come from internal/crypto/crypto.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "turn/wire/address.hpp"
#include "turn/wire/bytes.hpp"

namespace turn {

/// A STUN transaction ID.
using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint32_t kFingerprintXor = 0x5354554e;

/// STUN methods by number. Any 12-bit number may appear on the wire; the named ones are those
/// of RFC 5389, RFC 5766 and RFC 6062.
enum class Method : std::uint16_t {
  Binding = 0x001,
  Allocate = 0x003,
  Refresh = 0x004,
  Send = 0x006,
  Data = 0x007,
  CreatePermission = 0x008,
  ChannelBind = 0x009,
  Connect = 0x00A,
  ConnectionBind = 0x00B,
  ConnectionAttempt = 0x00C,
};

enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

/// Attribute types this relay reads or writes (RFC 5389 §18.2, RFC 5766 §14). Any 16-bit type
/// may appear on the wire.
enum class Attr : std::uint16_t {
  MappedAddress = 0x0001,
  Username = 0x0006,
  MessageIntegrity = 0x0008,
  ErrorCode = 0x0009,
  UnknownAttributes = 0x000A,
  ChannelNumber = 0x000C,
  Lifetime = 0x000D,
  XorPeerAddress = 0x0012,
  Data = 0x0013,
  Realm = 0x0014,
  Nonce = 0x0015,
  XorRelayedAddress = 0x0016,
  EvenPort = 0x0018,
  RequestedTransport = 0x0019,
  DontFragment = 0x001A,
  XorMappedAddress = 0x0020,
  ReservationToken = 0x0022,
  Software = 0x8022,
  AlternateServer = 0x8023,
  Fingerprint = 0x8028,
};

/// "Binding", "Allocate", ...; other methods print as "0x" and their number in lowercase hex.
std::string methodName(Method m);
/// "request", "indication", "success response" or "error response".
std::string_view className(Class c);
/// The RFC name of an attribute type ("XOR-PEER-ADDRESS"); unknown types print as "0x...".
std::string attrName(std::uint16_t type);

/// One attribute of a decoded message. The value points into the decoded datagram.
struct AttributeView {
  std::uint16_t type = 0;
  std::uint16_t offset = 0;  // where the attribute's 4-byte header starts in Message::raw
  ByteView value;            // without padding
};

/// A decoded STUN message. Its views point into the bytes given to decode(), which must
/// outlive it. Reusing one Message for many decodes keeps the attribute list's capacity.
struct Message {
  Method method = Method::Binding;
  Class cls = Class::Request;
  TransactionId transactionId{};
  /// In wire order, duplicates kept, up to the first MESSAGE-INTEGRITY; after it only
  /// FINGERPRINT (RFC 5389 section 15.4), since nothing else there is covered by the MAC.
  std::vector<AttributeView> attributes;
  ByteView raw;                           // header and attributes, within the header's length

  /// The first attribute of `type`, or nullptr.
  const AttributeView* find(Attr type) const;
  bool has(Attr type) const { return find(type) != nullptr; }
  /// The first attribute of `type` as text, or nothing.
  std::optional<std::string_view> text(Attr type) const;
};

/// Decodes one STUN message into `out`. Error texts: "unexpected EOF: not enough bytes to read
/// header" for fewer than 20 bytes, otherwise "BadFormat for <parent>/<child>: <detail>" for a
/// bad cookie, a length that does not fit, or an attribute cut short. Bytes past the header's
/// length are ignored; attributes of unknown types are kept. Attributes after the first
/// MESSAGE-INTEGRITY must be well formed too, but only FINGERPRINT among them is kept.
std::expected<void, std::string> decode(ByteView datagram, Message& out);
/// As above, returning a fresh Message.
std::expected<Message, std::string> decode(ByteView datagram);

/// The header's message type field from method and class (RFC 5389 §6).
std::uint16_t messageType(Method m, Class c);

/// Builds one STUN message into a caller-owned buffer (cleared first, capacity kept), keeping
/// the header's length up to date after every attribute.
class MessageBuilder {
 public:
  /// Starts a message with this header in `out` (not owned).
  MessageBuilder(Bytes& out, Method m, Class c, const TransactionId& id);
  /// Continues the whole message already in `out` (header and attributes, as a builder left
  /// it), so that attributes can be added to a message kept from earlier.
  static MessageBuilder continuing(Bytes& out);

  MessageBuilder& add(Attr type, ByteView value);
  MessageBuilder& add(std::uint16_t type, ByteView value);
  MessageBuilder& addText(Attr type, std::string_view value);
  MessageBuilder& addU32(Attr type, std::uint32_t value);
  /// XOR-coded address (RFC 5389 §15.2): IPv4 family for IPv4 and IPv4-mapped addresses.
  MessageBuilder& addXorAddress(Attr type, const asio::ip::udp::endpoint& ep);
  /// ERROR-CODE with the class and number of `code` and an empty reason phrase.
  MessageBuilder& addErrorCode(int code, std::string_view reason = {});
  MessageBuilder& addUnknownAttributes(std::span<const std::uint16_t> types);
  /// REQUESTED-TRANSPORT with `protocol` in its first byte.
  MessageBuilder& addRequestedTransport(std::uint8_t protocol);
  /// CHANNEL-NUMBER with the number in its first two bytes.
  MessageBuilder& addChannelNumber(std::uint16_t number);
  /// MESSAGE-INTEGRITY: HMAC-SHA1 under `key` over the message so far (RFC 5389 §15.4).
  /// Error: the MAC's failure; the message is then left as it was, without the attribute.
  std::expected<void, std::string> addIntegrity(ByteView key);
  /// FINGERPRINT: CRC-32 of the message so far XOR 0x5354554e (RFC 5389 §15.5).
  MessageBuilder& addFingerprint();

  const Bytes& bytes() const { return out_; }

 private:
  explicit MessageBuilder(Bytes& out) : out_(out) {}
  void setLength(std::size_t bodyLength);
  Bytes& out_;  // not owned
};

/// What verifyIntegrity() gives when MESSAGE-INTEGRITY is missing, malformed or wrong.
inline constexpr std::string_view kIntegrityFailed = "integrity check failed";

/// Checks the first MESSAGE-INTEGRITY of `m` under `key`: HMAC-SHA1 over the message up to that
/// attribute, with the header's length ending at it. Error: kIntegrityFailed when it is
/// missing, malformed or does not match, or the MAC's failure; either way nothing is accepted.
std::expected<void, std::string> verifyIntegrity(const Message& m, ByteView key);
/// Checks the first FINGERPRINT of `m`. False when there is none.
bool verifyFingerprint(const Message& m);

/// RFC 5389 §15.4 long-term key: MD5(username ":" realm ":" password). Error: the digest's
/// failure.
std::expected<Bytes, std::string> longTermKey(std::string_view username, std::string_view realm,
                                              std::string_view password);

/// The XOR-coded address of an XOR-*-ADDRESS value. Error: "unexpected EOF" for fewer than 5
/// bytes, "BadFormat for xor-mapped address/family: bad value %d" for a bad first byte or
/// family, "attribute size overflow" for more address bytes than the family has. Address bytes
/// missing from a short value read as 0.
std::expected<asio::ip::udp::endpoint, std::string> decodeXorAddress(ByteView value,
                                                                     const TransactionId& id);

/// An ERROR-CODE value read back: code (class * 100 + number) and reason phrase.
struct ErrorCode {
  int code = 0;
  std::string_view reason;
};
std::optional<ErrorCode> decodeErrorCode(ByteView value);

/// A 32-bit big-endian value of exactly 4 bytes, or nothing.
std::optional<std::uint32_t> decodeU32(ByteView value);

/// A datagram is ChannelData when it has at least 4 bytes, its channel number lies in
/// 0x4000..0x7FFF and its length field fits in the bytes after the header.
struct ChannelData {
  std::uint16_t channel = 0;
  ByteView data;  // exactly the length field's bytes; padding left out
};
std::optional<ChannelData> classifyChannelData(ByteView datagram);

/// Writes a ChannelData message into `out` (cleared first): number, length, data, and zero
/// bytes up to a multiple of 4. Returns the message's size.
std::size_t encodeChannelData(std::uint16_t channel, ByteView data, Bytes& out);

/// Size of the bytes of a Data indication from `peer` that come before its DATA value: the
/// header, XOR-PEER-ADDRESS and DATA's attribute header (36 for an IPv4 peer, 48 for IPv6).
std::size_t dataIndicationPrefixSize(const asio::ip::udp::endpoint& peer);
/// Writes those bytes at `out` for a Data indication carrying `dataSize` bytes, exactly as
/// MessageBuilder builds them, so that a payload already in place follows; the caller pads it.
void writeDataIndicationPrefix(std::uint8_t* out, const TransactionId& id,
                               const asio::ip::udp::endpoint& peer, std::size_t dataSize);

}  // namespace turn
