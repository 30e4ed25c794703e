#include "turn/policy/relay_policy.hpp"

#include <gtest/gtest.h>

#include <asio/ip/v6_only.hpp>

#include "turn/policy/netif.hpp"
#include "turn/wire/address.hpp"
#include "turn/wire/message.hpp"

namespace turn {
namespace {

// The public IP is parsed strictly; IPv4 is held in its IPv4-mapped form.
TEST(RelayIp, StrictParsing) {
  for (const char* good : {"203.0.113.7", "0.0.0.0", "255.255.255.255", "2001:db8::7", "::1",
                           "::ffff:203.0.113.7", "2001:DB8::7"}) {
    EXPECT_TRUE(parseRelayIp(good)) << good;
  }
  for (const char* bad : {"", " 203.0.113.7", "203.0.113.7 ", "203.0.113.07", "203.0.113",
                          "203.0.113.7.1", "256.0.0.1", "203.0.113.7:3478", "[2001:db8::7]",
                          "fe80::1%eth0", "relay.example.com", "::ffff:203.0.113.07", "1..2.3",
                          "+1.2.3.4"}) {
    EXPECT_FALSE(parseRelayIp(bad)) << bad;
  }
  EXPECT_EQ(*parseRelayIp("203.0.113.7"), *parseRelayIp("::ffff:203.0.113.7"));
  EXPECT_TRUE(parseRelayIp("203.0.113.7")->is_v4_mapped());
}

// Relayed sockets bind the wildcard of the public IP's family and advertise the public IP with
// the bound port.
TEST(RelayIp, RelayedSocketAdvertisesPublicIp) {
  asio::io_context io;
  for (const char* ip : {"203.0.113.7", "::ffff:203.0.113.7", "2001:db8::7"}) {
    PublicIpRelayPolicy policy(ip);
    ASSERT_TRUE(policy.validate()) << ip;
    auto s = policy.openRelayedSocket(io, 0);
    ASSERT_TRUE(s) << s.error();
    const auto local = s->socket.local_endpoint();
    const bool v6 = std::string(ip) == "2001:db8::7";
    EXPECT_EQ(local.address(), asio::ip::make_address(v6 ? "::" : "0.0.0.0")) << ip;
    if (v6) {
      asio::ip::v6_only only;
      s->socket.get_option(only);
      EXPECT_TRUE(only.value());
    }
    EXPECT_EQ(s->relayedAddress.port(), local.port());
    const std::string want = v6 ? "2001:db8::7" : "203.0.113.7";
    EXPECT_EQ(s->relayedAddress.address(), asio::ip::make_address(want)) << ip;
  }
  PublicIpRelayPolicy bad("nope");
  EXPECT_EQ(bad.validate().error(), kInvalidRelayAddress);
  EXPECT_FALSE(bad.openRelayedSocket(io, 0));
}

// Relayed sockets send to peers from the public IP when an interface of this host holds it and
// it is not loopback; a public IP elsewhere (a NAT in front of the host) or on loopback leaves
// the source to the system.
TEST(RelayIp, PeerSourceIsThePublicIpWhenTheHostHoldsIt) {
  asio::io_context io;
  auto host = listInterfaceAddresses();
  ASSERT_TRUE(host) << host.error();
  for (const auto& a : *host) {
    const asio::ip::address plain = normalize(a);
    if (plain.is_v6() && plain.to_v6().is_link_local()) {
      continue;  // a public IP never carries a zone
    }
    PublicIpRelayPolicy policy(plain.to_string());
    ASSERT_TRUE(policy.validate()) << plain;
    auto s = policy.openRelayedSocket(io, 0);
    ASSERT_TRUE(s) << plain << ": " << s.error();
    const asio::ip::address want = plain.is_loopback() ? asio::ip::address() : plain;
    EXPECT_EQ(policy.peerSource(), want) << plain;
    EXPECT_EQ(s->source, want) << plain;
  }
  for (const char* elsewhere : {"203.0.113.7", "2001:db8::7"}) {
    PublicIpRelayPolicy policy(elsewhere);
    EXPECT_TRUE(policy.peerSource().is_unspecified()) << elsewhere;
  }
}

// The peer rule refuses local-only and special addresses and accepts ordinary ones.
TEST(PeerRule, RefusedAndPermittedPeers) {
  const asio::ip::udp::endpoint client(asio::ip::make_address("198.51.100.1"), 5000);
  for (const char* refused :
       {"127.0.0.1", "127.255.0.1", "::1", "169.254.169.254", "fe80::1", "0.0.0.0", "0.1.2.3",
        "::", "224.0.0.1", "239.255.255.255", "ff02::1", "255.255.255.255", "::ffff:127.0.0.1",
        "::ffff:169.254.1.1", "::ffff:0.0.0.0", "10.0.0.1", "240.0.0.1"}) {
    EXPECT_FALSE(permitPeer(client, asio::ip::make_address(refused))) << refused;
  }
  for (const char* permitted :
       {"203.0.113.7", "198.18.0.2", "2001:db8::1", "::ffff:203.0.113.7", "223.255.255.255"}) {
    EXPECT_TRUE(permitPeer(client, asio::ip::make_address(permitted))) << permitted;
  }
}

// The public IP and the interface addresses are this host's; other addresses are not.
TEST(RelayIp, HostAddresses) {
  PublicIpRelayPolicy policy("203.0.113.7");
  ASSERT_TRUE(policy.validate());
  EXPECT_TRUE(policy.isHostAddress(asio::ip::make_address("203.0.113.7")));
  EXPECT_TRUE(policy.isHostAddress(asio::ip::make_address("::ffff:203.0.113.7")));
  EXPECT_TRUE(policy.isHostAddress(asio::ip::make_address("127.0.0.1")));  // lo
  EXPECT_FALSE(policy.isHostAddress(asio::ip::make_address("203.0.113.8")));
}

// The host's addresses as the server's watch replaces them: a gained address is this host's in
// every form a client may write it, a lost one no longer is; the public IP always is.
TEST(RelayIp, HostAddressesFollowTheirReplacement) {
  PublicIpRelayPolicy policy("203.0.113.7");
  ASSERT_TRUE(policy.validate());
  const auto hosts = policy.hostAddresses();
  ASSERT_NE(hosts, nullptr);
  const auto a = [](const char* text) { return asio::ip::make_address(text); };
  hosts->replace({a("198.18.0.9"), a("::ffff:198.18.0.10"), a("2001:db8::9"), a("fe80::9%1")});
  struct Case {
    const char* peer;
    bool host;
  };
  for (const Case c : {Case{"198.18.0.9", true}, Case{"::ffff:198.18.0.9", true},
                       Case{"198.18.0.10", true}, Case{"2001:db8::9", true},
                       Case{"fe80::9", true}, Case{"203.0.113.7", true},
                       Case{"127.0.0.1", false}, Case{"198.18.0.11", false}}) {
    EXPECT_EQ(policy.isHostAddress(a(c.peer)), c.host) << c.peer;
  }
  hosts->replace({a("2001:db8::9")});
  EXPECT_FALSE(policy.isHostAddress(a("198.18.0.9")));
  EXPECT_TRUE(policy.isHostAddress(a("2001:db8::9")));
  EXPECT_TRUE(policy.isHostAddress(a("203.0.113.7")));
}

}  // namespace
}  // namespace turn
