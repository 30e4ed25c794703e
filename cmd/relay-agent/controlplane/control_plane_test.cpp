#include "cmd/relay-agent/controlplane/control_plane.hpp"

#include <gtest/gtest.h>

namespace agent {
namespace {

// Joining removes every trailing "/" of the base and appends the path as text.
TEST(JoinUrl, StripsTrailingSlashesAndAppends) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/v1/relay/heartbeat"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/api/v1/relay/heartbeat"},
      {"http://127.0.0.1:8080///", "http://127.0.0.1:8080/api/v1/relay/heartbeat"},
      {"https://cp.example/seg//", "https://cp.example/seg/api/v1/relay/heartbeat"},
      {"https://cp.example/b?x=1", "https://cp.example/b?x=1/api/v1/relay/heartbeat"},
      {"https://cp.example/b#f", "https://cp.example/b#f/api/v1/relay/heartbeat"},
      {"///", "/api/v1/relay/heartbeat"},
      {"", "/api/v1/relay/heartbeat"},
  };
  for (const auto& [base, want] : cases) {
    EXPECT_EQ(joinUrl(base, kHeartbeatPath), want) << base;
  }
}

// The request form: POST, the token header unchanged, the JSON content type with a body only.
TEST(ControlPlaneRequest, CarriesTheTokenAndTheContentType) {
  auto beat = controlPlaneRequest("http://h/", " tok\ten ", kHeartbeatPath, "{}");
  ASSERT_TRUE(beat.has_value());
  EXPECT_EQ(beat->method, "POST");
  EXPECT_EQ(beat->url.redacted(), "http://h/api/v1/relay/heartbeat");
  EXPECT_EQ(beat->body, "{}");
  const std::vector<std::pair<std::string, std::string>> beatHeaders = {
      {"Content-Type", "application/json"}, {"X-Vorn-Relay-Token", " tok\ten "}};
  EXPECT_EQ(beat->headers, beatHeaders);

  auto bare = controlPlaneRequest("http://h", "tok", kUnregisterPath, std::nullopt);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->body, "");
  const std::vector<std::pair<std::string, std::string>> bareHeaders = {
      {"X-Vorn-Relay-Token", "tok"}};
  EXPECT_EQ(bare->headers, bareHeaders);
}

// postNoBody's failures that need no server: a URL that does not parse (shown with the
// password hidden) and a scheme the client does not speak; neither names the token.
TEST(PostNoBody, FailsOnUnusableBases) {
  const HttpClient client(ClientConfig{});
  auto parse = postNoBody(client, "127.0.0.1:8080", "secret-token", std::string(kUnregisterPath));
  ASSERT_FALSE(parse.has_value());
  EXPECT_EQ(parse.error(),
            "parse \"127.0.0.1:8080/api/v1/relay/unregister\": first path segment in URL "
            "cannot contain colon");

  auto scheme = postNoBody(client, "localhost:8080", "secret-token", std::string(kUnregisterPath));
  ASSERT_FALSE(scheme.has_value());
  EXPECT_EQ(scheme.error(),
            "POST \"localhost:8080/api/v1/relay/unregister\": unsupported protocol scheme "
            "\"localhost\"");

  auto hidden =
      postNoBody(client, "http://u:pass@h:x", "secret-token", std::string(kUnregisterPath));
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error(),
            "parse \"http://u:***@h:x/api/v1/relay/unregister\": invalid port \":x\" after host");

  auto token =
      postNoBody(client, "http://127.0.0.1:9", "secret-token\n", std::string(kUnregisterPath));
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().find("secret-token"), std::string::npos) << token.error();
}

}  // namespace
}  // namespace agent
