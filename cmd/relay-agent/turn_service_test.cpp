/*
 * Tests the assembled TURN service over loopback UDP sockets, with auth hooks that refuse every
 * user, plus how settings become options and the descriptor ceiling. Some tests run the loop on
 * its own thread and drive it from the main thread; others pump it in place with run_for. A
 * Binding request needs no credentials, so it is the probe for whether the service still answers.
 */
#include "cmd/relay-agent/turn_service.hpp"

#include <chrono>
#include <functional>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/relay-agent/metrics/metrics_server.hpp"
#include "cmd/relay-agent/platform/fd_limit.hpp"
#include "cmd/relay-agent/turn_socket.hpp"
#include "turn/io/socket_io.hpp"
#include "turn/wire/message.hpp"

namespace agent {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

// An empty optional gives no key for any user, so only requests without authentication can
// succeed.
turn::AuthHook refuseAll() {
  return [](std::string_view, std::string_view, const udp::endpoint&, turn::AuthScope) {
    return std::optional<turn::AuthKey>();
  };
}

// Port 0 lets the system pick a free port.
udp::socket clientSocket(asio::io_context& io) {
  return udp::socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

// Sends a Binding request and waits up to `waitMs` for the answer.
std::optional<turn::Message> bindingExchange(udp::socket& client, const udp::endpoint& server,
                                             turn::Bytes& buf, int waitMs = 2000) {
  // Polls a non-blocking receive every 5 ms until an answer or the deadline; a timeout, a receive
  // error or an undecodable reply all give nothing.
  turn::Bytes req;
  // The transaction id is fixed and the answer's id is not compared.
  turn::TransactionId id{1, 2, 3};
  turn::MessageBuilder(req, turn::Method::Binding, turn::Class::Request, id);
  client.send_to(asio::buffer(req), server);
  buf.resize(1600);
  udp::endpoint from;
  std::error_code ec;
  client.non_blocking(true, ec);
  std::size_t n = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  do {
    n = client.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(5ms);
    }
  } while (ec == asio::error::would_block && std::chrono::steady_clock::now() < deadline);
  if (ec) {
    return std::nullopt;
  }
  buf.resize(n);
  auto m = turn::decode(buf);
  return m ? std::optional<turn::Message>(std::move(*m)) : std::nullopt;
}

// The assembled service answers Binding on the agent's socket while the loop runs on its own
// thread, and close() from the main thread stops it.
TEST(TurnService, ServesUntilClosedFromAnotherThread) {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const udp::endpoint server = socket.local_endpoint();
  auto service = assembleTurnService(io, socket, "203.0.113.7", refuseAll());
  ASSERT_TRUE(service) << service.error();
  // Without the guard run() could return as soon as the loop had no pending work, ending the
  // thread early.
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });

  asio::io_context clientIo;
  udp::socket client = clientSocket(clientIo);
  turn::Bytes buf;
  auto answer = bindingExchange(client, server, buf);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->cls, turn::Class::Success);
  EXPECT_TRUE(turn::verifyFingerprint(*answer));

  // Posts the close to the loop thread; the second call returns at once because the closed flag is
  // already set.
  EXPECT_TRUE((*service)->close());
  EXPECT_TRUE((*service)->close());
  udp::socket late = clientSocket(clientIo);
  // A fresh client waits only 300 ms, since the closed socket never answers.
  EXPECT_FALSE(bindingExchange(late, server, buf, 300));
  // Destroys the service while the loop still runs on another thread, so the server is posted to
  // the loop to be destroyed there.
  service->reset();
  work.reset();
  io.stop();
  loop.join();
}

// A public IP that is not an IP address ends the assembly with the policy's error.
TEST(TurnService, RefusesUnparsablePublicIp) {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // One socket serves every attempt, as a failed assembly leaves it open and usable.
  for (const char* bad : {"relay.example.com", "203.0.113.7:3478", "fe80::1%eth0", " 1.2.3.4"}) {
    auto service = assembleTurnService(io, socket, bad, refuseAll());
    ASSERT_FALSE(service) << bad;
    EXPECT_EQ(service.error(), "relay address must be a valid IP address");
  }
}

