#include "turn/policy/peer_policy.hpp"

#include <fmt/format.h>

#include "internal/textutil/textutil.hpp"
#include "turn/wire/address.hpp"

namespace turn {
namespace {

std::array<std::uint8_t, 16> bytesOf(const asio::ip::address& a) {
  if (a.is_v4()) {
    return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
  }
  return a.to_v6().to_bytes();
}

IpRange makeRange(std::array<std::uint8_t, 16> base, int prefix) {
  for (int bit = prefix; bit < 128; ++bit) {
    base[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return {base, prefix};
}

IpRange v4Range(std::string_view text) { return *parseIpRange(text); }

bool isLoopback(const asio::ip::address& a) {
  const asio::ip::address n = normalize(a);
  return n.is_v4() ? n.to_v4().to_bytes()[0] == 127 : n.to_v6().is_loopback();
}

bool anyContains(const std::vector<IpRange>& ranges, const asio::ip::address& a) {
  for (const IpRange& r : ranges) {
    if (r.contains(a)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IpRange::contains(const asio::ip::address& a) const {
  const auto b = bytesOf(normalize(a));
  int bit = 0;
  for (; bit + 8 <= prefix; bit += 8) {
    if (b[bit / 8] != base[bit / 8]) {
      return false;
    }
  }
  if (bit < prefix) {
    const auto mask = static_cast<std::uint8_t>(0xFF00u >> (prefix - bit));
    return (b[bit / 8] & mask) == base[bit / 8];
  }
  return true;
}

std::expected<IpRange, std::string> parseIpRange(std::string_view text) {
  const auto bad = [&] { return std::unexpected(fmt::format("{}: not an IP range", text)); };
  const std::size_t slash = text.find('/');
  const auto parsed = parseIpText(text.substr(0, slash));
  if (!parsed) {
    return bad();
  }
  const asio::ip::address& a = *parsed;
  const bool v4 = a.is_v4();
  const int width = v4 ? 32 : 128;
  int prefix = width;
  if (slash != std::string_view::npos) {
    const std::string_view p = text.substr(slash + 1);
    auto n = textutil::parseInt(p, 10);
    if (p.empty() || !textutil::isDigit(p[0]) || !n || *n < 0 || *n > width) {
      return bad();
    }
    prefix = static_cast<int>(*n);
  }
  return makeRange(bytesOf(a), v4 ? prefix + 96 : prefix);
}

std::expected<std::vector<IpRange>, std::string> parseIpRanges(std::string_view text) {
  std::vector<IpRange> out;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = textutil::trimSpace(text.substr(0, comma));
    if (!entry.empty()) {
      auto r = parseIpRange(entry);
      if (!r) {
        return std::unexpected(std::move(r.error()));
      }
      out.push_back(*r);
    }
    if (comma == std::string_view::npos) {
      return out;
    }
    text.remove_prefix(comma + 1);
  }
}

std::string formatIpRange(const IpRange& r) {
  const asio::ip::address_v6 a(r.base);
  if (a.is_v4_mapped() && r.prefix >= 96) {
    return fmt::format("{}/{}", asio::ip::make_address_v4(asio::ip::v4_mapped, a).to_string(),
                       r.prefix - 96);
  }
  return fmt::format("{}/{}", a.to_string(), r.prefix);
}

std::string formatIpRanges(const std::vector<IpRange>& ranges) {
  std::string out;
  for (const IpRange& r : ranges) {
    out += (out.empty() ? "" : ", ") + formatIpRange(r);
  }
  return out;
}

const std::vector<IpRange>& defaultDeniedPeerRanges() {
  static const std::vector<IpRange> ranges = [] {
    std::vector<IpRange> r;
    for (std::string_view t : {
             "0.0.0.0/8",         // this network, unspecified
             "10.0.0.0/8",        // private use (RFC 1918)
             "100.64.0.0/10",     // shared address space (RFC 6598)
             "127.0.0.0/8",       // loopback
             "168.63.129.16/32",  // a cloud provider's host endpoint, reachable from every VM
             "169.254.0.0/16",    // link-local
             "172.16.0.0/12",     // private use (RFC 1918)
             "192.0.0.0/24",      // IETF protocol assignments
             "192.168.0.0/16",    // private use (RFC 1918)
             "224.0.0.0/4",       // multicast
             "240.0.0.0/4",       // reserved, and the limited broadcast address
             "::/128",            // unspecified
             "::1/128",           // loopback
             "fc00::/7",          // unique local
             "fe80::/10",         // link-local
             "fec0::/10",         // site-local
             "ff00::/8",          // multicast
         }) {
      r.push_back(v4Range(t));
    }
    return r;
  }();
  return ranges;
}

std::vector<asio::ip::address_v4> embeddedIpv4(const asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  const auto v4At = [&](std::size_t i, std::uint8_t flip = 0) {
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{
        static_cast<std::uint8_t>(b[i] ^ flip), static_cast<std::uint8_t>(b[i + 1] ^ flip),
        static_cast<std::uint8_t>(b[i + 2] ^ flip), static_cast<std::uint8_t>(b[i + 3] ^ flip)});
  };
  const auto zeros = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (b[i] != 0) {
        return false;
      }
    }
    return true;
  };
  // ::ffff:0:0/96 (mapped) and ::/96 (compatible): the last four bytes.
  if (zeros(0, 10) && ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0))) {
    return {v4At(12)};
  }
  // ::ffff:0:0:0/96 (SIIT, RFC 6145 and 7915's IPv4-translated form): the last four bytes.
  if (zeros(0, 8) && b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0) {
    return {v4At(12)};
  }
  // 64:ff9b::/96 (NAT64, RFC 6052): the last four bytes.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zeros(4, 12)) {
    return {v4At(12)};
  }
  // 64:ff9b:1::/48 (local-use NAT64, RFC 8215): a translator there maps its own /96 of it, so
  // the last four bytes, whatever the operator put between.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0 && b[5] == 1) {
    return {v4At(12)};
  }
  // 2002::/16 (6to4, RFC 3056): the four bytes after the prefix.
  if (b[0] == 0x20 && b[1] == 0x02) {
    return {v4At(2)};
  }
  // 2001::/32 (Teredo, RFC 4380): the server, then the client with every bit inverted.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {
    return {v4At(4), v4At(12, 0xFF)};
  }
  return {};
}

