#include "turn/limits.hpp"

#include <gtest/gtest.h>

namespace turn {
namespace {

using namespace std::chrono_literals;

// Every refusal is counted; each client and kind is logged once a minute at most.
TEST(RefusalCounters, CountsAllLogsOncePerClientPerMinute) {
  RefusalCounters c;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const auto a = asio::ip::make_address("198.51.100.1");
  const auto mappedA = asio::ip::make_address("::ffff:198.51.100.1");
  const auto b = asio::ip::make_address("198.51.100.2");
  EXPECT_TRUE(c.count(Refused::Permissions, a, t0));
  EXPECT_FALSE(c.count(Refused::Permissions, a, t0 + 1s));
  EXPECT_FALSE(c.count(Refused::Permissions, mappedA, t0 + 59s));  // the same client
  EXPECT_TRUE(c.count(Refused::Channels, a, t0 + 2s));             // another kind
  EXPECT_TRUE(c.count(Refused::Permissions, b, t0 + 3s));          // another client
  EXPECT_TRUE(c.count(Refused::Permissions, a, t0 + 60s));
  EXPECT_FALSE(c.count(Refused::Permissions, a, t0 + 61s));
  EXPECT_EQ(c.total(Refused::Permissions), 6u);
  EXPECT_EQ(c.total(Refused::Channels), 1u);
  EXPECT_EQ(c.total(Refused::Allocations), 0u);
}

// Many clients cannot grow the gate without bound, and a swept gate still logs.
TEST(RefusalCounters, GateStaysBounded) {
  RefusalCounters c;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  for (std::uint32_t i = 0; i < RefusalCounters::kMaxTracked + 10; ++i) {
    EXPECT_TRUE(c.count(Refused::HostPort, asio::ip::address_v4(0x0A000000u + i), t0));
  }
  EXPECT_EQ(c.total(Refused::HostPort), RefusalCounters::kMaxTracked + 10);
  EXPECT_TRUE(c.count(Refused::HostPort, asio::ip::address_v4(0x0B000000u), t0 + 61s));
}

}  // namespace
}  // namespace turn
