/*
 * Parses the relay address into one 16-byte form. Text with no colon goes through a strict
 * dotted-decimal reader and comes back IPv4-mapped; text with a colon goes to asio's IPv6 parser
 * once zones and NULs are ruled out.
 */
#include "cmd/relay-agent/public_ip.hpp"

#include <array>
#include <string>
#include <system_error>

#include <asio/ip/address_v4.hpp>

namespace agent {
namespace {

std::optional<asio::ip::address_v4> parseDottedDecimal(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes{};
  std::size_t part = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      // The fourth digit of a part ends the parse, so "1234.0.0.1" is refused and value never goes
      // past 999.
      if (pos - start > 3) {
        return std::nullopt;
      }
    }
    const std::size_t digits = pos - start;
    // "0" alone is a part; "01" would read as octal elsewhere, so it is refused.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
      return std::nullopt;
    }
    bytes[part++] = static_cast<unsigned char>(value);
    if (part == 4) {
      break;
    }
    if (pos >= text.size() || text[pos] != '.') {
      return std::nullopt;
    }
    ++pos;
  }
  if (pos != text.size()) {
    return std::nullopt;
  }
  return asio::ip::address_v4(bytes);
}

}  // namespace

std::optional<asio::ip::address_v6> parsePublicIp(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parseDottedDecimal(text);
    if (!v4) {
      return std::nullopt;
    }
    return asio::ip::make_address_v6(asio::ip::v4_mapped, *v4);
  }
  // The system parser would take a "%zone" suffix; a relay address has none.
  if (text.find('%') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::error_code ec;
  // c_str() would end the text at an embedded NUL, so "::1" followed by a NUL and more would parse
  // as ::1; the check above refuses such text first.
  const asio::ip::address_v6 v6 = asio::ip::make_address_v6(std::string(text).c_str(), ec);
  if (ec) {
    return std::nullopt;
  }
  return v6;
}

}  // namespace agent
