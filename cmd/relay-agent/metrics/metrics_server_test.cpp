#include "cmd/relay-agent/metrics/metrics_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "cmd/relay-agent/http/http_client.hpp"
#include "turn/relay/netns_test_support.hpp"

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

using asio::ip::tcp;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// One raw TCP connection to a server, on an io_context of its own, every wait bounded.
class Raw {
 public:
  // Connects to `server` from `source` (an address of this host), at `target` when given (a
  // server bound to a wildcard address), else at the server's own address.
  Raw(const MetricsServer& server, std::string_view source = "127.0.0.1",
      std::string_view target = {}) {
    std::error_code ec;
    const auto from = asio::ip::make_address(source);
    sock_.open(from.is_v4() ? tcp::v4() : tcp::v6(), ec);
    sock_.bind({from, 0}, ec);
    EXPECT_FALSE(ec) << source << ": " << ec.message();
    const auto to = asio::ip::make_address(target.empty() ? server.address().host : target);
    sock_.connect({to, server.address().port}, ec);
    EXPECT_FALSE(ec) << source << ": " << ec.message();
  }

  // Sends `bytes`; a connection the server has closed may refuse them, which later reads show.
  void send(std::string_view bytes) {
    std::error_code ec;
    asio::write(sock_, asio::buffer(bytes), ec);
  }

