#pragma once

#include <optional>
#include <string_view>

#include <asio/ip/address_v6.hpp>

namespace agent {

/// The reason assembly gives when `public-ip` does not parse.
inline constexpr std::string_view kRelayAddressInvalid = "relay address must be a valid IP address";

/// Parses the advertised relay address strictly: IPv4 in dotted decimal (four parts, no
/// leading zeros) or IPv6 in text form. No zone, port, brackets, blanks or host names.
/// An IPv4 address is returned in its IPv4-mapped form (::ffff:a.b.c.d), so both families are
/// held in 16 bytes. Returns nothing when the text is not such an address.
std::optional<asio::ip::address_v6> parsePublicIp(std::string_view text);

}  // namespace agent
