/*
 * Table-driven tests of parseRelayIp. One test compares the printed 16-byte result of each
 * accepted text with an expected canonical spelling. The other requires an empty optional for
 * every text that is more or less than a bare address.
 */
#include "turn/policy/relay_policy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// IPv4 comes back in IPv4-mapped form, IPv6 as written; both as 16 bytes.
TEST(ParseRelayIp, AcceptsAddresses) {
  // Each case pairs an input with the text asio's to_string gives for the parsed address_v6, so
  // uppercase or zero-padded IPv6 input is expected back lowercase and compressed, e.g.
  // "2001:0DB8:0000:0000:0000:0000:0000:0007" as "2001:db8::7".
  struct Case {
    std::string in;
    std::string want;  // the 16-byte form, printed
  } cases[] = {
      {"203.0.113.7", "::ffff:203.0.113.7"},
      {"0.0.0.0", "::ffff:0.0.0.0"},
      {"255.255.255.255", "::ffff:255.255.255.255"},
      {"10.0.0.1", "::ffff:10.0.0.1"},
      {"::ffff:203.0.113.7", "::ffff:203.0.113.7"},
      {"::FFFF:CB00:7107", "::ffff:203.0.113.7"},
      {"2001:db8::7", "2001:db8::7"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0007", "2001:db8::7"},
      {"::", "::"},
      {"::1", "::1"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
  };
  for (const auto& c : cases) {
    auto got = turn::parseRelayIp(c.in);
    // ASSERT rather than EXPECT: a refused input ends the test here, so the dereference on the
    // next line never touches an empty optional.
    ASSERT_TRUE(got.has_value()) << c.in;
    // Only the IPv4-mapped prefix prints with a dotted IPv4 tail. The 64:ff9b:: case shows IPv4
    // embedded under any other prefix printed back as hex groups.
    EXPECT_EQ(got->to_string(), c.want) << c.in;
  }
  // The plain and the mapped spelling of one IPv4 address are the same 16 bytes.
  EXPECT_EQ(turn::parseRelayIp("203.0.113.7"), turn::parseRelayIp("::ffff:203.0.113.7"));
}

// Host names, ports, zones, brackets, blanks and loose IPv4 forms are refused.
TEST(ParseRelayIp, RefusesAnythingElse) {
  // The last two inputs are built with an explicit length so they carry a trailing NUL byte. They
  // check that the parser judges the whole string_view rather than stopping at the NUL.
  for (const std::string& in : std::vector<std::string>{"",
                                                        " ",
                                                        "relay.example.com",
                                                        "localhost",
                                                        "203.0.113.7 ",
                                                        " 203.0.113.7",
                                                        "\t::1",
                                                        "203.0.113.7:3478",
                                                        "[2001:db8::7]",
                                                        "[2001:db8::7]:3478",
                                                        "fe80::1%eth0",
                                                        "fe80::1%1",
                                                        "203.0.113.07",
                                                        "203.0.113.007",
                                                        "01.2.3.4",
                                                        "0203.0.113.7",
                                                        "203.0.113",
                                                        "203.0.113.7.1",
                                                        "203.0.113.256",
                                                        "203.0.113.-1",
                                                        "203..113.7",
                                                        "203.0.113.7.",
                                                        ".203.0.113.7",
                                                        "0x7f.0.0.1",
                                                        "2130706433",
                                                        "1.2.3.4a",
                                                        "::ffff:01.2.3.4",
                                                        "::ffff:1.2.3.256",
                                                        "2001:db8:::7",
                                                        "2001:db8::7::1",
                                                        "1:2:3:4:5:6:7:8:9",
                                                        "12345::1",
                                                        "g::1",
                                                        std::string("1.2.3.4\0", 8),
                                                        std::string("::1\0", 4)}) {
    // Streaming the input names the failing case, which matters for the blank and NUL-carrying
    // inputs that print as almost nothing.
    EXPECT_FALSE(turn::parseRelayIp(in).has_value()) << in;
  }
}

}  // namespace
