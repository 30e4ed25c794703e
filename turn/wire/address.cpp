#include "turn/wire/address.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/textutil/textutil.hpp"

namespace turn {
namespace {

// Dotted decimal, four parts of one to three digits, no leading zeros, each at most 255.
std::optional<asio::ip::address_v4> parseDottedQuad(std::string_view text) {
  asio::ip::address_v4::bytes_type b{};
  std::size_t part = 0;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view p = text.substr(0, dot);
    if (part >= 4 || p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) {
      return std::nullopt;
    }
    unsigned v = 0;
    for (char c : p) {
      if (!textutil::isDigit(c)) {
        return std::nullopt;
      }
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) {
      return std::nullopt;
    }
    b[part++] = static_cast<unsigned char>(v);
    if (dot == std::string_view::npos) {
      break;
    }
    text.remove_prefix(dot + 1);
  }
  if (part != 4) {
    return std::nullopt;
  }
  return asio::ip::address_v4(b);
}

}  // namespace

std::optional<asio::ip::address> parseIpText(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parseDottedQuad(text);
    if (!v4) {
      return std::nullopt;
    }
    return asio::ip::address(*v4);
  }
  for (char c : text) {
    if (textutil::hexValue(c) < 0 && c != ':' && c != '.') {
      return std::nullopt;  // zones, brackets, blanks
    }
  }
  if (text.find('.') != std::string_view::npos &&
      !parseDottedQuad(text.substr(text.rfind(':') + 1))) {
    return std::nullopt;
  }
  std::error_code ec;
  auto v6 = asio::ip::make_address_v6(std::string(text), ec);
  if (ec) {
    return std::nullopt;
  }
  return asio::ip::address(v6);
}

asio::ip::address normalize(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

asio::ip::udp::endpoint normalize(const asio::ip::udp::endpoint& ep) {
  return {normalize(ep.address()), ep.port()};
}

std::string formatIp(const asio::ip::address& a) { return normalize(a).to_string(); }

std::string formatAddress(const asio::ip::udp::endpoint& ep) {
  const asio::ip::address a = normalize(ep.address());
  if (a.is_v6()) {
    return fmt::format("[{}]:{}", a.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

IpKey ipKey(const asio::ip::address& a) {
  if (a.is_v4()) {
    return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
  }
  return a.to_v6().to_bytes();
}

IpKey sourceKey(const asio::ip::address& a) {
  IpKey k = ipKey(a);
  if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
    std::fill(k.begin() + 8, k.end(), std::uint8_t{0});
  }
  return k;
}

EndpointKey endpointKey(const asio::ip::udp::endpoint& ep) {
  return {ipKey(ep.address()), ep.port()};
}

std::size_t IpKeyHash::operator()(const IpKey& k) const noexcept {
  // FNV-1a over the 16 bytes.
  std::uint64_t h = 1469598103934665603ULL;
  for (std::uint8_t b : k) {
    h = (h ^ b) * 1099511628211ULL;
  }
  return static_cast<std::size_t>(h);
}

std::size_t EndpointKeyHash::operator()(const EndpointKey& k) const noexcept {
  return IpKeyHash{}(k.ip) ^ (static_cast<std::size_t>(k.port) * 0x9E3779B97F4A7C15ULL);
}

}  // namespace turn
