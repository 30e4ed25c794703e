#include "cmd/relay-agent/metrics/metrics_server.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "cmd/relay-agent/http/http_client.hpp"

namespace agent {
namespace {

// A GET of `path` on `server`; the status and body, or the client's error.
std::expected<HttpResponse, std::string> get(const MetricsServer& server, std::string_view path) {
  HttpClient client{ClientConfig{}};
  auto request = newRequest(
      "GET", fmt::format("http://{}{}", formatListenAddress(server.address()), path), "");
  if (!request) {
    return std::unexpected(request.error());
  }
  request->bodyLimit = 1 << 16;
  request->timeout = std::chrono::seconds(5);
  return client.send(*request);
}

// The server answers its routes with their status, type and body, anything else with 404, and
// nothing once stopped.
TEST(MetricsServer, ServesRoutesUntilStopped) {
  std::atomic<int> calls{0};
  auto server = startMetricsServer(
      {"127.0.0.1", 0},
      {{"/metrics",
        [&] {
          return HttpAnswer{200, "text/plain; version=0.0.4", fmt::format("n {}\n", ++calls)};
        }},
       {"/readyz", [] {
          return HttpAnswer{503, "text/plain", "draining\n"};
        }}});
  ASSERT_TRUE(server) << server.error();
  ASSERT_NE((*server)->address().port, 0);

  auto metrics = get(**server, "/metrics");
  ASSERT_TRUE(metrics) << metrics.error();
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->body, "n 1\n");
  metrics = get(**server, "/metrics");
  ASSERT_TRUE(metrics) << metrics.error();
  EXPECT_EQ(metrics->body, "n 2\n");

  auto ready = get(**server, "/readyz");
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "draining\n");

  for (std::string_view other : {"/", "/metricsx", "/healthz"}) {
    auto missing = get(**server, other);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, 404) << other;
  }

  (*server)->stop();
  (*server)->stop();
  // A new connection is refused once the listening socket is closed.
  asio::io_context io;
  asio::ip::tcp::socket probe(io);
  std::error_code ec;
  probe.connect({asio::ip::make_address("127.0.0.1"), (*server)->address().port}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// A port another socket holds, or an address this host does not have, fails with the system's
// reason.
TEST(MetricsServer, BindFailuresSayWhy) {
  auto first = startMetricsServer({"127.0.0.1", 0}, {});
  ASSERT_TRUE(first) << first.error();
  auto second = startMetricsServer((*first)->address(), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::error_code(EADDRINUSE, std::system_category()).message());

  auto foreign = startMetricsServer({"192.0.2.1", 0}, {});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), std::error_code(EADDRNOTAVAIL, std::system_category()).message());
}

}  // namespace
}  // namespace agent
