/*
 * Encodes and decodes STUN messages in place. decode() checks the header, then walks the
 * attributes as type, length and a value padded to 4 bytes, recording views into the caller's
 * datagram rather than copies. MessageBuilder appends attributes to a caller's buffer and rewrites
 * the header length after each one. addIntegrity() and addFingerprint() set the length as if their
 * own attribute were already present, compute the MAC or CRC over the buffer, then append it.
 * verifyIntegrity() and verifyFingerprint() rebuild that header length from the attribute's
 * recorded offset, so they check the same bytes the sender covered.
 */
#include "turn/wire/message.hpp"

#include <cstring>
#include <initializer_list>

#include <fmt/format.h>

#include "internal/crypto/crypto.hpp"
#include "turn/wire/crc32.hpp"

namespace turn {
namespace {

// The HMAC-SHA1 output length; verifyIntegrity() refuses a MESSAGE-INTEGRITY value of any other
// size.
constexpr std::size_t kIntegritySize = 20;

// Callers must already have checked that the bytes exist; there are no bounds checks here.
std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void putBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void putBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Rounds up to a multiple of 4, the STUN attribute alignment: 0 gives 0, 5 gives 8 and 8 gives 8.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

std::string badFormat(std::string_view parent, std::string_view child, std::string_view detail) {
  return fmt::format("BadFormat for {}/{}: {}", parent, child, detail);
}

// The message's header with the length field set to `length`.
std::array<std::uint8_t, kHeaderSize> headerWithLength(ByteView raw, std::size_t length) {
  std::array<std::uint8_t, kHeaderSize> h{};
  std::memcpy(h.data(), raw.data(), kHeaderSize);
  // Truncates to 16 bits; callers pass lengths derived from a decoded message, which stay within
  // range.
  putBe16(h.data() + 2, static_cast<std::uint16_t>(length));
  return h;
}

}  // namespace

std::string methodName(Method m) {
  switch (m) {
    case Method::Binding: return "Binding";
    case Method::Allocate: return "Allocate";
    case Method::Refresh: return "Refresh";
    case Method::Send: return "Send";
    case Method::Data: return "Data";
    case Method::CreatePermission: return "CreatePermission";
    case Method::ChannelBind: return "ChannelBind";
    case Method::Connect: return "Connect";
    case Method::ConnectionBind: return "ConnectionBind";
    case Method::ConnectionAttempt: return "ConnectionAttempt";
  }
  // Reached only for numbers outside the named enumerators, because each named case returns: 0xab
  // prints as "0xab".
  return fmt::format("0x{:x}", static_cast<unsigned>(m));
}

std::string_view className(Class c) {
  switch (c) {
    case Class::Request: return "request";
    case Class::Indication: return "indication";
    case Class::Success: return "success response";
    case Class::Error: return "error response";
  }
  return "unknown class";
}

std::string attrName(std::uint16_t type) {
  switch (static_cast<Attr>(type)) {
    case Attr::MappedAddress: return "MAPPED-ADDRESS";
    case Attr::Username: return "USERNAME";
    case Attr::MessageIntegrity: return "MESSAGE-INTEGRITY";
    case Attr::ErrorCode: return "ERROR-CODE";
    case Attr::UnknownAttributes: return "UNKNOWN-ATTRIBUTES";
    case Attr::ChannelNumber: return "CHANNEL-NUMBER";
    case Attr::Lifetime: return "LIFETIME";
    case Attr::XorPeerAddress: return "XOR-PEER-ADDRESS";
    case Attr::Data: return "DATA";
    case Attr::Realm: return "REALM";
    case Attr::Nonce: return "NONCE";
    case Attr::XorRelayedAddress: return "XOR-RELAYED-ADDRESS";
    case Attr::EvenPort: return "EVEN-PORT";
    case Attr::RequestedTransport: return "REQUESTED-TRANSPORT";
    case Attr::DontFragment: return "DONT-FRAGMENT";
    case Attr::XorMappedAddress: return "XOR-MAPPED-ADDRESS";
    case Attr::ReservationToken: return "RESERVATION-TOKEN";
    case Attr::Software: return "SOFTWARE";
    case Attr::AlternateServer: return "ALTERNATE-SERVER";
    case Attr::Fingerprint: return "FINGERPRINT";
  }
  // Unnamed types, such as the 0x7f31 in the tests, print as four lowercase hex digits.
  return fmt::format("0x{:04x}", type);
}

// A linear scan that returns the first match. The pointer lives in the attributes vector, so the
// next decode into this Message invalidates it.
const AttributeView* Message::find(Attr type) const {
  for (const AttributeView& a : attributes) {
    if (a.type == static_cast<std::uint16_t>(type)) {
      return &a;
    }
  }
  return nullptr;
}

std::optional<std::string_view> Message::text(Attr type) const {
  const AttributeView* a = find(type);
  if (a == nullptr) {
    return std::nullopt;
  }
  // The bytes are reinterpreted as characters as they stand and still point into the datagram.
  return std::string_view(reinterpret_cast<const char*>(a->value.data()), a->value.size());
}

// Example: Allocate (0x003) as Success (2). mv & 0xF gives 3, and class bit 1 shifted left by 7
// gives 0x100, so the result is 0x0103. ChannelBind (0x009) as Error (3) gives 0x009 | 0x010 |
// 0x100, which is 0x0119.
std::uint16_t messageType(Method m, Class c) {
  const auto mv = static_cast<std::uint16_t>(m);
  const auto cv = static_cast<std::uint16_t>(c);
  // RFC 5389 §6: M11..M7 C1 M6..M4 C0 M3..M0
  return static_cast<std::uint16_t>((mv & 0x000F) | ((mv & 0x0070) << 1) | ((mv & 0x0F80) << 2) |
                                    ((cv & 1) << 4) | ((cv & 2) << 7));
}

std::expected<void, std::string> decode(ByteView datagram, Message& out) {
  // Cleared first, so that a failed decode leaves no attributes or raw view behind from an earlier
  // message.
  out.attributes.clear();
  out.raw = {};
  if (datagram.size() < kHeaderSize) {
    return std::unexpected("unexpected EOF: not enough bytes to read header");
  }
  const std::uint8_t* p = datagram.data();
  const std::uint32_t cookie = be32(p + 4);
  if (cookie != kMagicCookie) {
    return std::unexpected(badFormat(
        "message", "cookie",
        fmt::format("{:x} is invalid magic cookie (should be {:x})", cookie, kMagicCookie)));
  }
  // At most 65535, so kHeaderSize + length cannot overflow size_t in the check below.
  const std::size_t length = be16(p + 2);
  if (kHeaderSize + length > datagram.size()) {
    return std::unexpected(badFormat(
        "attribute", "message",
        fmt::format("buffer length {} is less than {} (expected message size)", datagram.size(),
                    kHeaderSize + length)));
  }
  // The two most significant bits of the type are not tested (RFC 5389 keeps them zero).
  const std::uint16_t type = be16(p);
  // Undoes messageType(). For 0x0103, the low nibble gives method 3, bit 4 is 0 and bit 8 becomes
  // class bit 1, so the result is Allocate Success.
  out.method = static_cast<Method>((type & 0x000F) | ((type & 0x00E0) >> 1) |
                                   ((type & 0x3E00) >> 2));
  out.cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(out.transactionId.data(), p + 8, out.transactionId.size());
  // Trimmed to the declared length, so trailing bytes past it never reach the attribute walk or
  // the MAC checks.
  out.raw = datagram.first(kHeaderSize + length);

  std::size_t pos = kHeaderSize;
  const std::size_t end = kHeaderSize + length;
  // RFC 5389 section 15.4: past MESSAGE-INTEGRITY only FINGERPRINT counts. The MAC does not
  // cover what follows it, so anyone on the path could append attributes there; they are read
  // for framing and left out, and no handler can see them.
  bool pastIntegrity = false;
  while (pos < end) {
    const std::size_t left = end - pos;
    if (left < 4) {
      return std::unexpected(badFormat(
          "attribute", "header",
          fmt::format("buffer length {} is less than {} (expected header size)", left, 4)));
    }
    const std::uint16_t atype = be16(p + pos);
    const std::size_t alen = be16(p + pos + 2);
    // The padded value must fit, not just the declared length. For example, USERNAME with length 5
    // and only 4 bytes left needs 8 and fails.
    if (padded(alen) > left - 4) {
      return std::unexpected(
          badFormat("attribute", "value",
                    fmt::format("buffer length {} is less than {} (expected value size for {})",
                                left - 4, padded(alen), attrName(atype))));
    }
    // Attributes past MESSAGE-INTEGRITY are still parsed for framing above, so a malformed one
    // fails the whole decode even though it is dropped.
    if (!pastIntegrity || atype == static_cast<std::uint16_t>(Attr::Fingerprint)) {
      out.attributes.push_back(
          {atype, static_cast<std::uint16_t>(pos), datagram.subspan(pos + 4, alen)});
    }
    // Set after the push, so the first MESSAGE-INTEGRITY is itself kept, while a second one after
    // it is dropped like any other attribute.
    pastIntegrity = pastIntegrity || atype == static_cast<std::uint16_t>(Attr::MessageIntegrity);
    // The value's padding is skipped here and left out of the value view.
    pos += 4 + padded(alen);
  }
  return {};
}

std::expected<Message, std::string> decode(ByteView datagram) {
  Message m;
  if (auto r = decode(datagram, m); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return m;
}

// The private constructor leaves the buffer untouched, so the header, ID and length stay as an
// earlier builder wrote them.
MessageBuilder MessageBuilder::continuing(Bytes& out) { return MessageBuilder(out); }

MessageBuilder::MessageBuilder(Bytes& out, Method m, Class c, const TransactionId& id)
    : out_(out) {
  out_.clear();
  // After clear(), resize() zero-fills, so the length field starts at 0 and the buffer holds a
  // valid empty message.
  out_.resize(kHeaderSize);
  putBe16(out_.data(), messageType(m, c));
  putBe32(out_.data() + 4, kMagicCookie);
  std::memcpy(out_.data() + 8, id.data(), id.size());
}

void MessageBuilder::setLength(std::size_t bodyLength) {
  // Truncates to 16 bits; a body longer than 65535 bytes would not be representable.
  putBe16(out_.data() + 2, static_cast<std::uint16_t>(bodyLength));
}

MessageBuilder& MessageBuilder::add(std::uint16_t type, ByteView value) {
  const std::size_t at = out_.size();
  // The padding bytes are zeroed; MESSAGE-INTEGRITY and FINGERPRINT cover them, so their value
  // matters.
  out_.resize(at + 4 + padded(value.size()), 0);
  putBe16(out_.data() + at, type);
  putBe16(out_.data() + at + 2, static_cast<std::uint16_t>(value.size()));
  if (!value.empty()) {
    std::memcpy(out_.data() + at + 4, value.data(), value.size());
  }
  // Updated after every attribute, so bytes() is a decodable message at each step.
  setLength(out_.size() - kHeaderSize);
  return *this;
}

MessageBuilder& MessageBuilder::add(Attr type, ByteView value) {
  return add(static_cast<std::uint16_t>(type), value);
}

MessageBuilder& MessageBuilder::addText(Attr type, std::string_view value) {
  return add(type, ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

MessageBuilder& MessageBuilder::addU32(Attr type, std::uint32_t value) {
  std::uint8_t v[4];
  putBe32(v, value);
  return add(type, v);
}

namespace {

// The XOR-coded value of `ep` under `id` into `v` (20 bytes of room); returns its size.
std::size_t xorAddressValue(const asio::ip::udp::endpoint& ep, const std::uint8_t* id,
                            std::uint8_t* v) {
  // Normalised so that an IPv4-mapped address goes out in the IPv4 family with an 8-byte value.
  const asio::ip::address a = normalize(ep.address());
  std::memset(v, 0, 4);
  // The port is XORed with the cookie's top 16 bits. For example, 32853 (0x8055) ^ 0x2112 gives
  // 0xA147, the bytes in the RFC 5769 IPv4 vector.
  const auto port = static_cast<std::uint16_t>(ep.port() ^ (kMagicCookie >> 16));
  putBe16(v + 2, port);
  std::uint8_t xorKey[16];
  putBe32(xorKey, kMagicCookie);
  std::memcpy(xorKey + 4, id, 12);
  // IPv4 uses only the cookie bytes of the key; IPv6 uses the cookie followed by the 12 ID bytes.
  if (a.is_v4()) {
    v[1] = 0x01;
    const auto b = a.to_v4().to_bytes();
    for (int i = 0; i < 4; ++i) {
      v[4 + i] = b[i] ^ xorKey[i];
    }
    return 8;
  }
  v[1] = 0x02;
  const auto b = a.to_v6().to_bytes();
  for (int i = 0; i < 16; ++i) {
    v[4 + i] = b[i] ^ xorKey[i];
  }
  return 20;
}

}  // namespace

MessageBuilder& MessageBuilder::addXorAddress(Attr type, const asio::ip::udp::endpoint& ep) {
  std::uint8_t v[20];
  // The key takes the transaction ID from bytes 8..19 of the header this builder already wrote.
  const std::size_t n = xorAddressValue(ep, out_.data() + 8, v);
  return add(type, ByteView(v, n));
}

std::size_t dataIndicationPrefixSize(const asio::ip::udp::endpoint& peer) {
  // 20 + 4 + 8 + 4 = 36 for IPv4 (mapped included), and 20 + 4 + 20 + 4 = 48 for IPv6.
  return kHeaderSize + 4 + (normalize(peer.address()).is_v4() ? 8 : 20) + 4;
}

// Only the prefix is written; the payload bytes after it are never read or touched.
void writeDataIndicationPrefix(std::uint8_t* out, const TransactionId& id,
                               const asio::ip::udp::endpoint& peer, std::size_t dataSize) {
  std::uint8_t* p = out + kHeaderSize;
  const std::size_t addressSize = xorAddressValue(peer, id.data(), p + 4);
  putBe16(p, static_cast<std::uint16_t>(Attr::XorPeerAddress));
  putBe16(p + 2, static_cast<std::uint16_t>(addressSize));
  p += 4 + addressSize;
  putBe16(p, static_cast<std::uint16_t>(Attr::Data));
  putBe16(p + 2, static_cast<std::uint16_t>(dataSize));
  putBe16(out, messageType(Method::Data, Class::Indication));
  // The length counts the DATA value padded. For example, an IPv4 peer with 5 data bytes gives 4 +
  // 8 + 4 + 8 = 24.
  putBe16(out + 2, static_cast<std::uint16_t>(4 + addressSize + 4 + padded(dataSize)));
  putBe32(out + 4, kMagicCookie);
  std::memcpy(out + 8, id.data(), id.size());
}

MessageBuilder& MessageBuilder::addErrorCode(int code, std::string_view reason) {
  Bytes v(4 + reason.size(), 0);
  // Byte 2 holds the hundreds digit masked to 3 bits and byte 3 the remainder. For example, 438
  // becomes 4 and 38.
  v[2] = static_cast<std::uint8_t>((code / 100) & 0x07);
  v[3] = static_cast<std::uint8_t>(code % 100);
  if (!reason.empty()) {
    std::memcpy(v.data() + 4, reason.data(), reason.size());
  }
  return add(Attr::ErrorCode, v);
}

MessageBuilder& MessageBuilder::addUnknownAttributes(std::span<const std::uint16_t> types) {
  // Two bytes per type; for an odd count, add() pads the value from 2 bytes to 4.
  Bytes v(types.size() * 2);
  for (std::size_t i = 0; i < types.size(); ++i) {
    putBe16(v.data() + 2 * i, types[i]);
  }
  return add(Attr::UnknownAttributes, v);
}

MessageBuilder& MessageBuilder::addRequestedTransport(std::uint8_t protocol) {
  // The three bytes after the protocol stay zero.
  const std::uint8_t v[4] = {protocol, 0, 0, 0};
  return add(Attr::RequestedTransport, v);
}

MessageBuilder& MessageBuilder::addChannelNumber(std::uint16_t number) {
  // The number fills the first two bytes; the last two stay zero.
  std::uint8_t v[4] = {};
  putBe16(v, number);
  return add(Attr::ChannelNumber, v);
}

std::expected<void, std::string> MessageBuilder::addIntegrity(ByteView key) {
  const std::size_t body = out_.size() - kHeaderSize;
  // RFC 5389 §15.4: the length covers MESSAGE-INTEGRITY itself but nothing after it.
  setLength(body + 4 + kIntegritySize);
  const ByteView parts[] = {ByteView(out_)};
  const auto mac = crypto::hmacSha1(key, parts);
  if (!mac) {
    // Restored so that the buffer is again the message it was before the call.
    setLength(body);
    return std::unexpected(std::move(mac.error()));
  }
  // add() sets the length to the value already set above, so the MAC stays valid.
  add(Attr::MessageIntegrity, *mac);
  return {};
}

MessageBuilder& MessageBuilder::addFingerprint() {
  // The length includes FINGERPRINT's 8 bytes before the CRC is taken over the buffer, so it
  // matches what verifyFingerprint() rebuilds.
  setLength(out_.size() - kHeaderSize + 8);
  std::uint8_t v[4];
  putBe32(v, crc32({ByteView(out_)}) ^ kFingerprintXor);
  return add(Attr::Fingerprint, v);
}

std::expected<void, std::string> verifyIntegrity(const Message& m, ByteView key) {
  const AttributeView* a = m.find(Attr::MessageIntegrity);
  if (a == nullptr || a->value.size() != kIntegritySize) {
    return std::unexpected(std::string(kIntegrityFailed));
  }
  // Example: LIFETIME fills bytes 20..27 and MESSAGE-INTEGRITY starts at offset 28. The length is
  // 28 - 20 + 24 = 32, and the MAC covers the header plus those 8 bytes, so every byte up to 52
  // matters.
  const auto header = headerWithLength(m.raw, a->offset - kHeaderSize + 4 + kIntegritySize);
  const ByteView parts[] = {header, m.raw.subspan(kHeaderSize, a->offset - kHeaderSize)};
  const auto mac = crypto::hmacSha1(key, parts);
  if (!mac) {
    return std::unexpected(std::move(mac.error()));
  }
  // A constant-time comparison, so the time taken does not depend on how many leading bytes match.
  if (!crypto::equalInConstantTime(*mac, a->value)) {
    return std::unexpected(std::string(kIntegrityFailed));
  }
  return {};
}

bool verifyFingerprint(const Message& m) {
  const AttributeView* a = m.find(Attr::Fingerprint);
  if (a == nullptr || a->value.size() != 4) {
    return false;
  }
  // As for integrity, the length ends just after this 8-byte attribute, and the CRC covers
  // everything before it, MESSAGE-INTEGRITY included.
  const auto header = headerWithLength(m.raw, a->offset - kHeaderSize + 8);
  const std::uint32_t crc =
      crc32({header, m.raw.subspan(kHeaderSize, a->offset - kHeaderSize)}) ^ kFingerprintXor;
  return crc == be32(a->value.data());
}

std::expected<Bytes, std::string> longTermKey(std::string_view username, std::string_view realm,
                                              std::string_view password) {
  const std::string text = fmt::format("{}:{}:{}", username, realm, password);
  const auto digest =
      crypto::md5(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!digest) {
    return std::unexpected(std::move(digest.error()));
  }
  // Copies the MD5 digest into an owned buffer used as the HMAC key.
  return Bytes(digest->begin(), digest->end());
}

std::expected<asio::ip::udp::endpoint, std::string> decodeXorAddress(ByteView value,
                                                                     const TransactionId& id) {
  if (value.size() < 5) {
    return std::unexpected("unexpected EOF");
  }
  // Read as 16 bits, so a nonzero first byte also fails: 01 01 reads as 257.
  const std::uint16_t family = be16(value.data());
  if (family != 0x01 && family != 0x02) {
    return std::unexpected(
        badFormat("xor-mapped address", "family", fmt::format("bad value {}", family)));
  }
  const std::size_t have = value.size() - 4;
  const std::size_t size = family == 0x01 ? 4 : 16;
  // A short value is accepted, and its missing address bytes read as zero before the XOR. For
  // example, one byte 0xe1 XORed with 0x21 gives 192, and the other bytes become the cookie's
  // bytes.
  if (have > size) {
    return std::unexpected("attribute size overflow");
  }
  std::uint8_t xorKey[16];
  putBe32(xorKey, kMagicCookie);
  std::memcpy(xorKey + 4, id.data(), id.size());
  const auto port = static_cast<std::uint16_t>(be16(value.data() + 2) ^ (kMagicCookie >> 16));
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t wire = i < have ? value[4 + i] : 0;
    b[i] = wire ^ xorKey[i];
  }
  if (family == 0x01) {
    return asio::ip::udp::endpoint(asio::ip::address_v4({b[0], b[1], b[2], b[3]}), port);
  }
  return asio::ip::udp::endpoint(asio::ip::address_v6(b), port);
}

std::optional<ErrorCode> decodeErrorCode(ByteView value) {
  if (value.size() < 4) {
    return std::nullopt;
  }
  // The class is masked to 3 bits, and the number byte is added without any range check.
  return ErrorCode{(value[2] & 0x07) * 100 + value[3],
                   std::string_view(reinterpret_cast<const char*>(value.data()) + 4,
                                    value.size() - 4)};
}

std::optional<std::uint32_t> decodeU32(ByteView value) {
  if (value.size() != 4) {
    return std::nullopt;
  }
  return be32(value.data());
}

std::optional<ChannelData> classifyChannelData(ByteView datagram) {
  if (datagram.size() < 4) {
    return std::nullopt;
  }
  const std::uint16_t channel = be16(datagram.data());
  const std::size_t length = be16(datagram.data() + 2);
  // The datagram size is at least 4 here, so the subtraction cannot wrap. Padding after the data
  // is not required to be present: "40 00 00 02 aa" fails only because its length runs past the
  // end.
  if (length > datagram.size() - 4 || channel < 0x4000 || channel > 0x7FFF) {
    return std::nullopt;
  }
  return ChannelData{channel, datagram.subspan(4, length)};
}

std::size_t encodeChannelData(std::uint16_t channel, ByteView data, Bytes& out) {
  out.clear();
  // Zero-fills the padding, and the length field keeps the unpadded size. For example, 5 data
  // bytes give a 12-byte message.
  out.resize(4 + padded(data.size()), 0);
  putBe16(out.data(), channel);
  putBe16(out.data() + 2, static_cast<std::uint16_t>(data.size()));
  if (!data.empty()) {
    std::memcpy(out.data() + 4, data.data(), data.size());
  }
  return out.size();
}

}  // namespace turn
