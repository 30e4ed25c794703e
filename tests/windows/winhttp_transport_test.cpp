// The WinHTTP transport on its own, against the recording server on 127.0.0.1: one request as
// given, one response as received, nothing followed, the body read as far as the caller asks,
// connections kept, time limits and proxies as the transport's contract says.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/relay-agent/http/http_transport.hpp"
#include "tests/windows/recording_server.hpp"

namespace {

using namespace std::chrono_literals;
using wintest::Reply;
using wintest::Request;
using wintest::Server;

// Keeps every body up to `limit` bytes and counts how often it was asked.
struct Limit {
  std::size_t limit;
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  std::function<std::size_t(int, const agent::HttpHeaders&)> fn() const {
    return [limit = limit, asked = asked](int, const agent::HttpHeaders&) {
      ++*asked;
      return limit;
    };
  }
};

agent::TransportRequest post(const std::string& url, std::uint16_t port, std::string_view body,
                             std::size_t limit) {
  agent::TransportRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
               {"User-Agent", "relay-agent/test"},
               {"Content-Length", std::to_string(body.size())},
               {"X-Vorn-Relay-Token", "tok"},
               {"b-lower", "2"}};
  r.body = body;
  r.bodyLimit = Limit{limit}.fn();
  return r;
}

std::vector<std::string> namesOf(const Request& r) {
  std::vector<std::string> names;
  for (const auto& line : r.headerLines) {
    names.push_back(line.substr(0, line.find(':')));
  }
  return names;
}

// The caller's headers go out with their values and in their order, the system adds no agent,
// cookie or referrer of its own, and a redirect is returned as the response, not followed.
TEST(WinHttpTransport, SendsTheRequestAsGivenAndFollowsNothing) {
  Server server([](const Request&) {
    Reply r;
    r.status = 302;
    r.headers = {{"Location", "/elsewhere"}, {"X-Two", "a"}};
    r.body = "moved";
    return r;
  });
  auto transport = agent::makeHttpTransport({});
  auto got = transport->roundTrip(post(server.base() + "/p?q=1", server.port(), "body!", 100));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->body, "moved");
  const agent::HttpHeaders want = {{"Location", "/elsewhere"}, {"X-Two", "a"}};
  for (const auto& header : want) {
    EXPECT_NE(std::find(got->headers.begin(), got->headers.end(), header), got->headers.end())
        << header.first;
  }
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].requestLine, "POST /p?q=1 HTTP/1.1");
  EXPECT_EQ(reqs[0].body, "body!");
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(reqs[0].header("Content-Length"), "5");
  EXPECT_EQ(reqs[0].header("X-Vorn-Relay-Token"), "tok");
  EXPECT_EQ(reqs[0].header("b-lower"), "2");
  const auto names = namesOf(reqs[0]);
  EXPECT_EQ(std::count(names.begin(), names.end(), "User-Agent"), 1);
  EXPECT_EQ(reqs[0].header("User-Agent"), "relay-agent/test");
  for (const char* absent : {"Cookie", "Referer", "Authorization", "Expect"}) {
    EXPECT_EQ(reqs[0].header(absent), std::nullopt) << absent;
  }
  // The caller's own fields keep their order among themselves.
  const auto token = std::find(names.begin(), names.end(), "X-Vorn-Relay-Token");
  const auto lower = std::find(names.begin(), names.end(), "b-lower");
  EXPECT_LT(token, lower);

  agent::TransportRequest get;
  get.method = "GET";
  get.url = server.base() + "/g";
  get.headers = {{"Host", "127.0.0.1:" + std::to_string(server.port())}};
  get.bodyLimit = Limit{10}.fn();
  ASSERT_TRUE(transport->roundTrip(get).has_value());
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].requestLine, "GET /g HTTP/1.1");
  EXPECT_EQ(server.requests()[1].body, "");
}

