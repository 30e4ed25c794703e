/*
 * Parses the command line as strict "--name value" pairs into a map and reads them on demand; a
 * problem is recorded in error_ for ok() instead of being thrown.
 */
#include "bench/cli.hpp"

#include <charconv>

namespace bench {

Args::Args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // A token without "--", or a last name with no value, stops parsing there and later arguments
    // are dropped; a repeated name keeps its last value.
    if (!a.starts_with("--") || i + 1 >= argc) {
      error_ = "bad argument: " + std::string(a);
      return;
    }
    values_[std::string(a.substr(2))] = argv[++i];
  }
}

std::string Args::text(const std::string& name, const std::string& fallback) {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

double Args::number(const std::string& name, double fallback) {
  auto it = values_.find(name);
  if (it == values_.end()) {
    return fallback;
  }
  double v = 0;
  const auto& s = it->second;
  // from_chars must consume the whole value, so "12x" and an empty value both fail.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    error_ = "--" + name + " is not a number: " + s;
    return fallback;
  }
  return v;
}

std::optional<Endpoint> parseEndpoint(std::string_view text) {
  // The last colon separates the port: "[::1]:3478" gives host ::1 once the brackets go, and
  // "::1:3478" splits the same way.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  const auto p = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // Rejects a port above 65535 before it is narrowed to 16 bits.
  if (ec != std::errc() || end != p.data() + p.size() || port > 65535) {
    return std::nullopt;
  }
  std::error_code err;
  const auto addr = asio::ip::make_address(std::string(host), err);
  if (err) {
    return std::nullopt;
  }
  return Endpoint(addr, static_cast<std::uint16_t>(port));
}

}  // namespace bench
