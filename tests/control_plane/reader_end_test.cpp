// The agent whose TURN reader ends while it runs: it says why, runs its stop sequence (the
// control plane hears it unregister) and returns status 1, so that a supervisor restarts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "cmd/relay-agent/lifecycle.hpp"
#include "tests/control_plane/fixture_server.hpp"
#include "tests/control_plane/support.hpp"
#include "turn/io/socket_io.hpp"

namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// A UDP port that is free on every address now.
unsigned short freeUdpPort() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(udp::v4(), 0));
  return s.local_endpoint().port();
}

// The reader of the TURN socket ends as on a closed socket: the agent logs the cause, drains,
// unregisters and returns 1 instead of heartbeating on for a relay that answers nothing.
TEST(ReaderEnd, StopsTheAgentWithStatusOne) {
  fixture::Server server([](const fixture::Request&) {
    fixture::Reply r;
    r.status = 200;
    return r;
  });
  cptest::LogCapture log;
  const unsigned short port = freeUdpPort();
  std::vector<std::string> args = {
      "relay-agent",        "-api-base",          server.base(), "-token",      "reader-end",
      "-turn-hmac-key",     std::string(64, 'a'), "-public-ip",  "203.0.113.7", "-udp-port",
      std::to_string(port), "-heartbeat-sec",     "60"};
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  auto status = std::async(std::launch::async, [&argv] {
    return agent::run(static_cast<int>(argv.size()), argv.data());
  });
  ASSERT_TRUE(server.waitForRequests(1, 10s));  // the first heartbeat: the agent serves

  // The next read of any socket fails as a closed one would; a datagram wakes the reader.
  turn::fault::failNextReceive(asio::error::bad_descriptor);
  asio::io_context io;
  udp::socket client(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  client.send_to(asio::buffer(std::string("wake")),
                 udp::endpoint(asio::ip::make_address("127.0.0.1"), port));

  ASSERT_EQ(status.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(status.get(), 1);
  const auto paths = [&] {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      out.push_back(r.target());
    }
    return out;
  }();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/api/v1/relay/unregister"), paths.end());
  const std::vector<std::string> lines = log.messages();
  const std::string why = "relay-agent: the TURN socket can no longer be read (" +
                          std::error_code(asio::error::bad_descriptor).message() + "); stopping";
  const auto ended = std::find(lines.begin(), lines.end(), why);
  ASSERT_NE(ended, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_NE(std::find(ended, lines.end(), "relay-agent: shutting down (draining)"), lines.end());
}

}  // namespace