// Assembly refuses a relay address that is not an IP address (a host name, blanks, a port,
// brackets) and says so.
TEST(AssembleTurnService, RefusesARelayAddressThatIsNotAnIpAddress) {
  asio::io_context io;
  auto socket = agent::openTurnSocket(io, 0);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  // The list includes an empty string, which must also be refused.
  for (std::string ip : {"relay.example.com", " 127.0.0.1", "127.0.0.1:3478", "[::1]", ""}) {
    auto service = agent::assembleTurnService(io, *socket, ip, turn::AuthHook{});
    ASSERT_FALSE(service.has_value()) << ip;
    EXPECT_NE(service.error().find("must be a valid IP address"), std::string::npos)
        << service.error();
  }
}

// The start-up line about arrival addresses appears exactly where the TURN socket cannot report
// them, with the system's reason in it; where it can, there is none.
TEST(AssembleTurnService, SaysOnceWhenArrivalAddressesAreUnavailable) {
  asio::io_context io;
  auto socket = agent::openTurnSocket(io, 0);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  // A second socket shows whether this system can report arrival addresses, so the expected line
  // follows the platform instead of being fixed.
  auto probe = agent::openTurnSocket(io, 0);
  ASSERT_TRUE(probe.has_value()) << probe.error();
  const std::error_code unavailable = turn::reportArrivalAddresses(*probe);
  auto service = agent::assembleTurnService(io, *socket, "203.0.113.7", refuseAll());
  ASSERT_TRUE(service.has_value()) << service.error();
  const auto line = (*service)->arrivalAddressesLine();
  if (!unavailable) {
    EXPECT_FALSE(line.has_value()) << *line;
  } else {
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, fmt::format("relay-agent: warning: the TURN socket cannot tell which local "
                                 "address a datagram arrived at ({}); on a host with several "
                                 "addresses, answers and relayed data leave from the address "
                                 "the system's routes pick",
                                 unavailable.message()));
  }
  (void)(*service)->close();
}

// Close ends with the TURN socket closed once the loop has run, and a second close is
// harmless.
TEST(AssembleTurnService, CloseClosesTheSocket) {
  asio::io_context io;
  auto socket = agent::openTurnSocket(io, 0);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  auto service = agent::assembleTurnService(
      io, *socket, "127.0.0.1",
      [](std::string_view, std::string_view, const udp::endpoint&,
         turn::AuthScope) -> std::optional<turn::AuthKey> {
        return std::nullopt;
      });
  ASSERT_TRUE(service.has_value()) << service.error();
  // The loop is not running on this thread, so the close is only posted and the socket stays open
  // until the loop runs.
  EXPECT_TRUE((*service)->close().has_value());
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // run_for stops the context when it runs out of work, so restart is needed before each 10 ms
  // step; the steps end after 2 s at most.
  while (socket->is_open() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(10ms);
  }
  EXPECT_FALSE(socket->is_open());
  (void)(*service)->close();
  // The second close returned early without posting, so running the loop again changes nothing.
  io.restart();
  io.run_for(10ms);
  EXPECT_FALSE(socket->is_open());
}

