// TLS: verified against the trusted roots, here a test CA made at test time and handed to the
// client through SSL_CERT_FILE, with the URL's host as server name; HTTP/2 offered.
#include <cstdlib>

#include <gtest/gtest.h>

#include "cmd/relay-agent/controlplane/control_plane.hpp"
#include "cmd/relay-agent/controlplane/heartbeat.hpp"
#include "tests/control_plane/fixture_server.hpp"
#include "tests/control_plane/support.hpp"

namespace {

using fixture::Reply;
using fixture::Request;
using fixture::Server;

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = fixture::makeTestPki(dir_.path());
    ASSERT_TRUE(pki.has_value()) << "openssl could not make the test certificates";
    pki_ = *pki;
    ::setenv("SSL_CERT_FILE", pki_.caFile.c_str(), 1);
    client_ = std::make_unique<agent::HttpClient>(agent::ClientConfig::fromEnvironment());
    ::unsetenv("SSL_CERT_FILE");
  }

  fixture::TempDir dir_;
  fixture::TestPki pki_;
  std::unique_ptr<agent::HttpClient> client_;
};

Reply draining() {
  Reply r;
  r.body = R"({"status":"draining"})";
  return r;
}

// A certificate from the trusted CA for the URL's host is accepted; the host is sent as server
// name, and HTTP/2 is offered beside HTTP/1.1.
TEST_F(Tls, AcceptsTheServerOfTheUrlsHost) {
  Server server([](const Request&) { return draining(); }, pki_.localhost);
  cptest::LogCapture log;
  std::atomic<bool> drain{false};
  const std::string base = "https://localhost:" + std::to_string(server.port());
  agent::doBeat(*client_, base, "tok", drain);
  EXPECT_TRUE(log.messages() == std::vector<std::string>{std::string(agent::kDrainLine)})
      << ::testing::PrintToString(log.messages());
  EXPECT_TRUE(drain.load());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].requestLine, "POST /api/v1/relay/heartbeat HTTP/1.1");
  EXPECT_EQ(reqs[0].headerLines.front(), "Host: localhost:" + std::to_string(server.port()));
  EXPECT_EQ(reqs[0].body, agent::kHeartbeatReport);
  EXPECT_EQ(server.serverNames(), std::vector<std::string>{"localhost"});
  const auto offers = server.alpnOffers();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0], (std::vector<std::string>{"h2", "http/1.1"}));

  // An address as host is checked against the certificate's addresses.
  EXPECT_TRUE(
      agent::postNoBody(*client_, server.base(), "tok", std::string(agent::kUnregisterPath)));
}

// A certificate for another host fails the send, and nothing reaches the server.
TEST_F(Tls, RefusesACertificateForAnotherHost) {
  Server server([](const Request&) { return draining(); }, pki_.otherHost);
  cptest::LogCapture log;
  std::atomic<bool> drain{false};
  const std::string base = "https://localhost:" + std::to_string(server.port());
  agent::doBeat(*client_, base, "tok", drain);
  EXPECT_FALSE(drain.load());
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("relay-agent: heartbeat: POST \"" + base +
                                   "/api/v1/relay/heartbeat\": "))
      << lines[0];
  EXPECT_NE(lines[0].find("localhost"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

// Without the test CA among the trusted roots the same server is refused.
TEST_F(Tls, RefusesAnUntrustedCertificate) {
  Server server([](const Request&) { return draining(); }, pki_.localhost);
  agent::HttpClient plain(cptest::configFrom({}));
  auto got = agent::postNoBody(plain, "https://localhost:" + std::to_string(server.port()), "tok",
                               std::string(agent::kUnregisterPath));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("certificate"), std::string::npos) << got.error();
  EXPECT_TRUE(server.requests().empty());
}

// A redirect from https to http sends no Referer, and no relay token over the plain connection.
TEST_F(Tls, NoRefererFromHttpsToHttp) {
  Server plain([](const Request&) { return Reply{}; });
  Server secure(
      [&](const Request&) {
        Reply r;
        r.status = 302;
        r.headers = {{"Location", plain.base() + "/plain"}};
        return r;
      },
      pki_.localhost);
  std::atomic<bool> drain{false};
  agent::doBeat(*client_, "https://localhost:" + std::to_string(secure.port()), "tok", drain);
  const auto reqs = plain.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].requestLine, "GET /plain HTTP/1.1");
  EXPECT_EQ(reqs[0].header("Referer"), std::nullopt);
  EXPECT_EQ(reqs[0].header("X-Vorn-Relay-Token"), std::nullopt);
}

}  // namespace