  // Everything the server sent until it closed the connection; nothing when it has not closed it
  // within `wait` (the connection stays open).
  std::optional<std::string> untilClosed(std::chrono::milliseconds wait = 3s) {
    bool closed = false;
    asio::async_read(sock_, asio::dynamic_buffer(got_), [&](std::error_code ec, std::size_t) {
      closed = ec != asio::error::operation_aborted;
    });
    io_.restart();
    io_.run_for(wait);
    if (!closed) {
      std::error_code ec;
      sock_.cancel(ec);
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    return got_;
  }

  void close() {
    std::error_code ec;
    sock_.close(ec);
  }

 private:
  asio::io_context io_;
  tcp::socket sock_{io_};
  std::string got_;
};

// The routes of the raw tests: a fixed body, so whole answers compare byte for byte.
std::vector<Route> fixedRoutes() {
  return {{"/metrics", [] { return HttpAnswer{200, "text/plain; version=0.0.4", "n 1\n"}; }}};
}

// Limits small enough to reach in a test: 2 places, head times of 300 ms, heads of 256 bytes.
MetricsServerLimits smallLimits() {
  MetricsServerLimits l;
  l.connections = 2;
  l.connectionsPerSource = 2;
  l.headTime = 300ms;
  l.answerTime = 300ms;
  l.headBytes = 256;
  return l;
}

const std::string kOk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: 4\r\n"
    "Connection: close\r\n\r\nn 1\n";

// Each head gets its whole answer, and the connection closes after it: routes by path (the query
// ignored), HEAD without the body, 404 and 405, and 400 for every malformed head and for one
// longer than the bound.
TEST(MetricsServer, AnswersEachHead) {
  auto server = startMetricsServer({"127.0.0.1", 0}, fixedRoutes(), smallLimits());
  ASSERT_TRUE(server) << server.error();
  const std::string bad =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 12\r\nConnection: close\r\n\r\nbad request\n";
  const std::string padding = "GET /metrics HTTP/1.1\r\nX: ";
  const struct {
    std::string head;
    std::string answer;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n", kOk},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", kOk},
      {"GET /metrics HTTP/1.1\r\nAccept: */*\r\nX-Empty:\r\n\r\n", kOk},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", kOk.substr(0, kOk.size() - 4)},
      {"GET /nothing HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 10\r\nConnection: close\r\n\r\nnot found\n"},
      {"GET /metricsx HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 10\r\nConnection: close\r\n\r\nnot found\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 19\r\nConnection: close\r\nAllow: GET, HEAD\r\n\r\nmethod not allowed\n"},
      {"GET /metrics HTTP/2.0\r\n\r\n", bad},
      {"GET /metrics\r\n\r\n", bad},
      {"GET metrics HTTP/1.1\r\n\r\n", bad},
      {"GET  /metrics HTTP/1.1\r\n\r\n", bad},
      {"GET /met rics HTTP/1.1\r\n\r\n", bad},
      {"GET /met\x01rics HTTP/1.1\r\n\r\n", bad},
      {"G(T /metrics HTTP/1.1\r\n\r\n", bad},
      {"\r\n\r\n", bad},
      {"GET /metrics HTTP/1.1\r\nno colon\r\n\r\n", bad},
      {"GET /metrics HTTP/1.1\r\nHost : relay\r\n\r\n", bad},
      {"GET /metrics HTTP/1.1\r\n: relay\r\n\r\n", bad},
      {"GET /metrics HTTP/1.1\r\nHost: relay\r\n folded\r\n\r\n", bad},
      {"GET /metrics HTTP/1.1\r\nHost: re\rlay\r\n\r\n", bad},
      // Exactly the bound, blank line included, is served; the bound without the blank line is
      // too long.
      {padding + std::string(256 - padding.size() - 4, 'a') + "\r\n\r\n", kOk},
      {padding + std::string(256 - padding.size(), 'a'),
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 23\r\nConnection: close\r\n\r\nrequest head too large\n"},
  };
  for (const auto& c : cases) {
    Raw raw(**server);
    raw.send(c.head);
    EXPECT_EQ(raw.untilClosed(), c.answer) << c.head;
  }
}

// A head that arrives in pieces, its blank line split between them, is answered once whole and
// not before.
TEST(MetricsServer, AnswersAHeadInPieces) {
  auto server = startMetricsServer({"127.0.0.1", 0}, fixedRoutes(), smallLimits());
  ASSERT_TRUE(server) << server.error();
  Raw raw(**server);
  for (std::string_view piece : {"GET /met", "rics HTTP/1.1\r\nHost: relay\r\n", "\r"}) {
    raw.send(piece);
    EXPECT_EQ(raw.untilClosed(50ms), std::nullopt) << piece;
  }
  raw.send("\n");
  EXPECT_EQ(raw.untilClosed(), kOk);
}

// A connection whose head is not whole within the head time is closed without an answer, whether
// it sends nothing, part of a head, or a byte at a time to keep it alive.
TEST(MetricsServer, HeadTimeClosesSlowConnections) {
  auto server = startMetricsServer({"127.0.0.1", 0}, fixedRoutes(), smallLimits());
  ASSERT_TRUE(server) << server.error();
  for (std::string_view sent : {"", "GET /metrics HTTP/1.1\r\n"}) {
    Raw raw(**server);
    raw.send(sent);
    const auto start = Steady::now();
    EXPECT_EQ(raw.untilClosed(), "") << sent;
    EXPECT_GE(Steady::now() - start, 150ms) << sent;  // not at once
  }
  Raw dribble(**server);
  std::optional<std::string> got;
  const auto start = Steady::now();
  for (int i = 0; i < 60 && !got; ++i) {
    dribble.send("G");
    got = dribble.untilClosed(50ms);
  }
  EXPECT_EQ(got, "");
  EXPECT_LT(Steady::now() - start, 2s);
}

// Past the cap a connection is closed at once and counted; a place that frees takes the next one.
// Past one source's share, that source's next connection is closed while another source is served.
// stop() closes the connections it holds.
TEST(MetricsServer, CapsConnections) {
  std::atomic<int> refused{0};
  MetricsServerLimits limits = smallLimits();
  limits.headTime = 10s;
  auto server = startMetricsServer({"127.0.0.1", 0}, fixedRoutes(), limits, [&] { ++refused; });
  ASSERT_TRUE(server) << server.error();
  Raw first(**server);
  Raw second(**server);
  first.send("GET /metrics HTTP/1.1\r\n");
  second.send("GET /metrics HTTP/1.1\r\n");
  EXPECT_EQ(first.untilClosed(50ms), std::nullopt);
  {
    Raw third(**server);
    const auto start = Steady::now();
    EXPECT_EQ(third.untilClosed(), "");
    EXPECT_LT(Steady::now() - start, 1s);
  }
  EXPECT_EQ(refused.load(), 1);

  // The first finishes its head and gets its answer; its place goes to the next.
  first.send("\r\n");
  EXPECT_EQ(first.untilClosed(), kOk);
  Raw next(**server);
  next.send("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(next.untilClosed(), kOk);
  EXPECT_EQ(refused.load(), 1);

  // stop() closes what is still held.
  (*server)->stop();
  EXPECT_EQ(second.untilClosed(), "");
}

// One source holds at most its share of the places; others are still served.
TEST(MetricsServer, CapsEachSource) {
  std::atomic<int> refused{0};
  MetricsServerLimits limits = smallLimits();
  limits.connections = 4;
  limits.connectionsPerSource = 2;
  limits.headTime = 10s;
  auto server = startMetricsServer({"127.0.0.1", 0}, fixedRoutes(), limits, [&] { ++refused; });
  ASSERT_TRUE(server) << server.error();
  Raw a(**server, "127.0.0.2");
  Raw b(**server, "127.0.0.2");
  a.send("GET /metrics HTTP/1.1\r\n");
  Raw c(**server, "127.0.0.2");
  EXPECT_EQ(c.untilClosed(), "");
  EXPECT_EQ(refused.load(), 1);
  Raw other(**server, "127.0.0.1");
  other.send("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(other.untilClosed(), kOk);
  // A place of the source that frees is the source's again.
  a.send("\r\n");
  EXPECT_EQ(a.untilClosed(), kOk);
  Raw d(**server, "127.0.0.2");
  d.send("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(d.untilClosed(), kOk);
  EXPECT_EQ(refused.load(), 1);
}

// One source's share counts an IPv6 client by its /64, whatever its address in it (one host
// commonly holds a whole /64), and an IPv4 client on a dual-stack port (IPv4-mapped) by its
// address alone: past the share, the source's next connection is closed at once while another
// source is served, and a place the source frees is its own again. Addresses of the test's own
// network namespace.
TEST(MetricsServer, CapsEachSourceByItsNetwork) {
  turn::testing::NamespacePair scene(
      "relay-metrics-",
      {"2001:db8:1::1/64", "2001:db8:1::2/64", "2001:db8:1::3/64", "2001:db8:2::1/64"},
      {"2001:db8:3::1/64"});
  if (!scene.why().empty()) {
    GTEST_SKIP() << scene.why();
  }
  struct Case {
    const char* name;
    const char* listen;
    const char* target;                 // where the clients connect
    std::array<const char*, 3> source;  // three addresses of one source
    const char* other;                  // an address of another source
  };
  const Case cases[] = {
      {"IPv6 by its /64",
       "2001:db8:1::1",
       "2001:db8:1::1",
       {"2001:db8:1::2", "2001:db8:1::3", "2001:db8:1::1"},
       "2001:db8:2::1"},
      {"IPv4-mapped by its address",
       "::",
       "127.0.0.1",
       {"127.0.0.2", "127.0.0.2", "127.0.0.2"},
       "127.0.0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> refused{0};
    MetricsServerLimits limits = smallLimits();
    limits.connections = 4;
    limits.connectionsPerSource = 2;
    limits.headTime = 10s;
    auto server = startMetricsServer({c.listen, 0}, fixedRoutes(), limits, [&] { ++refused; });
    ASSERT_TRUE(server) << server.error();
    Raw first(**server, c.source[0], c.target);
    Raw second(**server, c.source[1], c.target);
    first.send("GET /metrics HTTP/1.1\r\n");
    Raw third(**server, c.source[2], c.target);
    EXPECT_EQ(third.untilClosed(), "");
    EXPECT_EQ(refused.load(), 1);
    Raw other(**server, c.other, c.target);
    other.send("GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(other.untilClosed(), kOk);
    first.send("\r\n");
    EXPECT_EQ(first.untilClosed(), kOk);
    Raw again(**server, c.source[2], c.target);
    again.send("GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(again.untilClosed(), kOk);
    EXPECT_EQ(refused.load(), 1);
  }
}

}  // namespace
}  // namespace agent
