#include "cmd/relay-agent/http/http_client.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/relay-agent/http/http_test_support.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::FakeTransport;

ClientConfig configFrom(std::map<std::string, std::string> env) {
  return ClientConfig::fromEnvironment([env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// A client on a scripted transport, and the transport's state to script and inspect.
struct Scripted {
  std::shared_ptr<FakeTransport::State> state = std::make_shared<FakeTransport::State>();
  HttpClient client;

  explicit Scripted(ProxySettings proxy = {})
      : client(std::move(proxy), std::make_unique<FakeTransport>(state)) {}
};

HttpRequest mustRequest(std::string method, std::string_view url, std::string body = {}) {
  auto r = newRequest(std::move(method), url, std::move(body));
  EXPECT_TRUE(r.has_value()) << url;
  return r.value_or(HttpRequest{});
}

// The upper-case variables win; the lower-case ones count when those are empty or missing; the
// trusted roots come from SSL_CERT_FILE and SSL_CERT_DIR.
TEST(ClientConfig, ReadsProxyVariablesWithLowerCaseFallbacks) {
  auto c = configFrom({{"HTTP_PROXY", "up:1"},
                       {"http_proxy", "low:1"},
                       {"HTTPS_PROXY", ""},
                       {"https_proxy", "low:2"},
                       {"no_proxy", "x.test"},
                       {"SSL_CERT_FILE", "/ca.pem"}});
  EXPECT_EQ(c.proxy.httpProxy, "up:1");
  EXPECT_EQ(c.proxy.httpsProxy, "low:2");
  EXPECT_EQ(c.proxy.noProxy, "x.test");
  EXPECT_EQ(c.roots.caFile, "/ca.pem");
  EXPECT_EQ(c.roots.caDir, "");
  EXPECT_EQ(configFrom({{"SSL_CERT_DIR", "/certs"}}).roots.caDir, "/certs");
}

// Requests that cannot be sent fail before any connection, naming the method and the URL
// (password hidden) and never a header's value; nothing reaches the transport.
TEST(HttpClient, FailsBeforeSendingWhatCannotBeSent) {
  Scripted scripted;
  HttpClient& client = scripted.client;
  auto req = newRequest("POST", "http://u:pw@127.0.0.1:9/x", "");
  ASSERT_TRUE(req.has_value());
  req->headers.emplace_back("X-Vorn-Relay-Token", "tok\r\nInjected: 1");
  auto sent = client.send(*req);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(),
            "POST \"http://u:***@127.0.0.1:9/x\": invalid header field value for "
            "\"X-Vorn-Relay-Token\"");

  for (const auto& [url, cause] : std::vector<std::pair<std::string, std::string>>{
           {"localhost:8080/x", "unsupported protocol scheme \"localhost\""},
           {"example.com/x", "unsupported protocol scheme \"\""},
           {"ftp://h/x", "unsupported protocol scheme \"ftp\""},
           {"http:///x", "no Host in request URL"}}) {
    auto r = newRequest("POST", url, "");
    ASSERT_TRUE(r.has_value()) << url;
    auto s = client.send(*r);
    ASSERT_FALSE(s.has_value()) << url;
    EXPECT_EQ(s.error(), "POST \"" + url + "\": " + cause);
  }

  Scripted badProxy(ProxySettings{"ftp://p.test:21", "", ""});
  auto proxied = badProxy.client.send(mustRequest("POST", "http://cp.test/x"));
  ASSERT_FALSE(proxied.has_value());
  EXPECT_EQ(proxied.error(),
            "POST \"http://cp.test/x\": proxyconnect: unsupported proxy scheme \"ftp\"");

  EXPECT_TRUE(scripted.state->sent.empty());
  EXPECT_TRUE(badProxy.state->sent.empty());
}

// The transport gets the whole request: the method, the URL without user information and
// fragment, every header in wire order (the caller's by name), the body, the proxy and no bound.
TEST(HttpClient, HandsTheTransportTheWholeRequest) {
  Scripted s(ProxySettings{"proxy.test:3128", "", ""});
  s.state->script = {answer(200), answer(200)};
  auto post = mustRequest("POST", "http://u:pw@cp.test:8080/a b/x?q=1#frag", "{\"k\":1}");
  post.headers = {
      {"X-Vorn-Relay-Token", "tok"}, {"Content-Type", "application/json"}, {"X-Empty", ""}};
  post.secretHeaders = {"X-Vorn-Relay-Token"};
  ASSERT_TRUE(s.client.send(post).has_value());
  ASSERT_TRUE(s.client.send(mustRequest("GET", "http://127.0.0.1:9/g")).has_value());

  const auto& sent = s.state->sent;
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "http://cp.test:8080/a%20b/x?q=1");
  const HttpHeaders want = {{"Host", "cp.test:8080"},
                            {"User-Agent", userAgent()},
                            {"Content-Length", "7"},
                            {"Authorization", "Basic dTpwdw=="},
                            {"Content-Type", "application/json"},
                            {"X-Empty", ""},
                            {"X-Vorn-Relay-Token", "tok"}};
  EXPECT_EQ(sent[0].headers, want);
  EXPECT_EQ(sent[0].body, "{\"k\":1}");
  EXPECT_EQ(sent[0].proxy, "http://proxy.test:3128");
  EXPECT_EQ(sent[0].timeout, 0ms);

  // A GET sends no body and no Content-Length; loopback goes direct.
  EXPECT_EQ(sent[1].method, "GET");
  const HttpHeaders wantGet = {{"Host", "127.0.0.1:9"}, {"User-Agent", userAgent()}};
  EXPECT_EQ(sent[1].headers, wantGet);
  EXPECT_EQ(sent[1].body, "");
  EXPECT_EQ(sent[1].proxy, std::nullopt);
  EXPECT_TRUE(userAgent().starts_with("relay-agent/")) << userAgent();
}

// The body of the final answer is read up to the request's limit, except a 200's when the
// caller does not want it; a redirect's body is never read.
TEST(HttpClient, ReadsTheBodyTheCallerWants) {
  struct Case {
    HttpResponse response;
    bool readBodyOn200;
    std::size_t wantLimit;
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {answer(200, {}, "abcdefgh"), true, 4, "abcd"},
      {answer(200, {}, "abcdefgh"), false, 0, ""},
      {answer(500, {}, "abcdefgh"), false, 4, "abcd"},
      {answer(204, {}, "ab"), true, 4, "ab"},
      {answer(302, {}, "abcdefgh"), true, 4, "abcd"},  // no Location: final
      {answer(304, {{"Location", "/x"}}, "abcdefgh"), true, 4, "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.status);
    Scripted s;
    s.state->script = {c.response};
    auto req = mustRequest("POST", "http://cp.test/x");
    req.bodyLimit = 4;
    req.readBodyOn200 = c.readBodyOn200;
    auto got = s.client.send(req);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->status, c.response.status);
    EXPECT_EQ(got->headers, c.response.headers);
    EXPECT_EQ(got->body, c.wantBody);
    EXPECT_EQ(s.state->bodyLimits, std::vector<std::size_t>{c.wantLimit});
  }

  // The redirect's own body is not asked for; the final answer's is.
  Scripted s;
  s.state->script = {answer(302, {{"Location", "/next"}}, "moved"), answer(200, {}, "ok")};
  auto req = mustRequest("POST", "http://cp.test/x");
  req.bodyLimit = 16;
  auto got = s.client.send(req);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->body, "ok");
  EXPECT_EQ(s.state->bodyLimits, (std::vector<std::size_t>{0, 16}));
}

