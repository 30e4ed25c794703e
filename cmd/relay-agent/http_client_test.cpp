#include "cmd/relay-agent/http_client.hpp"

#include <map>

#include <gtest/gtest.h>

namespace agent {
namespace {

Url mustParse(std::string_view text) {
  auto u = parseUrl(text);
  EXPECT_TRUE(u.has_value()) << text << ": " << (u ? "" : u.error());
  return u.value_or(Url{});
}

// URLs split into scheme, user information, host, path and query as written.
TEST(ParseUrl, SplitsTheParts) {
  const Url u = mustParse("HTTPS://us%40er:p%3Ass@Example.com:8443/a/./b%2F?x=1&y#frag");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_TRUE(u.hasUser);
  EXPECT_EQ(u.user, "us@er");
  EXPECT_TRUE(u.hasPassword);
  EXPECT_EQ(u.password, "p:ss");
  EXPECT_EQ(u.host, "Example.com:8443");
  EXPECT_EQ(u.hostname(), "example.com");
  EXPECT_EQ(u.port(), "8443");
  EXPECT_EQ(u.path, "/a/./b%2F");
  EXPECT_TRUE(u.hasQuery);
  EXPECT_EQ(u.query, "x=1&y");
  EXPECT_EQ(u.fragment, "frag");

  const Url v6 = mustParse("http://[::1]:8080/x");
  EXPECT_EQ(v6.host, "[::1]:8080");
  EXPECT_EQ(v6.hostname(), "::1");
  EXPECT_EQ(v6.port(), "8080");

  // A host name and port without scheme reads as scheme and opaque rest, which the client
  // later refuses as an unsupported scheme.
  const Url opaque = mustParse("localhost:8080/api/v1/relay/heartbeat");
  EXPECT_EQ(opaque.scheme, "localhost");
  EXPECT_EQ(opaque.opaque, "8080/api/v1/relay/heartbeat");
  EXPECT_TRUE(opaque.host.empty());

  // A query in the base keeps what follows inside the query.
  const Url q = mustParse("http://h/base?k=v/api/v1/relay/unregister");
  EXPECT_EQ(q.path, "/base");
  EXPECT_EQ(q.query, "k=v/api/v1/relay/unregister");
}

// Texts that are not URLs fail with the reason, and the text shown hides the password.
TEST(ParseUrl, RejectsMalformedTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:8080/api/v1/relay/heartbeat",
       "parse \"127.0.0.1:8080/api/v1/relay/heartbeat\": first path segment in URL cannot "
       "contain colon"},
      {"://x/y", "parse \"://x/y\": missing protocol scheme"},
      {"http://h/a\nb", "parse \"http://h/a\\x0ab\": invalid control character in URL"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h:80a/", "parse \"http://h:80a/\": invalid port \":80a\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://u:secret@h:x/", "parse \"http://u:***@h:x/\": invalid port \":x\" after host"},
      {"http://u:secret@h/%g1", "parse \"http://u:***@h/%g1\": invalid URL escape \"%g1\""},
  };
  for (const auto& [text, error] : cases) {
    auto u = parseUrl(text);
    ASSERT_FALSE(u.has_value()) << text;
    EXPECT_EQ(u.error(), error);
  }
}

// Every URL shown hides the password as "***" and keeps the user name.
TEST(Url, RedactsThePassword) {
  EXPECT_EQ(mustParse("http://user:secret@h:1/p?q").redacted(), "http://user:***@h:1/p?q");
  EXPECT_EQ(mustParse("http://user:@h/").redacted(), "http://user:***@h/");
  EXPECT_EQ(mustParse("http://user@h/").redacted(), "http://user@h/");
  EXPECT_EQ(mustParse("http://h/").redacted(), "http://h/");
  EXPECT_EQ(mustParse("http://user:secret@h/p#f").withoutUserInfo(), "http://h/p");
  EXPECT_EQ(redactUrlText("http://a:b:c@h/x@y"), "http://a:***@h/x@y");
  EXPECT_EQ(redactUrlText("no url at all"), "no url at all");
}

// Locations resolve against the current URL as links do.
TEST(ResolveReference, FollowsTheLinkRules) {
  const Url base = mustParse("http://u:p@a/b/c/d;p?q");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"g", "http://u:***@a/b/c/g"},
      {"./g", "http://u:***@a/b/c/g"},
      {"g/", "http://u:***@a/b/c/g/"},
      {"/g", "http://u:***@a/g"},
      {"//g", "http://g"},
      {"?y", "http://u:***@a/b/c/d;p?y"},
      {"", "http://u:***@a/b/c/d;p?q"},
      {"../g", "http://u:***@a/b/g"},
      {"../../../g", "http://u:***@a/g"},
      {"https://other:9/x/../y", "https://other:9/y"},
      {"g#s", "http://u:***@a/b/c/g#s"},
  };
  for (const auto& [ref, want] : cases) {
    EXPECT_EQ(resolveReference(base, mustParse(ref)).redacted(), want) << ref;
  }
}

