#pragma once

// Where relayed sockets bind and which address clients are told, and which peers a client may
// reach through the relay.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/ip/udp.hpp>

namespace turn {

/// The host's own addresses as last read, normalized (IPv4 never IPv4-mapped). Read and
/// replaced on the loop only, once the server runs: the watch that replaces them runs there.
class HostAddresses {
 public:
  void replace(std::vector<asio::ip::address> addresses);
  bool contains(const asio::ip::address& a) const;
  const std::vector<asio::ip::address>& list() const { return addresses_; }

 private:
  std::vector<asio::ip::address> addresses_;
};

/// A relayed socket and the address advertised for it.
struct RelayedSocket {
  asio::ip::udp::socket socket;
  asio::ip::udp::endpoint relayedAddress;
  /// The source of every datagram to a peer, so that peers see the relayed address whatever
  /// the route to them picks; unspecified: the system picks it by the route.
  asio::ip::address source;
};

/// Opens relayed sockets and names their advertised addresses. Read-only once the server is
/// built; every relayed socket is UDP.
class RelayAddressPolicy {
 public:
  virtual ~RelayAddressPolicy() = default;
  /// Asked once when the server is built. Error: why the policy cannot serve.
  virtual std::expected<void, std::string> validate() const = 0;
  /// A UDP socket on `port` (0: any) of every interface of the relayed family. Error: the
  /// system's text.
  virtual std::expected<RelayedSocket, std::string> openRelayedSocket(asio::io_context& io,
                                                                      std::uint16_t port) const = 0;
  /// True when `a` is an address of this host that peers may still be named by (the public IP,
  /// an interface address): traffic to it must reach a relayed socket, nothing else here.
  virtual bool isHostAddress(const asio::ip::address& /*a*/) const { return false; }
  /// The host addresses that isHostAddress() consults, for the server to keep current as they
  /// change; null when the policy keeps none.
  virtual std::shared_ptr<HostAddresses> hostAddresses() const { return nullptr; }
};

/// Strict IP text: IPv4 dotted decimal without leading zeros, or IPv6 text; no zone, port,
/// brackets or blanks. IPv4 comes back in its IPv4-mapped form.
std::optional<asio::ip::address_v6> parseRelayIp(std::string_view text);

/// Binds relayed sockets to the wildcard address of the public IP's family ("0.0.0.0", or "::"
/// for an IPv6 public IP) and advertises the public IP with the bound port. When the public IP
/// is an address of one of this host's interfaces (and not loopback), the relayed sockets send
/// from it; when it is not (a 1:1 NAT in front of the host), the system picks the source.
class PublicIpRelayPolicy final : public RelayAddressPolicy {
 public:
  /// `publicIp` is parsed strictly; validate() reports it when it does not parse. Reads the
  /// host's interface addresses, for isHostAddress(); validate() reports a failure. The server
  /// keeps them current afterwards through hostAddresses().
  explicit PublicIpRelayPolicy(std::string_view publicIp);

  /// Lists the host's interfaces ("failed to create network: %w"), then requires a valid
  /// advertised IP and a bind address.
  std::expected<void, std::string> validate() const override;
  std::expected<RelayedSocket, std::string> openRelayedSocket(asio::io_context& io,
                                                              std::uint16_t port) const override;
  /// The public IP and every interface address of the host as last read.
  bool isHostAddress(const asio::ip::address& a) const override;
  std::shared_ptr<HostAddresses> hostAddresses() const override { return hosts_; }

  const std::optional<asio::ip::address_v6>& advertisedIp() const { return advertised_; }
  /// The source of datagrams to peers: the public IP when an interface of this host holds it
  /// and it is not loopback, else unspecified.
  const asio::ip::address& peerSource() const { return peerSource_; }

 private:
  std::optional<asio::ip::address_v6> advertised_;
  bool v6_ = false;  // an IPv6 public IP: IPv6 relayed sockets
  std::string bindAddress_ = "0.0.0.0";
  std::string listError_;  // why the interfaces could not be listed at construction
  std::shared_ptr<HostAddresses> hosts_ = std::make_shared<HostAddresses>();
  asio::ip::address peerSource_;
};

inline constexpr std::string_view kInvalidRelayAddress = "relay address must be a valid IP address";
inline constexpr std::string_view kEmptyBindAddress = "bind address must not be empty";

/// Decides whether a client may install a permission or channel binding for a peer IP.
using PeerRule = std::function<bool(const asio::ip::udp::endpoint& client,
                                    const asio::ip::address& peer)>;

/// The default PeerPolicy as a PeerRule: refuses unspecified, loopback, link-local, multicast,
/// reserved and private-use peers (an IPv6 form that carries IPv4 judged by that IPv4), so that
/// clients cannot reach this host's own services or internal networks through the relay.
/// Permits every other peer.
bool permitPeer(const asio::ip::udp::endpoint& client, const asio::ip::address& peer);

}  // namespace turn