// gzip, when offered, is decoded; the body limit is asked once per response and counts decoded
// bytes; a zero limit reads nothing.
TEST(WinHttpTransport, DecodesGzipAndReadsTheBodyAsFarAsAsked) {
  Server server([](const Request& r) {
    Reply reply;
    reply.body = std::string(3000, 'z');
    // As a server does: gzip only for a client that offers it.
    reply.gzip = r.requestLine.starts_with("POST /gz ") &&
                 r.header("Accept-Encoding").value_or("").find("gzip") != std::string::npos;
    return reply;
  });
  auto transport = agent::makeHttpTransport({});
  Limit limit{1000};
  auto request = post(server.base() + "/gz", server.port(), "", 1000);
  request.bodyLimit = limit.fn();
  auto got = transport->roundTrip(request);
  ASSERT_TRUE(got.has_value()) << got.error();
  // Offered only where the system decodes it (not under Wine 8, which then offers nothing).
  const auto offered = server.requests().at(0).header("Accept-Encoding");
  EXPECT_TRUE(!offered || *offered == "gzip") << *offered;
  RecordProperty("gzip_offered", offered ? "yes" : "no");
  EXPECT_EQ(got->body, std::string(1000, 'z'));
  EXPECT_EQ(*limit.asked, 1);

  Limit all{5000};
  request.bodyLimit = all.fn();
  got = transport->roundTrip(request);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->body, std::string(3000, 'z'));

  Limit none{0};
  request.url = server.base() + "/plain";
  request.bodyLimit = none.fn();
  got = transport->roundTrip(request);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "");
  EXPECT_EQ(*none.asked, 1);
}

// Answers read to their end leave the connection for the next request.
TEST(WinHttpTransport, KeepsTheConnectionAlive) {
  Server server([](const Request&) { return Reply{200, {}, "ok"}; });
  auto transport = agent::makeHttpTransport({});
  for (int i = 0; i < 3; ++i) {
    auto got = transport->roundTrip(post(server.base() + "/k", server.port(), "x", 10));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->body, "ok");
  }
  EXPECT_EQ(server.connections(), 1);
}

// A server that takes the request and never answers holds the call for its time limit only.
TEST(WinHttpTransport, TimeLimitEndsAHangingExchange) {
  Server server([](const Request&) {
    Reply r;
    r.hang = true;
    return r;
  });
  auto request = post(server.base() + "/hang", server.port(), "x", 10);
  request.timeout = 1500ms;
  const auto start = std::chrono::steady_clock::now();
  auto got = agent::makeHttpTransport({})->roundTrip(request);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("timed out"), std::string::npos) << got.error();
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 6s);
}

// A failure is the cause alone: the caller adds the method and URL.
TEST(WinHttpTransport, FailureIsTheCauseAlone) {
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto got = agent::makeHttpTransport({})->roundTrip(
      post("http://127.0.0.1:" + std::to_string(port) + "/x", port, "", 10));
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().empty());
  EXPECT_FALSE(got.error().starts_with("POST")) << got.error();
}

// Through an HTTP proxy the request goes to the proxy in absolute form; a proxy scheme the
// system cannot speak is refused before anything is sent.
TEST(WinHttpTransport, GoesThroughTheProxyItIsGiven) {
  Server proxy([](const Request&) { return Reply{200, {}, "via proxy"}; });
  auto request = post("http://control-plane.invalid/api/v1/relay/heartbeat", 80, "{}", 100);
  request.headers[0].second = "control-plane.invalid";
  request.proxy = proxy.base();
  auto got = agent::makeHttpTransport({})->roundTrip(request);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The absolute form, with or without the default port (Wine writes it).
  EXPECT_THAT(proxy.requests()[0].requestLine,
              ::testing::AnyOf(
                  "POST http://control-plane.invalid/api/v1/relay/heartbeat HTTP/1.1",
                  "POST http://control-plane.invalid:80/api/v1/relay/heartbeat HTTP/1.1"));
  EXPECT_EQ(proxy.requests()[0].header("Host"), "control-plane.invalid");

  request.proxy = "socks5h://127.0.0.1:" + std::to_string(proxy.port());
  got = agent::makeHttpTransport({})->roundTrip(request);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "proxyconnect: unsupported proxy scheme \"socks5h\"");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