PeerPolicy::PeerPolicy(std::vector<IpRange> allow, std::vector<IpRange> deny)
    : allow_(std::move(allow)), deny_(std::move(deny)) {}

std::vector<IpRange> PeerPolicy::denied() const {
  std::vector<IpRange> out = defaultDeniedPeerRanges();
  out.insert(out.end(), deny_.begin(), deny_.end());
  return out;
}

bool PeerPolicy::permitsOne(const asio::ip::address& a) const {
  if (isLoopback(a)) {
    return false;
  }
  if (anyContains(allow_, a)) {
    return true;
  }
  return !anyContains(deny_, a) && !anyContains(defaultDeniedPeerRanges(), a);
}

bool PeerPolicy::permits(const asio::ip::address& peer) const {
  const asio::ip::address a = normalize(peer);
  if (a.is_v4()) {
    return permitsOne(a);
  }
  const auto carried = embeddedIpv4(a.to_v6());
  for (const auto& v4 : carried) {
    if (!permitsOne(v4)) {
      return false;
    }
  }
  if (isLoopback(a)) {
    return false;
  }
  if (anyContains(allow_, a)) {
    return true;
  }
  if (anyContains(deny_, a)) {
    return false;
  }
  // An address that carries IPv4 is judged by what it carries, so ::/96 is not refused as a
  // whole by the unspecified entry.
  return !carried.empty() || !anyContains(defaultDeniedPeerRanges(), a);
}

}  // namespace turn