ClientConfig configFrom(std::map<std::string, std::string> env) {
  return ClientConfig::fromEnvironment([env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// The upper-case variables win; the lower-case ones count when those are empty or missing.
TEST(ClientConfig, ReadsProxyVariablesWithLowerCaseFallbacks) {
  auto c = configFrom({{"HTTP_PROXY", "up:1"},
                       {"http_proxy", "low:1"},
                       {"HTTPS_PROXY", ""},
                       {"https_proxy", "low:2"},
                       {"no_proxy", "x.test"},
                       {"SSL_CERT_FILE", "/ca.pem"}});
  EXPECT_EQ(c.httpProxy, "up:1");
  EXPECT_EQ(c.httpsProxy, "low:2");
  EXPECT_EQ(c.noProxy, "x.test");
  EXPECT_EQ(c.caFile, "/ca.pem");
  EXPECT_EQ(c.caDir, "");
}

// The proxy for each URL: by scheme, never for localhost or loopback, never for NO_PROXY's
// hosts, domains, addresses and ranges.
TEST(HttpClient, ChoosesTheProxyPerUrl) {
  HttpClient client(configFrom({{"HTTP_PROXY", "proxy.test:3128"},
                                {"HTTPS_PROXY", "https://u:p@sproxy.test:8443"},
                                {"NO_PROXY",
                                 " Direct.test, .sub.test ,*.star.test,10.1.0.0/16,"
                                 "192.0.2.7,ported.test:8080,[2001:db8::1]:80"}}));
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://cp.example/x", "http://proxy.test:3128"},
      {"https://cp.example/x", "https://u:p@sproxy.test:8443"},
      {"http://localhost:8080/", std::nullopt},
      {"http://LOCALHOST/", std::nullopt},
      {"http://127.0.0.1:8080/", std::nullopt},
      {"http://127.9.9.9/", std::nullopt},
      {"http://[::1]:8080/", std::nullopt},
      {"http://[::ffff:127.0.0.1]/", std::nullopt},
      {"http://127.1/", "http://proxy.test:3128"},  // not an address as written
      {"http://direct.test/", std::nullopt},
      {"http://a.direct.test/", std::nullopt},
      {"http://notdirect.test/", "http://proxy.test:3128"},
      {"http://sub.test/", "http://proxy.test:3128"},
      {"http://x.sub.test/", std::nullopt},
      {"http://star.test/", "http://proxy.test:3128"},
      {"http://y.star.test/", std::nullopt},
      {"http://10.1.200.3/", std::nullopt},
      {"http://10.2.0.1/", "http://proxy.test:3128"},
      {"http://192.0.2.7/", std::nullopt},
      {"http://ported.test:8080/", std::nullopt},
      {"http://ported.test/", "http://proxy.test:3128"},
      {"http://[2001:db8::1]/", std::nullopt},
      {"http://[2001:db8::1]:81/", "http://proxy.test:3128"},
  };
  for (const auto& [url, want] : cases) {
    auto got = client.proxyFor(mustParse(url));
    ASSERT_TRUE(got.has_value()) << url << ": " << got.error();
    EXPECT_EQ(*got, want) << url;
  }
  HttpClient all(configFrom({{"HTTP_PROXY", "proxy.test:3128"}, {"NO_PROXY", "*"}}));
  EXPECT_EQ(all.proxyFor(mustParse("http://cp.example/")).value(), std::nullopt);
  HttpClient none(configFrom({{"HTTPS_PROXY", "proxy.test:3128"}}));
  EXPECT_EQ(none.proxyFor(mustParse("http://cp.example/")).value(), std::nullopt);
}

// An unusable proxy setting is an error that hides the proxy's password.
TEST(HttpClient, RefusesUnusableProxies) {
  HttpClient bad(configFrom({{"HTTP_PROXY", "ftp://u:secret@p.test:21"}}));
  auto got = bad.proxyFor(mustParse("http://cp.example/"));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("unsupported proxy scheme \"ftp\""), std::string::npos);
  HttpClient broken(configFrom({{"HTTP_PROXY", "http://u:secret@p.test:x"}}));
  got = broken.proxyFor(mustParse("http://cp.example/"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().find("secret"), std::string::npos) << got.error();
  EXPECT_NE(got.error().find("u:***@"), std::string::npos) << got.error();
}

// Requests that cannot be sent fail before any connection, naming the method and the URL
// (password hidden) and never a header's value.
TEST(HttpClient, FailsBeforeSendingWhatCannotBeSent) {
  HttpClient client(ClientConfig{});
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
}

// The process has exactly one agent client.
TEST(HttpClient, AgentClientIsOnePerProcess) { EXPECT_EQ(&agentHttpClient(), &agentHttpClient()); }

}  // namespace
}  // namespace agent
