// Redirects: 301/302/303 become a GET without body, 307/308 repeat the POST with the same body,
// the agent's headers are sent again with a Referer, and a chain holds at most 10 requests.
#include <gtest/gtest.h>

#include "cmd/relay-agent/controlplane/control_plane.hpp"
#include "cmd/relay-agent/controlplane/heartbeat.hpp"
#include "tests/control_plane/fixture_server.hpp"
#include "tests/control_plane/support.hpp"

namespace {

using namespace std::chrono_literals;
using fixture::Reply;
using fixture::Request;
using fixture::Server;

Reply redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  r.body = "moved";
  return r;
}

Reply draining() {
  Reply r;
  r.body = R"({"status":"draining"})";
  return r;
}

// 301, 302 and 303 repeat the heartbeat as a GET without body to the location, with the token,
// the content type and a Referer naming the first URL; the second answer decides.
TEST(Redirects, SeeOtherBecomesAGetWithoutBody) {
  const agent::HttpClient client(cptest::configFrom({}));
  for (int status : {301, 302, 303}) {
    SCOPED_TRACE(status);
    Server server([&](const Request& r) {
      return r.target() == "/api/v1/relay/heartbeat" ? redirect(status, "/next?x=1") : draining();
    });
    cptest::LogCapture log;
    std::atomic<bool> drain{false};
    agent::doBeat(client, server.base() + "/", "tok", drain);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].requestLine, "GET /next?x=1 HTTP/1.1");
    const std::vector<std::string> want = {"Host: 127.0.0.1:" + std::to_string(server.port()),
                                           cptest::kUserAgent,
                                           "Content-Type: application/json",
                                           "Referer: " + server.base() + "/api/v1/relay/heartbeat",
                                           "X-Vorn-Relay-Token: tok",
                                           "Accept-Encoding: gzip"};
    EXPECT_EQ(reqs[1].headerLines, want);
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_TRUE(drain.load());
    EXPECT_EQ(log.messages(), std::vector<std::string>{std::string(agent::kDrainLine)});
  }
}

// 307 and 308 repeat the POST with the same 135 bytes.
TEST(Redirects, TemporaryRedirectRepeatsThePost) {
  const agent::HttpClient client(cptest::configFrom({}));
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    Server target([](const Request&) { return draining(); });
    Server server(
        [&](const Request&) { return redirect(status, target.base() + "/moved/heartbeat"); });
    std::atomic<bool> drain{false};
    agent::doBeat(client, server.base(), "tok", drain);
    const auto reqs = target.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].requestLine, "POST /moved/heartbeat HTTP/1.1");
    const std::vector<std::string> want = {"Host: 127.0.0.1:" + std::to_string(target.port()),
                                           cptest::kUserAgent,
                                           "Content-Length: 135",
                                           "Content-Type: application/json",
                                           "Referer: " + server.base() + "/api/v1/relay/heartbeat",
                                           "X-Vorn-Relay-Token: tok",
                                           "Accept-Encoding: gzip"};
    EXPECT_EQ(reqs[0].headerLines, want);
    EXPECT_EQ(reqs[0].body, agent::kHeartbeatReport);
    EXPECT_TRUE(drain.load());
  }
}

// The unregister call follows a 308 as a POST without body again, and the final status decides.
TEST(Redirects, UnregisterFollowsToTheFinalAnswer) {
  const agent::HttpClient client(cptest::configFrom({}));
  std::atomic<int> n{0};
  Server server([&](const Request&) {
    if (n++ == 0) {
      return redirect(308, "/v2/unregister");
    }
    Reply r;
    r.status = 204;
    return r;
  });
  auto got = agent::postNoBody(client, server.base(), "tok", std::string(agent::kUnregisterPath));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "http 204: ");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].requestLine, "POST /v2/unregister HTTP/1.1");
  EXPECT_EQ(reqs[1].header("Content-Length"), "0");
  EXPECT_EQ(reqs[1].header("Content-Type"), std::nullopt);
}

