#include "turn/policy/netif.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "turn/relay/netns_test_support.hpp"

namespace turn {
namespace {

using namespace std::chrono_literals;

bool holds(const std::vector<asio::ip::address>& list, const char* text) {
  return std::find(list.begin(), list.end(), asio::ip::make_address(text)) != list.end();
}

// The watch tells of an address gained and of one lost while it runs, in its own namespace:
// the system's notification (polling once an hour, so nothing else could tell in time) and the
// portable re-read (every 50 ms).
TEST(AddressWatch, TellsOfAddressesGainedAndLost) {
  struct Case {
    const char* name;
    bool notified;
  };
  for (const Case c : {Case{"notified", true}, Case{"re-read", false}}) {
    SCOPED_TRACE(c.name);
    testing::NamespacePair ns("relay-netif-", {"198.18.0.1/15"}, {"198.18.0.2/15"});
    if (!ns.why().empty()) {
      GTEST_SKIP() << ns.why();
    }
    asio::io_context io;
    std::vector<std::vector<asio::ip::address>> seen;
    const AddressesChanged record = [&](std::vector<asio::ip::address> list) {
      seen.push_back(std::move(list));
    };
    auto watch = c.notified ? watchInterfaceAddresses(io, record, std::chrono::hours(1))
                            : pollInterfaceAddresses(io, record, 50ms);
    // Runs the loop until the latest list satisfies `done`, 5 s at most.
    const auto runUntil = [&](auto done) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < deadline) {
        io.run_for(20ms);
        if (!seen.empty() && done(seen.back())) {
          return true;
        }
      }
      return false;
    };
    // The first list comes at once, whatever changed before.
    ASSERT_TRUE(runUntil([](const auto& l) { return holds(l, "198.18.0.1"); }));
    EXPECT_FALSE(holds(seen.back(), "198.18.0.9"));

    ASSERT_EQ(std::system("ip addr add 198.18.0.9/15 dev veth0"), 0);
    ASSERT_EQ(std::system("ip addr add 2001:db8::9/64 dev veth0 nodad"), 0);
    EXPECT_TRUE(runUntil([](const auto& l) {
      return holds(l, "198.18.0.9") && holds(l, "2001:db8::9") && holds(l, "198.18.0.1");
    }));
    ASSERT_EQ(std::system("ip addr del 198.18.0.9/15 dev veth0"), 0);
    EXPECT_TRUE(runUntil([](const auto& l) {
      return !holds(l, "198.18.0.9") && holds(l, "2001:db8::9");
    }));

    // Once the watch is gone, nothing more is told.
    watch.reset();
    const std::size_t before = seen.size();
    ASSERT_EQ(std::system("ip addr add 198.18.0.11/15 dev veth0"), 0);
    io.run_for(200ms);
    EXPECT_EQ(seen.size(), before);
  }
}

}  // namespace
}  // namespace turn
