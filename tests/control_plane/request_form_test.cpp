// What the control plane receives: request lines, header lines in order, bodies, and the
// outcome of each answer.
#include <atomic>
#include <condition_variable>
#include <thread>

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

const std::string kToken = "relay-token-7f3a9c";

std::vector<std::string> heartbeatHeaders(const Server& s) {
  return {"Host: 127.0.0.1:" + std::to_string(s.port()),
          cptest::kUserAgent,
          "Content-Length: 135",
          "Content-Type: application/json",
          "X-Vorn-Relay-Token: " + kToken,
          "Accept-Encoding: gzip"};
}

// The base with zero, one and three trailing slashes gives the same heartbeat request, byte
// for byte: POST, the path, HTTP/1.1, exactly the agent's headers in order, the 135 bytes.
TEST(RequestForm, HeartbeatIsTheSameForAnyTrailingSlashes) {
  const agent::HttpClient client(cptest::configFrom({}));
  Server server([](const Request&) { return Reply{}; });
  std::atomic<bool> drain{false};
  cptest::LogCapture log;
  for (const std::string suffix : {"", "/", "///"}) {
    agent::doBeat(client, server.base() + suffix, kToken, drain);
  }
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.requestLine, "POST /api/v1/relay/heartbeat HTTP/1.1");
    EXPECT_EQ(r.headerLines, heartbeatHeaders(server));
    EXPECT_EQ(r.body, agent::kHeartbeatReport);
  }
  EXPECT_TRUE(log.messages().empty());
  EXPECT_FALSE(drain.load());
}

// The unregister call: POST without a body, Content-Length 0, no content type.
TEST(RequestForm, UnregisterHasNoBody) {
  const agent::HttpClient client(cptest::configFrom({}));
  Server server([](const Request&) { return Reply{}; });
  ASSERT_TRUE(
      agent::postNoBody(client, server.base(), kToken, std::string(agent::kUnregisterPath)));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].requestLine, "POST /api/v1/relay/unregister HTTP/1.1");
  const std::vector<std::string> want = {"Host: 127.0.0.1:" + std::to_string(server.port()),
                                         cptest::kUserAgent, "Content-Length: 0",
                                         "X-Vorn-Relay-Token: " + kToken, "Accept-Encoding: gzip"};
  EXPECT_EQ(reqs[0].headerLines, want);
  EXPECT_EQ(reqs[0].body, "");
}

// A base with a path keeps it in front of the request path; one with a query keeps the request
// path inside the query and the request goes to the base's own path.
TEST(RequestForm, BasePathsAndQueriesAreKeptAsText) {
  const agent::HttpClient client(cptest::configFrom({}));
  Server server([](const Request&) { return Reply{}; });
  ASSERT_TRUE(agent::postNoBody(client, server.base() + "/cp//", kToken,
                                std::string(agent::kUnregisterPath)));
  ASSERT_TRUE(agent::postNoBody(client, server.base() + "/base?x=1", kToken,
                                std::string(agent::kUnregisterPath)));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].requestLine, "POST /cp/api/v1/relay/unregister HTTP/1.1");
  EXPECT_EQ(reqs[1].requestLine, "POST /base?x=1/api/v1/relay/unregister HTTP/1.1");
}

// Only 200 is success for the unregister call; other statuses give "http %d: %s" with at most
// the first 512 body bytes, trimmed and escaped for a log line; a 200's body is not read.
TEST(PostNoBody, JudgesTheStatus) {
  const agent::HttpClient client(cptest::configFrom({}));
  const std::string big = "  \n" + std::string(600, 'e') + std::string(1397, 'f');  // 2000 bytes
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {200, "whatever the server says", std::nullopt},
      {204, "", "http 204: "},
      {201, "{\"ok\":true}\n", "http 201: {\"ok\":true}"},
      {500, big, "http 500: " + std::string(509, 'e')},
      {503, " \t busy \r\n", "http 503: busy"},
      // The body is whoever answered's text: escaped, so it cannot end or forge a log line.
      {502, "bad\ngateway\x1b[0m C:\\x", "http 502: bad\\ngateway\\x1b[0m C:\\\\x"},
  };
  for (const auto& c : cases) {
    Server server([&](const Request&) {
      Reply r;
      r.status = c.status;
      r.body = c.body;
      return r;
    });
    auto got =
        agent::postNoBody(client, server.base(), kToken, std::string(agent::kUnregisterPath));
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.status;
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got.has_value()) << got.error();
    }
  }
}

