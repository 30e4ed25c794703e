// The HTTP transport on its own, against the recording server: one request as given, one
// response as received, nothing followed, the body read as far as the caller asks.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/relay-agent/http/http_transport.hpp"
#include "tests/control_plane/fixture_server.hpp"
#include "tests/control_plane/support.hpp"

namespace {

using fixture::Reply;
using fixture::Request;
using fixture::Server;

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

agent::TransportRequest post(const Server& server, std::string_view body, std::size_t limit) {
  agent::TransportRequest r;
  r.method = "POST";
  r.url = server.base() + "/p?q=1";
  r.headers = {{"Host", "127.0.0.1:" + std::to_string(server.port())},
               {"Content-Length", std::to_string(body.size())},
               {"X-Empty", ""},
               {"b-lower", "2"}};
  r.body = body;
  r.bodyLimit = Limit{limit}.fn();
  return r;
}

// The headers go out as given and in order, followed only by Accept-Encoding; a redirect is
// returned as the response, not followed.
TEST(Transport, SendsTheRequestAsGivenAndFollowsNothing) {
  Server server([](const Request&) {
    Reply r;
    r.status = 302;
    r.headers = {{"Location", "/elsewhere"}, {"X-Two", "a"}};
    r.body = "moved";
    return r;
  });
  auto transport = agent::makeHttpTransport({});
  auto got = transport->roundTrip(post(server, "body!", 100));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->body, "moved");
  bool sawLocation = false;
  for (const auto& [name, value] : got->headers) {
    sawLocation = sawLocation || (name == "Location" && value == "/elsewhere");
  }
  EXPECT_TRUE(sawLocation);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].requestLine, "POST /p?q=1 HTTP/1.1");
  const std::vector<std::string> want = {"Host: 127.0.0.1:" + std::to_string(server.port()),
                                         "Content-Length: 5", "X-Empty:", "b-lower: 2",
                                         "Accept-Encoding: gzip"};
  EXPECT_EQ(reqs[0].headerLines, want);
  EXPECT_EQ(reqs[0].body, "body!");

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

// The body limit is asked once per response and counts decoded bytes; a zero limit reads
// nothing, and the connection is then dropped rather than drained.
TEST(Transport, ReadsTheBodyAsFarAsAsked) {
  Server server([](const Request& r) {
    Reply reply;
    reply.body = std::string(3000, 'z');
    reply.gzip = r.target() == "/p?q=1";
    return reply;
  });
  auto transport = agent::makeHttpTransport({});
  auto request = post(server, "", 1000);
  Limit limit{1000};
  request.bodyLimit = limit.fn();
  auto got = transport->roundTrip(request);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->body, std::string(1000, 'z'));
  EXPECT_EQ(*limit.asked, 1);

  Limit none{0};
  request.url = server.base() + "/plain";
  request.bodyLimit = none.fn();
  got = transport->roundTrip(request);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "");
  EXPECT_EQ(*none.asked, 1);
  ASSERT_TRUE(transport->roundTrip(request).has_value());
  EXPECT_EQ(server.connections(), 3);
}

// An interim 1xx head is forgotten; the final head and body are returned.
TEST(Transport, SkipsInterimResponses) {
  Server server([](const Request&) {
    Reply r;
    r.raw =
        "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
        "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Final: folded\r\n  more\r\n\r\nok";
    return r;
  });
  auto got = agent::makeHttpTransport({})->roundTrip(post(server, "x", 10));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, "ok");
  const agent::HttpHeaders want = {{"Content-Length", "2"}, {"X-Final", "folded more"}};
  EXPECT_EQ(got->headers, want);
}

// A failure is the cause alone: the caller adds the method and URL.
TEST(Transport, FailureIsTheCauseAlone) {
  agent::TransportRequest r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(fixture::freePort()) + "/x";
  r.headers = {{"Host", "127.0.0.1"}};
  r.bodyLimit = Limit{10}.fn();
  auto got = agent::makeHttpTransport({})->roundTrip(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().empty());
  EXPECT_FALSE(got.error().starts_with("POST")) << got.error();
}

}  // namespace
