#pragma once

// Which peers a client may reach through the relay: ranges refused by default (this host,
// local-only and private networks), ranges an operator refuses or allows on top, and IPv6
// forms that carry an IPv4 address judged by that address.

#include <array>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace turn {

/// An IP range in 16-byte form: IPv4 ranges are held as IPv4-mapped, with 96 added to the
/// prefix length, so one comparison serves both families.
struct IpRange {
  std::array<std::uint8_t, 16> base{};  // host bits cleared
  int prefix = 0;                       // 0 to 128 over the 16-byte form
  bool operator==(const IpRange&) const = default;

  /// True when `a` (plain IPv4 or IPv6; IPv4-mapped counts as IPv4) lies in the range.
  bool contains(const asio::ip::address& a) const;
};

/// "a.b.c.d/n" or an IPv6 address "/n"; without "/n" the single address. Host bits are
/// cleared. Error: "<text>: not an IP range".
std::expected<IpRange, std::string> parseIpRange(std::string_view text);
/// A comma-separated list of ranges; blanks around each are ignored, and so are empty entries.
/// Error: the first bad entry's.
std::expected<std::vector<IpRange>, std::string> parseIpRanges(std::string_view text);
/// "10.0.0.0/8", "fc00::/7": IPv4 ranges in IPv4 form.
std::string formatIpRange(const IpRange& r);
/// The given ranges as formatIpRange() prints them, joined by ", ".
std::string formatIpRanges(const std::vector<IpRange>& ranges);

/// The ranges refused unless allowed: unspecified, loopback, link-local, multicast, reserved
/// and limited broadcast, private-use (RFC 1918), shared (RFC 6598), IETF protocol
/// assignments, unique-local and site-local, and 168.63.129.16 (a cloud provider's host
/// endpoint, which like the metadata address serves the VM it is reached from).
const std::vector<IpRange>& defaultDeniedPeerRanges();

/// The IPv4 addresses an IPv6 address carries: IPv4-mapped, IPv4-compatible, SIIT's
/// IPv4-translated (::ffff:0:0:0/96), NAT64 (64:ff9b::/96, and the local-use 64:ff9b:1::/48 in
/// its /96 layout), 6to4 (2002::/16), and Teredo (2001::/32: its server and, de-obfuscated, its
/// client). Empty for other addresses.
std::vector<asio::ip::address_v4> embeddedIpv4(const asio::ip::address_v6& a);

/// The peer rule with an operator's ranges: loopback is always refused; then an allowed range
/// permits, a denied range refuses, a default-denied range refuses; anything else is permitted.
/// An IPv6 address that carries IPv4 addresses is refused when any of them is refused.
class PeerPolicy {
 public:
  /// The defaults alone.
  PeerPolicy() = default;
  /// `allow` wins over `deny` and the defaults; `deny` adds to the defaults.
  PeerPolicy(std::vector<IpRange> allow, std::vector<IpRange> deny);

  /// True when a client may install a permission or channel binding for `peer`.
  bool permits(const asio::ip::address& peer) const;

  /// True when the operator's ranges change nothing.
  bool isDefault() const { return allow_.empty() && deny_.empty(); }
  /// The ranges that permit, in the order given.
  const std::vector<IpRange>& allowed() const { return allow_; }
  /// The defaults followed by the operator's denied ranges.
  std::vector<IpRange> denied() const;

 private:
  bool permitsOne(const asio::ip::address& a) const;

  std::vector<IpRange> allow_;
  std::vector<IpRange> deny_;
};

}  // namespace turn