// User information in the base becomes Basic Authorization, and every logged URL shows the
// password as "***"; the token is never logged.
TEST(RequestForm, UserInformationBecomesBasicAuthorization) {
  const agent::HttpClient client(cptest::configFrom({}));
  Server server([](const Request&) {
    Reply r;
    r.status = 500;
    r.body = "no";
    return r;
  });
  cptest::LogCapture log;
  std::atomic<bool> drain{false};
  const std::string base = "http://relay:pa%3Ass@127.0.0.1:" + std::to_string(server.port());
  agent::doBeat(client, base, kToken, drain);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto want = heartbeatHeaders(server);
  // base64("relay:pa:ss")
  want.insert(want.begin() + 3, "Authorization: Basic cmVsYXk6cGE6c3M=");
  EXPECT_EQ(reqs[0].headerLines, want);

  // Failures that name the URL: one that cannot be sent and one that does not parse.
  const std::string closed =
      "http://relay:pa%3Ass@127.0.0.1:" + std::to_string(fixture::freePort());
  agent::doBeat(client, closed, kToken, drain);
  agent::doBeat(client, closed + "/%zz", kToken, drain);
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "relay-agent: heartbeat http 500 no");
  EXPECT_TRUE(lines[1].starts_with("relay-agent: heartbeat: POST \"http://relay:***@127.0.0.1:"))
      << lines[1];
  EXPECT_TRUE(
      lines[2].starts_with("relay-agent: heartbeat req: parse \"http://relay:***@127.0.0.1:"))
      << lines[2];
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("pa%3Ass"), std::string::npos) << l;
    EXPECT_EQ(l.find(kToken), std::string::npos) << l;
  }
}

// A beat whose URL does not parse logs the request-building line and leaves the flag alone;
// one whose scheme is not spoken logs the send line.
TEST(DoBeat, LogsRequestAndSendFailures) {
  const agent::HttpClient client(cptest::configFrom({}));
  cptest::LogCapture log;
  std::atomic<bool> drain{false};
  agent::doBeat(client, "127.0.0.1:8080", "tok", drain);
  agent::doBeat(client, "localhost:8080", "tok", drain);
  EXPECT_FALSE(drain.load());
  const std::vector<std::string> want = {
      "relay-agent: heartbeat req: parse \"127.0.0.1:8080/api/v1/relay/heartbeat\": first path "
      "segment in URL cannot contain colon",
      "relay-agent: heartbeat: POST \"localhost:8080/api/v1/relay/heartbeat\": unsupported "
      "protocol scheme \"localhost\""};
  EXPECT_EQ(log.messages(), want);
}

// An unreachable control plane gives one "heartbeat:" line per beat and nothing else.
TEST(DoBeat, UnreachableControlPlaneLogsOneLinePerBeat) {
  const agent::HttpClient client(cptest::configFrom({}));
  cptest::LogCapture log;
  std::atomic<bool> drain{false};
  const std::string base = "http://127.0.0.1:" + std::to_string(fixture::freePort());
  agent::doBeat(client, base, kToken, drain);
  agent::doBeat(client, base, kToken, drain);
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_TRUE(
        l.starts_with("relay-agent: heartbeat: POST \"" + base + "/api/v1/relay/heartbeat\": "))
        << l;
  }
  EXPECT_FALSE(drain.load());
}

// Idle connections are kept: beats from one thread reuse one TCP connection.
TEST(HttpClient, ReusesTheConnection) {
  const agent::HttpClient client(cptest::configFrom({}));
  Server server([](const Request&) {
    Reply r;
    r.body = "{}";
    return r;
  });
  std::atomic<bool> drain{false};
  for (int i = 0; i < 3; ++i) {
    agent::doBeat(client, server.base(), kToken, drain);
  }
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(reqs[2].connection, reqs[0].connection);
}

// A heartbeat in flight does not hold the unregister call: the two run at once through the
// one client.
TEST(HttpClient, CarriesAHeartbeatAndTheUnregisterCallAtOnce) {
  const agent::HttpClient client(cptest::configFrom({}));
  std::mutex m;
  std::condition_variable cv;
  bool unregistered = false;
  Server server([&](const Request& r) {
    Reply reply;
    if (r.target().ends_with("/heartbeat")) {
      // The heartbeat is answered only once the unregister call has arrived.
      std::unique_lock lock(m);
      cv.wait_for(lock, 10s, [&] { return unregistered; });
      reply.body = unregistered ? R"({"status":"ok"})" : "timed out";
    } else {
      std::lock_guard lock(m);
      unregistered = true;
      cv.notify_all();
    }
    return reply;
  });
  cptest::LogCapture log;
  std::atomic<bool> drain{false};
  std::thread beat([&] { agent::doBeat(client, server.base(), kToken, drain); });
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  EXPECT_TRUE(
      agent::postNoBody(client, server.base(), kToken, std::string(agent::kUnregisterPath)));
  beat.join();
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
