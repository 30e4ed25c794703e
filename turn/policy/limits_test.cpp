#include "turn/policy/limits.hpp"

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

// A source gets its burst at once, then one answer per interval of the rate, and never more
// than the burst however long it was quiet; each IPv4 address and each IPv6 /64 has its own.
TEST(ReplyBudget, BurstThenRate) {
  ReplyBudget budget(20, 40, 0x1234);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const auto a = asio::ip::make_address("198.51.100.1");
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(budget.take(a, t0)) << i;
  }
  EXPECT_FALSE(budget.take(a, t0));
  EXPECT_FALSE(budget.take(a, t0 + 49ms));
  EXPECT_TRUE(budget.take(a, t0 + 50ms));  // 20 a second: one each 50 ms
  EXPECT_FALSE(budget.take(a, t0 + 50ms));
  EXPECT_TRUE(budget.take(asio::ip::make_address("198.51.100.2"), t0));
  int later = 0;
  while (later < 100 && budget.take(a, t0 + 1h)) {
    ++later;
  }
  EXPECT_EQ(later, 40);
  EXPECT_EQ(budget.tracked(), 2u);
}

// Loopback is exempt, no limit means no table, and a burst below 1 counts as 1.
TEST(ReplyBudget, ExemptionsAndSettings) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  ReplyBudget tight(1, 0, 7);
  const auto a = asio::ip::make_address("2001:db8::1");
  EXPECT_TRUE(tight.take(a, t0));
  EXPECT_FALSE(tight.take(a, t0));
  EXPECT_FALSE(tight.take(asio::ip::make_address("2001:db8::2"), t0 + 999ms));  // same /64
  EXPECT_TRUE(tight.take(a, t0 + 1s));
  for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.255.255.254", "::1"}) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(tight.take(asio::ip::make_address(ip), t0)) << ip;
    }
  }
  EXPECT_EQ(tight.tracked(), 1u);
  ReplyBudget none(0, 40, 7);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(none.take(a, t0));
  }
  EXPECT_EQ(none.tracked(), 0u);
}

// Without the loopback exemption (connections, whose source is no spoof), loopback sources are
// held to their budget, each address on its own.
TEST(ReplyBudget, LoopbackCountsWithoutTheExemption) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  ReplyBudget strict(1, 2, 7, /*exemptLoopback=*/false);
  for (const char* ip : {"127.0.0.2", "::1"}) {
    const auto a = asio::ip::make_address(ip);
    EXPECT_TRUE(strict.take(a, t0)) << ip;
    EXPECT_TRUE(strict.take(a, t0)) << ip;
    EXPECT_FALSE(strict.take(a, t0 + 10ms)) << ip;
    EXPECT_TRUE(strict.take(a, t0 + 1s)) << ip;
  }
  EXPECT_EQ(strict.tracked(), 2u);
}

// One gate over everything: the burst at once, then the rate, and a rate of 0 is no limit.
TEST(RateGate, BurstThenRate) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  RateGate gate(10, 5);
  int taken = 0;
  for (int i = 0; i < 20; ++i) {
    taken += gate.take(t0) ? 1 : 0;
  }
  EXPECT_EQ(taken, 5);
  EXPECT_FALSE(gate.take(t0 + 50ms));
  EXPECT_TRUE(gate.take(t0 + 100ms));
  EXPECT_FALSE(gate.take(t0 + 150ms));
  // Over a long quiet the gate fills to its burst, no further.
  taken = 0;
  for (int i = 0; i < 20; ++i) {
    taken += gate.take(t0 + 1h) ? 1 : 0;
  }
  EXPECT_EQ(taken, 5);
  RateGate open(0, 0);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(open.take(t0));
  }
}

// What the server holds is counted once over every table: allocations in all and per
// username, descriptors with the connections, and relayed ports that two addresses may share.
TEST(Holdings, CountsOnceAcrossTables) {
  Holdings h;
  h.addAllocation("alice", 50000);
  h.addAllocation("alice", 50002);
  h.addAllocation("bob", 50000);  // the same number on another address
  h.addConnection();
  EXPECT_EQ(h.allocations(), 3u);
  EXPECT_EQ(h.allocationsOf("alice"), 2u);
  EXPECT_EQ(h.allocationsOf("carol"), 0u);
  EXPECT_EQ(h.connections(), 1u);
  EXPECT_EQ(h.descriptors(), 4u);
  EXPECT_TRUE(h.isRelayedPort(50000));
  EXPECT_FALSE(h.isRelayedPort(50001));
  h.removeAllocation("alice", 50000);
  EXPECT_TRUE(h.isRelayedPort(50000));  // bob's socket still holds it
  EXPECT_EQ(h.allocationsOf("alice"), 1u);
  h.removeAllocation("bob", 50000);
  h.removeConnection();
  EXPECT_FALSE(h.isRelayedPort(50000));
  EXPECT_EQ(h.descriptors(), 1u);
}

// A flood from many spoofed addresses cannot grow the table, and cannot wash out the debt of a
// source that spent its budget: a new source displaces the neighbour that owes the least.
TEST(ReplyBudget, FloodStaysBoundedAndKeepsDebts) {
  ReplyBudget budget(20, 40, 0x5eed);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const auto victim = asio::ip::make_address("203.0.113.9");
  while (budget.take(victim, t0)) {
  }
  for (std::uint32_t i = 0; i < 20 * ReplyBudget::kSlots; ++i) {
    EXPECT_TRUE(budget.take(asio::ip::address_v4(0x0A000000u + i), t0 + 1ms));
  }
  EXPECT_EQ(budget.tracked(), ReplyBudget::kSlots);
  EXPECT_FALSE(budget.take(victim, t0 + 1ms));
  EXPECT_TRUE(budget.take(victim, t0 + 50ms));
}

}  // namespace
}  // namespace turn
