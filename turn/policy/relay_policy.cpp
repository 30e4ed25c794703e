/*
 * Implements the public-IP relay policy: it parses the configured address strictly and reads the
 * host's interface addresses into a shared HostAddresses. From both it decides the bind wildcard,
 * the advertised relayed address and the source of datagrams to peers. Construction never fails:
 * its failures are stored and reported by validate(), and openRelayedSocket() refuses to open when
 * the address did not parse.
 */
#include "turn/policy/relay_policy.hpp"

#include <asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include "turn/policy/netif.hpp"
#include "turn/policy/peer_policy.hpp"
#include "turn/wire/address.hpp"
#include "turn/wire/message.hpp"

namespace turn {
std::optional<asio::ip::address_v6> parseRelayIp(std::string_view text) {
  const auto ip = parseIpText(text);
  if (!ip) {
    return std::nullopt;
  }
  if (ip->is_v4()) {
    return asio::ip::make_address_v6(asio::ip::v4_mapped, ip->to_v4());
  }
  return ip->to_v6();
}

// Stored entries are normalized and stripped of their IPv6 scope, so a listed "fe80::9%1" is kept
// as fe80::9 and matches a peer written without a zone.
void HostAddresses::replace(std::vector<asio::ip::address> addresses) {
  for (auto& a : addresses) {
    a = normalize(a);
    if (a.is_v6()) {
      a = asio::ip::address_v6(a.to_v6().to_bytes());  // a zone names no other address
    }
  }
  addresses_ = std::move(addresses);
}

// The query goes through the same normalization and zone stripping as stored entries, so the plain
// == in the linear scan matches them.
bool HostAddresses::contains(const asio::ip::address& a) const {
  asio::ip::address n = normalize(a);
  if (n.is_v6()) {
    n = asio::ip::address_v6(n.to_v6().to_bytes());
  }
  for (const auto& h : addresses_) {
    if (h == n) {
      return true;
    }
  }
  return false;
}

// v6_ is true only for an address that parsed and is not IPv4-mapped. A failed parse leaves the
// IPv4 settings, which validate() then refuses.
PublicIpRelayPolicy::PublicIpRelayPolicy(std::string_view publicIp)
    : advertised_(parseRelayIp(publicIp)),
      v6_(advertised_ && !advertised_->is_v4_mapped()),
      bindAddress_(v6_ ? "::" : "0.0.0.0") {
  auto listed = listInterfaceAddresses();
  // On a listing failure the host set stays empty and peerSource_ stays unspecified.
  if (!listed) {
    listError_ = std::move(listed.error());
    return;
  }
  hosts_->replace(std::move(*listed));
  if (!advertised_) {
    return;
  }
  const asio::ip::address advertised = normalize(asio::ip::address(*advertised_));
  // Loopback is excluded even when listed, so such a public IP leaves the source to the system.
  if (hosts_->contains(advertised) && !advertised.is_loopback()) {
    peerSource_ = advertised;
  }
}

std::expected<void, std::string> PublicIpRelayPolicy::validate() const {
  // The order of checks decides the message: an interface listing failure is reported ahead of an
  // unparsable address.
  if (!listError_.empty()) {
    return std::unexpected("failed to create network: " + listError_);
  }
  if (!advertised_) {
    return std::unexpected(std::string(kInvalidRelayAddress));
  }
  if (bindAddress_.empty()) {
    return std::unexpected(std::string(kEmptyBindAddress));
  }
  return {};
}

std::expected<RelayedSocket, std::string> PublicIpRelayPolicy::openRelayedSocket(
    asio::io_context& io, std::uint16_t port) const {
  std::error_code ec;
  const auto bindIp = asio::ip::make_address(bindAddress_, ec);
  if (ec || !advertised_) {
    return std::unexpected(std::string(kInvalidRelayAddress));
  }
  asio::ip::udp::socket socket(io);
  // ec is captured by reference, so the message carries the error of whichever step failed. IPv6
  // bind addresses are bracketed before the port.
  const auto fail = [&](std::string_view op) {
    if (v6_) {
      return std::unexpected(
          fmt::format("listen udp6 [{}]:{}: {}: {}", bindAddress_, port, op, ec.message()));
    }
    return std::unexpected(
        fmt::format("listen udp4 {}:{}: {}: {}", bindAddress_, port, op, ec.message()));
  };
  socket.open(v6_ ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (ec) {
    return fail("socket");
  }
  if (v6_) {
    // IPv6 only: the relayed address clients are given is IPv6, and an IPv4 wildcard socket of
    // another allocation may hold the same port.
    socket.set_option(asio::ip::v6_only(true), ec);
    if (ec) {
      return fail("setsockopt");
    }
  }
  // Port 0 lets the system choose; the port actually bound is read back next and is the one
  // advertised.
  socket.bind({bindIp, port}, ec);
  if (ec) {
    return fail("bind");
  }
  const auto local = socket.local_endpoint(ec);
  if (ec) {
    return fail("getsockname");
  }
  // The advertised address is normalized, so an IPv4 public IP is advertised as plain IPv4 rather
  // than in its mapped form.
  return RelayedSocket{
      std::move(socket), {normalize(asio::ip::address(*advertised_)), local.port()}, peerSource_};
}

bool PublicIpRelayPolicy::isHostAddress(const asio::ip::address& a) const {
  const asio::ip::address n = normalize(a);
  // The public IP counts even when no interface holds it, as behind a 1:1 NAT.
  if (advertised_ && n == normalize(asio::ip::address(*advertised_))) {
    return true;
  }
  return hosts_->contains(n);
}

bool permitPeer(const asio::ip::udp::endpoint&, const asio::ip::address& peer) {
  // The client endpoint is ignored; one PeerPolicy, built on first use, serves every call.
  static const PeerPolicy defaults;
  return defaults.permits(peer);
}

}  // namespace turn