// A redirect keeps the user information for a relative location and sends it as Authorization,
// but the Referer never carries it.
TEST(Redirects, RefererHasNoUserInformation) {
  const agent::HttpClient client(cptest::configFrom({}));
  std::atomic<int> n{0};
  Server server([&](const Request&) { return n++ == 0 ? redirect(307, "again") : Reply{}; });
  std::atomic<bool> drain{false};
  agent::doBeat(client, "http://u:pw@127.0.0.1:" + std::to_string(server.port()) + "/a/", "tok",
                drain);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].requestLine, "POST /a/api/v1/relay/again HTTP/1.1");
  EXPECT_EQ(reqs[1].header("Authorization"), "Basic dTpwdw==");
  EXPECT_EQ(reqs[1].header("Referer"),
            "http://127.0.0.1:" + std::to_string(server.port()) + "/a/api/v1/relay/heartbeat");
}

// The relay token follows a redirect only to the host it was meant for: a location on another
// host name gets the request without it, and the chain goes on without it from there.
TEST(Redirects, TokenStaysWithItsHost) {
  const agent::HttpClient client(cptest::configFrom({}));
  std::atomic<int> n{0};
  Server server([&](const Request&) {
    const int i = n++;
    if (i == 0) {
      return redirect(307, "http://localhost:" + std::to_string(server.port()) + "/other");
    }
    if (i == 1) {
      return redirect(307, "http://127.0.0.1:" + std::to_string(server.port()) + "/back");
    }
    return Reply{};
  });
  std::atomic<bool> drain{false};
  agent::doBeat(client, server.base(), "tok", drain);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("X-Vorn-Relay-Token"), "tok");
  EXPECT_EQ(reqs[1].requestLine, "POST /other HTTP/1.1");
  EXPECT_EQ(reqs[1].header("X-Vorn-Relay-Token"), std::nullopt);
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].requestLine, "POST /back HTTP/1.1");
  EXPECT_EQ(reqs[2].header("X-Vorn-Relay-Token"), std::nullopt);
}

// A chain holds at most 10 requests: the tenth redirect ends the beat as a send failure.
TEST(Redirects, StopAfterTenRequests) {
  const agent::HttpClient client(cptest::configFrom({}));
  std::atomic<int> n{0};
  Server server([&](const Request&) { return redirect(302, "/loop/" + std::to_string(++n)); });
  cptest::LogCapture log;
  std::atomic<bool> drain{false};
  agent::doBeat(client, server.base(), "tok", drain);
  EXPECT_EQ(server.requests().size(), 10u);
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("relay-agent: heartbeat: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": stopped after 10 redirects")) << lines[0];

  // Nine redirects and then an answer is within the limit.
  std::atomic<int> m{0};
  Server nine([&](const Request&) { return ++m < 10 ? redirect(302, "/n") : draining(); });
  agent::doBeat(client, nine.base(), "tok", drain);
  EXPECT_EQ(nine.requests().size(), 10u);
  EXPECT_TRUE(drain.load());
}

// A redirect status without Location, and other 3xx statuses, are final answers; a Location
// that does not parse is a send failure.
TEST(Redirects, OtherThreeHundredsAreFinal) {
  const agent::HttpClient client(cptest::configFrom({}));
  cptest::LogCapture log;
  std::atomic<bool> drain{false};
  Reply noLocation;
  noLocation.status = 302;
  noLocation.body = "nowhere";
  Reply notModified = redirect(304, "/x");
  notModified.body = "";
  for (const Reply& reply : {noLocation, notModified, redirect(307, "http://h:port/x")}) {
    Server server([&](const Request&) { return reply; });
    agent::doBeat(client, server.base(), "tok", drain);
    EXPECT_EQ(server.requests().size(), 1u);
  }
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "relay-agent: heartbeat http 302 nowhere");
  EXPECT_EQ(lines[1], "relay-agent: heartbeat http 304 ");
  EXPECT_TRUE(lines[2].ends_with(
      ": failed to parse Location header \"http://h:port/x\": parse \"http://h:port/x\": "
      "invalid port \":port\" after host"))
      << lines[2];
  EXPECT_FALSE(drain.load());
}

}  // namespace
