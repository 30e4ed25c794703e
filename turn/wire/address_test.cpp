// Address normalising, printing and keys.

#include "turn/wire/address.hpp"

#include <gtest/gtest.h>

namespace turn {
namespace {

// Addresses print as ip:port with IPv6 in brackets and IPv4-mapped as IPv4.
TEST(Address, Printing) {
  EXPECT_EQ(formatAddress({asio::ip::make_address("::ffff:10.1.2.3"), 9}), "10.1.2.3:9");
  EXPECT_EQ(formatAddress({asio::ip::make_address("10.1.2.3"), 9}), "10.1.2.3:9");
  EXPECT_EQ(formatAddress({asio::ip::make_address("::1"), 3478}), "[::1]:3478");
  EXPECT_EQ(formatIp(asio::ip::make_address("::ffff:127.0.0.1")), "127.0.0.1");
  EXPECT_EQ(formatIp(asio::ip::make_address("2001:db8::1")), "2001:db8::1");
}

// Normalising turns only IPv4-mapped addresses into IPv4.
TEST(Address, Normalize) {
  EXPECT_TRUE(normalize(asio::ip::make_address("::ffff:10.1.2.3")).is_v4());
  EXPECT_TRUE(normalize(asio::ip::make_address("::1")).is_v6());
  EXPECT_TRUE(normalize(asio::ip::make_address("::10.1.2.3")).is_v6());  // IPv4-compatible
  const asio::ip::udp::endpoint mapped(asio::ip::make_address("::ffff:10.1.2.3"), 7);
  EXPECT_EQ(normalize(mapped), asio::ip::udp::endpoint(asio::ip::make_address("10.1.2.3"), 7));
}

// The plain and the mapped form of an address are one key; ports and addresses tell apart.
TEST(Address, Keys) {
  const auto plain = asio::ip::make_address("10.1.2.3");
  const auto mapped = asio::ip::make_address("::ffff:10.1.2.3");
  EXPECT_EQ(ipKey(plain), ipKey(mapped));
  EXPECT_EQ(IpKeyHash{}(ipKey(plain)), IpKeyHash{}(ipKey(mapped)));
  EXPECT_NE(ipKey(plain), ipKey(asio::ip::make_address("10.1.2.4")));
  EXPECT_EQ(endpointKey({plain, 5}), endpointKey({mapped, 5}));
  EXPECT_FALSE(endpointKey({plain, 5}) == endpointKey({plain, 6}));
  EXPECT_EQ(EndpointKeyHash{}(endpointKey({plain, 5})),
            EndpointKeyHash{}(endpointKey({mapped, 5})));
}

}  // namespace
}  // namespace turn