// A transport failure names the method and URL of the request of the chain that failed.
TEST(HttpClient, NamesTheFailedRequestOfTheChain) {
  Scripted first;
  first.state->script = {std::unexpected("Could not connect")};
  auto got = first.client.send(mustRequest("POST", "http://u:pw@cp.test/x"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "POST \"http://u:***@cp.test/x\": Could not connect");

  Scripted second;
  second.state->script = {answer(303, {{"Location", "https://other.test/y#f"}}),
                          std::unexpected("certificate rejected")};
  got = second.client.send(mustRequest("POST", "http://cp.test/x"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "GET \"https://other.test/y#f\": certificate rejected");
}

// The request's bound covers the whole chain: each request gets what is left of it.
TEST(HttpClient, SharesTheBoundAcrossTheChain) {
  Scripted s;
  s.state->script = {answer(307, {{"Location", "/b"}}), answer(307, {{"Location", "/c"}}),
                     answer(200)};
  auto req = mustRequest("POST", "http://cp.test/a");
  req.timeout = 5000ms;
  ASSERT_TRUE(s.client.send(req).has_value());
  const auto& sent = s.state->sent;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_LE(sent[0].timeout, 5000ms);
  EXPECT_GT(sent[0].timeout, 4000ms);
  EXPECT_LE(sent[1].timeout, sent[0].timeout);
  EXPECT_LE(sent[2].timeout, sent[1].timeout);
  EXPECT_GT(sent[2].timeout, 0ms);
}

}  // namespace
}  // namespace agent
