/*
 * Turns the -metrics-listen text into a host and port and back again, so that an address read by
 * parseListenAddress prints the same way through formatListenAddress.
 */
#include "cmd/relay-agent/metrics/metrics_server.hpp"

#include <charconv>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "turn/wire/address.hpp"

namespace agent {

std::expected<ListenAddress, std::string> parseListenAddress(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return std::unexpected(fmt::format("want ADDR:PORT, got \"{}\": {}", text, why));
  };
  // Splitting at the last colon leaves the colons of an IPv6 address in the host part.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return bad("no port");
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
  }
  const auto address = turn::parseIpText(host);
  if (!address) {
    return bad("not an IP address");
  }
  // "[::1]:9100" passes, while "::1:9100" splits into host "::1" and port "9100", parses as IPv6
  // without brackets, and is refused.
  if (address->is_v6() != bracketed) {
    return bad(bracketed ? "brackets hold an IPv6 address only"
                         : "an IPv6 address goes in brackets");
  }
  unsigned port = 0;
  const char* end = portText.data() + portText.size();
  const auto [stop, err] = std::from_chars(portText.data(), end, port);
  // The `stop != end` test refuses trailing text such as "80x", and the range test runs before the
  // narrowing cast.
  if (portText.empty() || err != std::errc() || stop != end || port > 65535) {
    return bad("the port is not a number from 0 to 65535");
  }
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(port)};
}

std::string formatListenAddress(const ListenAddress& a) {
  // The host is kept without brackets, so a colon in it marks an IPv6 address.
  if (a.host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", a.host, a.port);
  }
  return fmt::format("{}:{}", a.host, a.port);
}

}  // namespace agent
