// Proxies with a real one (tinyproxy): an http base goes through HTTP_PROXY (or http_proxy);
// loopback bases, localhost and what NO_PROXY names go direct.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/relay-agent/controlplane/control_plane.hpp"
#include "cmd/relay-agent/controlplane/heartbeat.hpp"
#include "tests/control_plane/fixture_server.hpp"
#include "tests/control_plane/support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using fixture::Reply;
using fixture::Request;
using fixture::Server;

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// tinyproxy in the foreground on 127.0.0.1, stopped by its PID.
class TinyProxy {
 public:
  TinyProxy() {
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
      start();
    }
  }
  ~TinyProxy() { stop(); }

  bool running() const { return pid_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const {
    std::ifstream in(dir_.path() + "/tinyproxy.out");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void start() {
    port_ = fixture::freePort();
    const std::string conf = dir_.path() + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 8\n"
                        << "LogLevel Connect\nAllow 127.0.0.1\nViaProxyName \"tinyproxy\"\n";
    const std::string out = dir_.path() + "/tinyproxy.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {"tinyproxy", "-d", "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "tinyproxy", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      return;
    }
    pid_ = pid;
    for (int i = 0; i < 100; ++i) {
      if (accepts(port_)) {
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;  // it ended, likely because the port was taken meanwhile
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    stop();
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(20ms);
      }
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = 0;
    }
  }

  fixture::TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = 0;
};

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(proxy_.running()) << "tinyproxy did not start"; }

  // Sends one heartbeat with a client configured from `env` and returns what the control
  // plane received.
  std::vector<Request> beat(const std::map<std::string, std::string>& env,
                            const std::string& host) {
    agent::HttpClient client(cptest::configFrom(env));
    std::atomic<bool> drain{false};
    agent::doBeat(client, "http://" + host + ":" + std::to_string(server_.port()), "tok", drain);
    return server_.requests();
  }

  TinyProxy proxy_;
  Server server_{[](const Request&) { return Reply{}; }};
};

// An http base on a host that is not written as a loopback address goes through the proxy
// (tinyproxy marks what it forwards with Via); the request arrives whole.
TEST_F(Proxy, HttpBaseGoesThroughTheProxy) {
  // "127.1" names the loopback address but is not written as one, so the proxy rule applies.
  cptest::LogCapture log;
  const auto reqs = beat({{"HTTP_PROXY", proxy_.url()}}, "127.1");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].requestLine, "POST /api/v1/relay/heartbeat HTTP/1.1");
  EXPECT_NE(reqs[0].header("Via").value_or("").find("tinyproxy"), std::string::npos);
  EXPECT_EQ(reqs[0].header("X-Vorn-Relay-Token"), "tok");
  EXPECT_EQ(reqs[0].body, agent::kHeartbeatReport);
  EXPECT_NE(proxy_.log().find("POST http://"), std::string::npos) << proxy_.log();
  EXPECT_TRUE(log.messages().empty()) << ::testing::PrintToString(log.messages());
}

// The lower-case variable counts when the upper-case one is missing.
TEST_F(Proxy, LowerCaseVariableIsAFallback) {
  const auto reqs = beat({{"http_proxy", proxy_.url()}}, "127.1");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].header("Via").has_value());
}

// Loopback addresses and localhost go direct even with a proxy set, and so do hosts that
// NO_PROXY names; an https proxy setting does not apply to an http base.
TEST_F(Proxy, LoopbackLocalhostAndNoProxyGoDirect) {
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"HTTP_PROXY", proxy_.url()}}, "127.0.0.1"},
      {{{"HTTP_PROXY", proxy_.url()}}, "localhost"},
      {{{"HTTP_PROXY", proxy_.url()}, {"NO_PROXY", "example.test,127.1"}}, "127.1"},
      {{{"http_proxy", proxy_.url()}, {"no_proxy", "127.1"}}, "127.1"},
      {{{"HTTPS_PROXY", proxy_.url()}}, "127.1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto reqs = beat(cases[i].first, cases[i].second);
    ASSERT_EQ(reqs.size(), i + 1) << cases[i].second;
    EXPECT_FALSE(reqs[i].header("Via").has_value()) << i;
  }
  EXPECT_EQ(proxy_.log().find("Request"), std::string::npos) << proxy_.log();
}

// A proxy that cannot be reached is a send failure: the request really goes to it.
TEST_F(Proxy, UnreachableProxyFailsTheSend) {
  cptest::LogCapture log;
  const auto reqs =
      beat({{"HTTP_PROXY", "127.0.0.1:" + std::to_string(fixture::freePort())}}, "127.1");
  EXPECT_TRUE(reqs.empty());
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("relay-agent: heartbeat: POST \"http://127.1:")) << lines[0];
}

}  // namespace

namespace {

// What the proxy itself receives, recorded by a server standing in for it: an http request
// with the whole URL in its request line and Basic Proxy-Authorization from the proxy URL's user
// information, nothing else added; an https request as a CONNECT to the host and port.
TEST(ProxyRequests, CarryTheWholeUrlOrAConnect) {
  Server proxy([](const Request& r) {
    Reply reply;
    if (r.method() == "CONNECT") {
      reply.status = 403;
      reply.close = true;
    }
    return reply;
  });
  agent::HttpClient client(
      cptest::configFrom({{"HTTP_PROXY", "http://pu:pp@127.0.0.1:" + std::to_string(proxy.port())},
                          {"HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}}));
  cptest::LogCapture log;
  std::atomic<bool> drain{false};
  agent::doBeat(client, "http://cp.test:8080/", "tok", drain);
  agent::doBeat(client, "https://cp.test/", "tok", drain);
  const auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].requestLine, "POST http://cp.test:8080/api/v1/relay/heartbeat HTTP/1.1");
  const std::vector<std::string> want = {
      "Host: cp.test:8080",   "Proxy-Authorization: Basic cHU6cHA=", cptest::kUserAgent,
      "Content-Length: 135",  "Content-Type: application/json",      "X-Vorn-Relay-Token: tok",
      "Accept-Encoding: gzip"};
  EXPECT_EQ(reqs[0].headerLines, want);
  EXPECT_EQ(reqs[0].body, agent::kHeartbeatReport);

  EXPECT_EQ(reqs[1].requestLine, "CONNECT cp.test:443 HTTP/1.1");
  EXPECT_EQ(reqs[1].header("X-Vorn-Relay-Token"), std::nullopt);  // the token stays in the tunnel
  EXPECT_EQ(reqs[1].header("Proxy-Connection"), std::nullopt);
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("relay-agent: heartbeat: POST \"https://cp.test/api/v1/relay/"
                           "heartbeat\": "))
      << lines[0];
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("pp@"), std::string::npos) << l;
  }
}

}  // namespace
