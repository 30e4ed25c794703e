#include "cmd/relay-agent/http/redirect_policy.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/relay-agent/http/http_test_support.hpp"

namespace agent {
namespace {

using testing::answer;
using testing::FakeTransport;
using testing::SentRequest;

constexpr std::string_view kToken = "X-Vorn-Relay-Token";

// A client on a scripted transport; `send` posts a body with the token and a content type.
struct Chain {
  std::shared_ptr<FakeTransport::State> state = std::make_shared<FakeTransport::State>();
  HttpClient client{ProxySettings{}, std::make_unique<FakeTransport>(state)};

  std::expected<HttpResponse, std::string> send(std::string_view url, std::string method = "POST") {
    auto request = newRequest(std::move(method), url, "{\"beat\":1}");
    EXPECT_TRUE(request.has_value()) << url;
    if (!request) {
      return std::unexpected(request.error());
    }
    request->headers = {{"Content-Type", "application/json"}, {std::string(kToken), "tok"}};
    request->secretHeaders = {std::string(kToken)};
    request->bodyLimit = 64;
    return client.send(*request);
  }
  const std::vector<SentRequest>& sent() const { return state->sent; }
};

HttpResponse redirect(int status, std::string location) {
  return answer(status, {{"Location", std::move(location)}}, "moved");
}

// 301, 302 and 303 repeat the request as a GET without body or Content-Length; 307 and 308
// repeat the method and the body. The caller's headers go along either way.
TEST(RedirectPolicy, MethodAndBodyFollowTheStatus) {
  struct Case {
    int status;
    std::string method;  // of the first request
    std::string wantMethod;
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {301, "POST", "GET", ""},
      {302, "POST", "GET", ""},
      {303, "POST", "GET", ""},
      {307, "POST", "POST", "{\"beat\":1}"},
      {308, "POST", "POST", "{\"beat\":1}"},
      {307, "GET", "GET", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Chain chain;
    chain.state->script = {redirect(c.status, "/next?x=1"), answer(200, {}, "done")};
    auto got = chain.send("http://cp.test/api/beat", c.method);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->body, "done");
    ASSERT_EQ(chain.sent().size(), 2u);
    const SentRequest& next = chain.sent()[1];
    EXPECT_EQ(next.method, c.wantMethod);
    EXPECT_EQ(next.url, "http://cp.test/next?x=1");
    EXPECT_EQ(next.body, c.wantBody);
    EXPECT_EQ(next.header("Content-Length"),
              c.wantMethod == "POST" ? std::optional<std::string>("10") : std::nullopt);
    EXPECT_EQ(next.header("Content-Type"), "application/json");
    EXPECT_EQ(next.header(std::string(kToken)), "tok");
    EXPECT_EQ(next.header("Referer"), "http://cp.test/api/beat");
  }
}

// The token follows only while every request of the chain stays on the first request's host
// name (any port, any letter case) and never leaves https; once dropped it stays dropped. The
// Referer is left out only from https to http.
TEST(RedirectPolicy, TokenStaysWithItsHostAndRefererWithTls) {
  struct Case {
    std::string first;
    std::vector<std::string> locations;
    std::vector<bool> wantToken;    // per request after the first
    std::vector<bool> wantReferer;  // per request after the first
  };
  const std::vector<Case> cases = {
      {"http://cp.test/a", {"http://CP.test:8080/b"}, {true}, {true}},
      {"http://cp.test/a", {"https://cp.test/b"}, {true}, {true}},
      {"http://cp.test/a",
       {"http://other.test/b", "http://cp.test/c"},
       {false, false},
       {true, true}},
      {"https://cp.test/a", {"http://cp.test/b"}, {false}, {false}},
      {"https://cp.test/a", {"https://cp.test:444/b"}, {true}, {true}},
      {"https://cp.test/a", {"https://other.test/b"}, {false}, {true}},
      {"https://cp.test/a",
       {"https://cp.test/b", "http://cp.test/c", "https://cp.test/d"},
       {true, false, false},
       {true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " -> " + ::testing::PrintToString(c.locations));
    Chain chain;
    for (const auto& location : c.locations) {
      chain.state->script.push_back(redirect(307, location));
    }
    chain.state->script.push_back(answer(200));
    ASSERT_TRUE(chain.send(c.first).has_value());
    const auto& sent = chain.sent();
    ASSERT_EQ(sent.size(), c.locations.size() + 1);
    EXPECT_EQ(sent[0].header(std::string(kToken)), "tok");
    for (std::size_t i = 1; i < sent.size(); ++i) {
      SCOPED_TRACE(sent[i].url);
      EXPECT_EQ(sent[i].header(std::string(kToken)).has_value(), c.wantToken[i - 1]);
      EXPECT_EQ(sent[i].header("Content-Type"), "application/json");
      EXPECT_EQ(sent[i].header("Referer").has_value(), c.wantReferer[i - 1]);
    }
  }
}

// A relative location keeps the user information, sent again as Authorization; the Referer
// never carries it; an absolute location without user information drops it.
TEST(RedirectPolicy, UserInformationAndReferer) {
  Chain chain;
  chain.state->script = {redirect(307, "again"), redirect(307, "http://cp.test/plain"),
                         answer(200)};
  ASSERT_TRUE(chain.send("http://u:pw@cp.test/a/beat").has_value());
  const auto& sent = chain.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header("Authorization"), "Basic dTpwdw==");
  EXPECT_EQ(sent[0].header("Referer"), std::nullopt);
  EXPECT_EQ(sent[1].url, "http://cp.test/a/again");
  EXPECT_EQ(sent[1].header("Authorization"), "Basic dTpwdw==");
  EXPECT_EQ(sent[1].header("Referer"), "http://cp.test/a/beat");
  EXPECT_EQ(sent[2].header("Authorization"), std::nullopt);
  EXPECT_EQ(sent[2].header("Referer"), "http://cp.test/a/again");
  // Authorization and Referer sort among the caller's headers by name.
  std::vector<std::string> names;
  for (const auto& [name, value] : sent[1].headers) {
    names.push_back(name);
  }
  const std::vector<std::string> want = {
      "Host",         "User-Agent", "Content-Length",    "Authorization",
      "Content-Type", "Referer",    "X-Vorn-Relay-Token"};
  EXPECT_EQ(names, want);
}

// A chain holds at most 10 requests: the tenth redirect is an error naming the tenth request;
// nine redirects and an answer are within the limit.
TEST(RedirectPolicy, StopsAfterTenRequests) {
  Chain loop;
  for (int i = 1; i <= 10; ++i) {
    loop.state->script.push_back(redirect(302, "/loop/" + std::to_string(i)));
  }
  auto got = loop.send("http://cp.test/a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "GET \"http://cp.test/loop/9\": stopped after 10 redirects");
  EXPECT_EQ(loop.sent().size(), 10u);

  Chain nine;
  for (int i = 1; i <= 9; ++i) {
    nine.state->script.push_back(redirect(302, "/n"));
  }
  nine.state->script.push_back(answer(200, {}, "{}"));
  got = nine.send("http://cp.test/a");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(nine.sent().size(), 10u);
}

// Only 301, 302, 303, 307 and 308 with a non-empty Location are followed; the first Location
// counts, in any letter case.
TEST(RedirectPolicy, WhichAnswersAreRedirects) {
  struct Case {
    int status;
    HttpHeaders headers;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {301, {{"Location", "/a"}}, "/a"},
      {302, {{"location", "/a"}}, "/a"},
      {303, {{"LOCATION", "http://h/"}}, "http://h/"},
      {307, {{"Location", "/a"}, {"Location", "/b"}}, "/a"},
      {308, {{"X", "y"}, {"Location", "/a"}}, "/a"},
      {302, {}, std::nullopt},
      {302, {{"Location", ""}}, std::nullopt},
      {300, {{"Location", "/a"}}, std::nullopt},
      {304, {{"Location", "/a"}}, std::nullopt},
      {200, {{"Location", "/a"}}, std::nullopt},
      {201, {{"Location", "/a"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redirectLocation(c.status, c.headers), c.want) << c.status;
  }
}

// A Location that does not parse ends the chain with the parser's text, password hidden.
TEST(RedirectPolicy, UnparsableLocationIsAnError) {
  Chain chain;
  chain.state->script = {redirect(307, "http://u:secret@h:port/x")};
  auto got = chain.send("http://cp.test/a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "POST \"http://cp.test/a\": failed to parse Location header \"http://u:***@h:port/x\": "
            "parse \"http://u:***@h:port/x\": invalid port \":port\" after host");
  EXPECT_EQ(chain.sent().size(), 1u);
}

}  // namespace
}  // namespace agent
