#include "internal/relayturn/turncred.hpp"

#include <cstdio>
#include <limits>

#include "internal/crypto/crypto.hpp"
#include "internal/textutil/textutil.hpp"

namespace relayturn {
namespace {

constexpr std::string_view kVersion = "v1";
constexpr std::string_view kBadKeyLength = "relayturn: bad hmac key length";
constexpr std::size_t kKeyHexLength = 64;

// Whether the character U+0000..U+00FF prints as itself: ASCII graphic characters and the
// blank, and Latin-1 from U+00A1 on except the soft hyphen.
bool printableLatin1(unsigned char c) {
  return (c >= 0x20 && c < 0x7F) || (c >= 0xA1 && c != 0xAD);
}

// "encoding/hex: invalid byte: U+0067 'g'"; the byte is shown as the character of the same
// number, and only its code when that does not print.
std::string invalidByteError(unsigned char c) {
  char code[8];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  std::string text = "encoding/hex: invalid byte: ";
  text += code;
  if (printableLatin1(c)) {
    text += " '";
    if (c < 0x80) {
      text.push_back(static_cast<char>(c));
    } else {
      text.push_back(static_cast<char>(0xC0 | (c >> 6)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    text += "'";
  }
  return text;
}

}  // namespace

std::optional<std::int64_t> ParseExpiry(std::string_view username) {
  const std::size_t first = username.find('|');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t second = username.find('|', first + 1);
  if (second == std::string_view::npos ||
      username.find('|', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  if (username.substr(0, first) != kVersion) {
    return std::nullopt;
  }
  auto expiry = textutil::parseInt(username.substr(first + 1, second - first - 1), 10);
  if (!expiry || *expiry <= 0) {
    return std::nullopt;
  }
  return *expiry;
}

bool Expired(std::string_view username, std::int64_t now) {
  const auto expiry = ParseExpiry(username);
  if (!expiry) {
    return true;
  }
  // now > expiry + grace, without forming a sum that could leave the int64 range.
  if (*expiry > std::numeric_limits<std::int64_t>::max() - kGraceSeconds) {
    return false;
  }
  return now > *expiry + kGraceSeconds;
}

std::expected<RelayKey, std::string> DecodeHMACKey(std::string_view text) {
  text = textutil::trimSpace(text);
  if (text.size() != kKeyHexLength) {
    return std::unexpected(std::string(kBadKeyLength));
  }
  RelayKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto hi = static_cast<unsigned char>(text[2 * i]);
    const auto lo = static_cast<unsigned char>(text[2 * i + 1]);
    const int h = textutil::hexValue(static_cast<char>(hi));
    if (h < 0) {
      return std::unexpected(invalidByteError(hi));
    }
    const int l = textutil::hexValue(static_cast<char>(lo));
    if (l < 0) {
      return std::unexpected(invalidByteError(lo));
    }
    key[i] = static_cast<std::uint8_t>(h << 4 | l);
  }
  return key;
}

std::string PasswordForUsername(const RelayKey& key, std::string_view username) {
  const auto mac = crypto::hmacSha256(
      key, {reinterpret_cast<const std::uint8_t*>(username.data()), username.size()});
  if (!mac) {
    return {};
  }
  return textutil::toHex(*mac);
}

}  // namespace relayturn
