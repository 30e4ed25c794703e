#include "turn/policy/peer_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace turn {
namespace {

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

std::vector<IpRange> ranges(const char* text) {
  auto r = parseIpRanges(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r.value_or(std::vector<IpRange>{});
}

// The defaults refuse this host, local-only, private and reserved peers in either family, and
// in every IPv6 form that carries such an IPv4 address; the rest of the internet is permitted.
TEST(PeerPolicy, DefaultsRefuseLocalAndPrivatePeers) {
  const PeerPolicy policy;
  for (const char* refused : {
           "0.0.0.0", "0.1.2.3", "10.0.0.1", "10.255.255.255", "100.64.0.1", "100.127.255.254",
           "127.0.0.1", "127.255.0.1", "169.254.169.254", "172.16.0.1", "172.31.255.255",
           "192.0.0.8", "192.168.1.1", "224.0.0.1", "239.255.255.255", "240.0.0.1",
           "255.255.255.255", "::", "::1", "fc00::1", "fd12:3456::1", "fe80::1", "febf::1",
           "fec0::1", "feff::1", "ff02::1",
           // IPv4-mapped, IPv4-compatible, NAT64, 6to4 and Teredo forms of refused IPv4
           "::ffff:127.0.0.1", "::ffff:10.1.2.3", "::ffff:169.254.1.1", "::ffff:0.0.0.0",
           "::10.1.2.3", "::127.0.0.1", "64:ff9b::a00:1", "64:ff9b::7f00:1", "2002:c0a8:101::1",
           "2002:7f00:1::1", "2001:0:4136:e378:8000:63bf:f5ff:fffe",  // Teredo client 10.0.0.1
           "2001:0:a00:1:8000:63bf:3fff:fdd2",                        // Teredo server 10.0.0.1
       }) {
    EXPECT_FALSE(policy.permits(ip(refused))) << refused;
  }
  for (const char* permitted : {
           "203.0.113.7",
           "198.18.0.2",
           "198.19.255.254",
           "8.8.8.8",
           "9.255.255.255",
           "11.0.0.1",
           "100.63.255.255",
           "100.128.0.1",
           "172.15.255.255",
           "172.32.0.1",
           "192.0.1.1",
           "192.167.255.255",
           "192.169.0.1",
           "223.255.255.255",
           "2001:db8::1",
           "2a00:1450::1",
           "fbff::1",
           "::ffff:203.0.113.7",
           "::808:808",
           "64:ff9b::808:808",
           "2002:808:808::1",
           "2001:0:4136:e378:8000:63bf:3fff:fdd2",  // Teredo via 65.54.227.120 to 192.0.2.45
       }) {
    EXPECT_TRUE(policy.permits(ip(permitted))) << permitted;
  }
  EXPECT_TRUE(policy.isDefault());
}

// The forms that reached refused IPv4 peers before: SIIT's IPv4-translated addresses
// (::ffff:0:0:0/96) and local-use NAT64 (64:ff9b:1::/48) are judged by the IPv4 address they
// carry, whatever the operator put between the prefix and it; 168.63.129.16 is refused like
// the metadata address, and only it of its neighbours. The operator's allowed ranges still win.
TEST(PeerPolicy, TranslatedFormsAndHostEndpoint) {
  struct Case {
    const char* peer;
    const char* carried;  // what embeddedIpv4() finds, "" for none
    bool permitted;
  };
  const Case cases[] = {
      {"::ffff:0:a9fe:a9fe", "169.254.169.254", false},
      {"::ffff:0:7f00:1", "127.0.0.1", false},
      {"::ffff:0:a00:1", "10.0.0.1", false},
      {"::ffff:0:a83f:8110", "168.63.129.16", false},
      {"::ffff:0:808:808", "8.8.8.8", true},
      {"::ffff:0:cb00:7107", "203.0.113.7", true},
      {"64:ff9b:1::a00:1", "10.0.0.1", false},
      {"64:ff9b:1::a9fe:a9fe", "169.254.169.254", false},
      {"64:ff9b:1:abcd:1:2:7f00:1", "127.0.0.1", false},
      {"64:ff9b:1:ffff:ffff:ffff:c0a8:101", "192.168.1.1", false},
      {"64:ff9b:1::808:808", "8.8.8.8", true},
      {"64:ff9b:1:abcd::cb00:7107", "203.0.113.7", true},
      {"64:ff9b:2::a00:1", "", true},  // past the /48: an ordinary global address
      {"0:ffff:0:0:0:0:a00:1", "", true},
      {"168.63.129.16", "", false},
      {"::ffff:168.63.129.16", "168.63.129.16", false},
      {"64:ff9b::a83f:8110", "168.63.129.16", false},
      {"168.63.129.15", "", true},
      {"168.63.129.17", "", true},
  };
  const PeerPolicy defaults;
  for (const Case& c : cases) {
    const auto a = ip(c.peer);
    std::string carried;
    if (a.is_v6()) {
      for (const auto& v4 : embeddedIpv4(a.to_v6())) {
        carried += (carried.empty() ? "" : ",") + v4.to_string();
      }
    }
    EXPECT_EQ(carried, c.carried) << c.peer;
    EXPECT_EQ(defaults.permits(a), c.permitted) << c.peer;
  }
  const PeerPolicy allowed(ranges("10.0.0.0/8, 168.63.129.16"), {});
  for (const char* peer : {"::ffff:0:a00:1", "64:ff9b:1::a00:1", "168.63.129.16"}) {
    EXPECT_TRUE(allowed.permits(ip(peer))) << peer;
  }
  EXPECT_FALSE(allowed.permits(ip("64:ff9b:1::a9fe:a9fe")));
}

// Denied ranges add to the defaults, allowed ranges win over both, loopback stays refused.
TEST(PeerPolicy, OperatorRangesDenyAllowAndNeverLoopback) {
  struct Case {
    const char* allow;
    const char* deny;
    const char* peer;
    bool permitted;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "", "10.1.2.3", true},
      {"10.0.0.0/8", "", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "", "64:ff9b::a01:203", true},
      {"10.0.0.0/8", "", "11.0.0.1", true},
      {"10.0.0.0/8", "", "192.168.1.1", false},
      {"0.0.0.0/0", "", "127.0.0.1", false},
      {"127.0.0.0/8, ::1/128", "", "::1", false},
      {"127.0.0.0/8", "", "::ffff:127.0.0.1", false},
      {"", "203.0.113.0/24", "203.0.113.7", false},
      {"", "203.0.113.0/24", "203.0.114.7", true},
      {"", "2001:db8::/32", "2001:db8::1", false},
      {"", "2002::/16", "2002:808:808::1", false},
      {"203.0.113.7", "203.0.113.0/24", "203.0.113.7", true},
      {"203.0.113.7", "203.0.113.0/24", "203.0.113.8", false},
      {"fd00::/8", "", "fd00::5", true},
      {"fd00::/8", "", "fc00::5", false},
  };
  for (const Case& c : cases) {
    const PeerPolicy policy(ranges(c.allow), ranges(c.deny));
    EXPECT_EQ(policy.permits(ip(c.peer)), c.permitted)
        << "allow " << c.allow << " deny " << c.deny << " peer " << c.peer;
    EXPECT_FALSE(policy.isDefault());
  }
}

// The effective lists: the allowed ranges as given, the defaults followed by the denied ones.
TEST(PeerPolicy, EffectiveRanges) {
  const PeerPolicy policy(ranges("10.0.0.0/8"), ranges("203.0.113.0/24"));
  EXPECT_EQ(formatIpRanges(policy.allowed()), "10.0.0.0/8");
  const std::string denied = formatIpRanges(policy.denied());
  EXPECT_TRUE(denied.starts_with("0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8")) << denied;
  EXPECT_TRUE(denied.ends_with("ff00::/8, 203.0.113.0/24")) << denied;
}

// Ranges parse in either family, with or without a prefix, and clear their host bits.
TEST(IpRanges, ParseAndFormat) {
  const std::pair<const char*, const char*> good[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},       {"10.1.2.3/8", "10.0.0.0/8"},
      {"203.0.113.7", "203.0.113.7/32"},  {"0.0.0.0/0", "0.0.0.0/0"},
      {"fc00::/7", "fc00::/7"},           {"fd12:3456::1/16", "fd12::/16"},
      {"2001:db8::1", "2001:db8::1/128"}, {"172.16.0.0/12", "172.16.0.0/12"},
  };
  for (const auto& [text, formatted] : good) {
    auto r = parseIpRange(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(formatIpRange(*r), formatted) << text;
  }
  for (const char* bad :
       {"", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/", "10/8", "fc00::/129",
        "host.example/8", "fe80::1%eth0/64", "10.0.0.0/8x",
        // Short and zero-led forms, which some system parsers take.
        "10.0.0/8", "127.1/8", "010.0.0.0/8", "::ffff:10.0.0/104", "[fc00::]/7"}) {
    auto r = parseIpRange(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string(bad) + ": not an IP range");
  }
  auto list = parseIpRanges(" 10.0.0.0/8 ,, fc00::/7 ,");
  ASSERT_TRUE(list);
  EXPECT_EQ(formatIpRanges(*list), "10.0.0.0/8, fc00::/7");
  EXPECT_EQ(parseIpRanges("10.0.0.0/8,nope").error(), "nope: not an IP range");
  EXPECT_TRUE(parseIpRanges("")->empty());
}

// A range holds exactly the addresses under its prefix, whichever form they come in.
TEST(IpRanges, Contains) {
  const IpRange r = *parseIpRange("172.16.0.0/12");
  EXPECT_TRUE(r.contains(ip("172.16.0.0")));
  EXPECT_TRUE(r.contains(ip("172.31.255.255")));
  EXPECT_TRUE(r.contains(ip("::ffff:172.20.1.1")));
  EXPECT_FALSE(r.contains(ip("172.32.0.0")));
  EXPECT_FALSE(r.contains(ip("172.15.255.255")));
  const IpRange v6 = *parseIpRange("fec0::/10");
  EXPECT_TRUE(v6.contains(ip("feff:ffff::1")));
  EXPECT_FALSE(v6.contains(ip("fe80::1")));
}

// The IPv4 addresses each embedding form carries.
TEST(IpRanges, EmbeddedIpv4) {
  const auto carried = [](const char* text) {
    std::string out;
    for (const auto& a : embeddedIpv4(asio::ip::make_address_v6(text))) {
      if (!out.empty()) {
        out += ' ';
      }
      out += a.to_string();
    }
    return out;
  };
  EXPECT_EQ(carried("::ffff:1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(carried("::1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(carried("64:ff9b::102:304"), "1.2.3.4");
  EXPECT_EQ(carried("2002:102:304:5::6"), "1.2.3.4");
  EXPECT_EQ(carried("2001:0:4136:e378:8000:63bf:3fff:fdd2"), "65.54.227.120 192.0.2.45");
  EXPECT_EQ(carried("2001:db8::1"), "");
  EXPECT_EQ(carried("64:ff9b:1::102:304"), "1.2.3.4");  // local-use NAT64, RFC 8215
  EXPECT_EQ(carried("::ffff:0:102:304"), "1.2.3.4");    // SIIT's IPv4-translated form
  EXPECT_EQ(carried("64:ff9b:2::102:304"), "");
}

}  // namespace
}  // namespace turn
