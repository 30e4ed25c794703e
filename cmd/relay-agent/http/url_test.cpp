#include "cmd/relay-agent/http/url.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/relay-agent/http/http_test_support.hpp"

namespace agent {
namespace {

using testing::mustParse;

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

// The URL a request goes to has no user information and no fragment, and percent-encodes
// what may not stand in a request line, leaving escapes and other bytes as written.
TEST(Url, RequestUrlIsWhatGoesOnTheWire) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://u:p@h:8080/a/b?x=1#frag", "http://h:8080/a/b?x=1"},
      {"https://[::1]/", "https://[::1]/"},
      {"http://h", "http://h"},
      {"http://h/a b/%2F/\"\\<>^`{|}", "http://h/a%20b/%2F/%22%5C%3C%3E%5E%60%7B%7C%7D"},
      {"http://h/p?q=a b&r=\xc3\xa9", "http://h/p?q=a%20b&r=%C3%A9"},
      {"http://h/?", "http://h/?"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(mustParse(text).requestUrl(), want) << text;
  }
}


}  // namespace
}  // namespace agent
