#include "cmd/relay-agent/http/proxy.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/relay-agent/http/http_test_support.hpp"

namespace agent {
namespace {

using testing::mustParse;

ProxySettings settingsFrom(std::map<std::string, std::string> env) {
  return ProxySettings::fromEnvironment([env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// The upper-case variables win; the lower-case ones count when those are empty or missing.
TEST(ProxySettings, ReadsProxyVariablesWithLowerCaseFallbacks) {
  auto c = settingsFrom({{"HTTP_PROXY", "up:1"},
                         {"http_proxy", "low:1"},
                         {"HTTPS_PROXY", ""},
                         {"https_proxy", "low:2"},
                         {"no_proxy", "x.test"},
                         {"SSL_CERT_FILE", "/ca.pem"}});
  EXPECT_EQ(c.httpProxy, "up:1");
  EXPECT_EQ(c.httpsProxy, "low:2");
  EXPECT_EQ(c.noProxy, "x.test");
}

// The proxy for each URL: by scheme, never for localhost or loopback, never for NO_PROXY's
// hosts, domains, addresses and ranges.
TEST(ChooseProxy, ChoosesTheProxyPerUrl) {
  const ProxySettings settings(settingsFrom({{"HTTP_PROXY", "proxy.test:3128"},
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
    auto got = chooseProxy(settings, mustParse(url));
    ASSERT_TRUE(got.has_value()) << url << ": " << got.error();
    EXPECT_EQ(*got, want) << url;
  }
  const ProxySettings all(settingsFrom({{"HTTP_PROXY", "proxy.test:3128"}, {"NO_PROXY", "*"}}));
  EXPECT_EQ(chooseProxy(all, mustParse("http://cp.example/")).value(), std::nullopt);
  const ProxySettings none(settingsFrom({{"HTTPS_PROXY", "proxy.test:3128"}}));
  EXPECT_EQ(chooseProxy(none, mustParse("http://cp.example/")).value(), std::nullopt);
}

// An unusable proxy setting is an error that hides the proxy's password.
TEST(ChooseProxy, RefusesUnusableProxies) {
  const ProxySettings bad(settingsFrom({{"HTTP_PROXY", "ftp://u:secret@p.test:21"}}));
  auto got = chooseProxy(bad, mustParse("http://cp.example/"));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("unsupported proxy scheme \"ftp\""), std::string::npos);
  const ProxySettings broken(settingsFrom({{"HTTP_PROXY", "http://u:secret@p.test:x"}}));
  got = chooseProxy(broken, mustParse("http://cp.example/"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().find("secret"), std::string::npos) << got.error();
  EXPECT_NE(got.error().find("u:***@"), std::string::npos) << got.error();
}

}  // namespace
}  // namespace agent