// The settings become the component's limits and peer ranges; a bad range or a negative
// limit names its setting.
TEST(TurnOptions, FromSettings) {
  // Default settings: 64 allocations per user, 500 channels and 500 permissions per allocation,
  // and no overall allocation limit, which turnOptions never sets.
  Settings s;
  auto d = turnOptions(s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->limits.allocationsPerUser, 64u);
  EXPECT_EQ(d->limits.channelsPerAllocation, 500u);
  EXPECT_EQ(d->limits.permissionsPerAllocation, 500u);
  EXPECT_EQ(d->limits.allocations, 0u);
  EXPECT_TRUE(d->peers.isDefault());
  EXPECT_FALSE(peerPolicyLine(d->peers));
  EXPECT_TRUE(d->ioUring);

  s.allowPeer = "10.0.0.0/8, 192.168.1.0/24";
  s.denyPeer = "203.0.113.0/24";
  s.maxAllocationsPerUser = 0;
  auto o = turnOptions(s);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->limits.allocationsPerUser, 0u);
  EXPECT_TRUE(o->peers.permits(asio::ip::make_address("10.1.2.3")));
  EXPECT_FALSE(o->peers.permits(asio::ip::make_address("203.0.113.7")));
  const auto line = peerPolicyLine(o->peers);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with(
      "relay-agent: peers: allow 10.0.0.0/8, 192.168.1.0/24; deny 0.0.0.0/8, 10.0.0.0/8, "))
      << *line;
  EXPECT_TRUE(line->ends_with("ff00::/8, 203.0.113.0/24; loopback always refused")) << *line;

  // The reply budget: the defaults, and the settings as given (0: no limit).
  EXPECT_EQ(d->limits.repliesPerSecond, 200u);
  // The default reply budget is a rate of 200 with a burst of 400.
  EXPECT_EQ(d->limits.replyBurst, 400u);
  Settings budget;
  // A zero rate is passed through as 0, and the burst keeps its own value.
  budget.replyBudgetRate = 0;
  budget.replyBudgetBurst = 7;
  auto b = turnOptions(budget);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->limits.repliesPerSecond, 0u);
  EXPECT_EQ(b->limits.replyBurst, 7u);

  Settings off;
  // "off" turns io_uring off; other values besides "auto" are refused with the message below.
  off.ioUring = "off";
  auto u = turnOptions(off);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->ioUring);
  off.ioUring = "yes";
  EXPECT_EQ(turnOptions(off).error(), "relay-agent: -io-uring must be auto or off, not \"yes\"");
  Settings denyOnly;
  // With only a deny range set, the policy is no longer the default and the allow list prints as
  // "none".
  denyOnly.denyPeer = "198.51.100.0/24";
  EXPECT_TRUE(peerPolicyLine(turnOptions(denyOnly)->peers)->starts_with(
      "relay-agent: peers: allow none; deny 0.0.0.0/8"));

  // Each case changes one field of fresh Settings and expects the exact error line naming that
  // setting.
  const std::pair<std::function<void(Settings&)>, std::string> bad[] = {
      {[](Settings& x) { x.allowPeer = "10.0.0/8"; },
       "relay-agent: bad -allow-peer: 10.0.0/8: not an IP range"},
      {[](Settings& x) { x.denyPeer = "1.2.3.4/8,fc00::/200"; },
       "relay-agent: bad -deny-peer: fc00::/200: not an IP range"},
      {[](Settings& x) { x.maxAllocationsPerUser = -1; },
       "relay-agent: -max-allocations-per-user must not be negative"},
      {[](Settings& x) { x.maxChannelsPerAllocation = -5; },
       "relay-agent: -max-channels-per-allocation must not be negative"},
      {[](Settings& x) { x.maxPermissionsPerAllocation = -1; },
       "relay-agent: -max-permissions-per-allocation must not be negative"},
      {[](Settings& x) { x.replyBudgetRate = -1; },
       "relay-agent: -reply-budget-rate must not be negative"},
      {[](Settings& x) { x.replyBudgetBurst = -40; },
       "relay-agent: -reply-budget-burst must not be negative"},
  };
  for (const auto& [change, line] : bad) {
    Settings x;
    change(x);
    auto r = turnOptions(x);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error(), line);
  }
}

// The ceiling keeps a reserve of descriptors, and the metrics server's budget on top of it,
// and at least half of a small limit.
TEST(FdLimit, CeilingKeepsAReserve) {
  // The ceiling is the limit less the reserve, and less the metrics budget when one is given; for
  // 200 and for 300 the expected ceiling is half the limit, and 0 stays 0.
  EXPECT_EQ(allocationCeiling(1024), 1024u - kReservedDescriptors);
  EXPECT_EQ(allocationCeiling(1048576), 1048576u - kReservedDescriptors);
  EXPECT_EQ(allocationCeiling(200), 100u);
  EXPECT_EQ(allocationCeiling(0), 0u);
  EXPECT_EQ(allocationCeiling(1024, kMetricsServerDescriptors),
            1024u - kReservedDescriptors - kMetricsServerDescriptors);
  EXPECT_EQ(allocationCeiling(512, kMetricsServerDescriptors),
            512u - kReservedDescriptors - kMetricsServerDescriptors);
  EXPECT_EQ(allocationCeiling(300, kMetricsServerDescriptors), 150u);
  // Raising the open-file limit is expected to succeed where the tests run.
  auto raised = raiseOpenFileLimit();
  ASSERT_TRUE(raised) << raised.error();
}

}  // namespace
}  // namespace agent
