// The agent's control-plane traffic seen from a recording control plane while the built
// relay-agent runs as a child: a heartbeat at once, the drain directive (after which an Allocate
// is refused), and the unregister call at a stop, which always ends with status 0, also when
// the control plane is gone or hangs.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/relayturn/turncred.hpp"
#include "tests/control_plane/fixture_server.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fixture::Reply;
using fixture::Request;
using fixture::Server;

constexpr const char* kBinary = RELAY_AGENT_BIN;
const std::string kToken = "cp-process-token-5d1e";
const std::string kKey = "5ec7e70011223344556677889900aabbccddeeff5ec7e70011223344556677aa";
const std::string kReport =
    R"({"activeSessions":0,"cpuPct":0,"egressMbps":0,"ingressMbps":0,"jitterMs":0,)"
    R"("memPct":0,"packetLossPct":0,"rttMs":0,"udpReachable":false})";

// The agent started with its settings in VORN_* variables, its standard error in a file.
class Agent {
 public:
  Agent(const std::string& apiBase, const std::string& errFile, int udpPort = 0,
        std::vector<std::string> args = {})
      : errFile_(errFile) {
    std::vector<std::string> env = {"VORN_API_BASE=" + apiBase, "VORN_RELAY_TOKEN=" + kToken,
                                    "VORN_TURN_HMAC_KEY=" + kKey, "VORN_PUBLIC_IP=127.0.0.1",
                                    "VORN_RELAY_UDP_PORT=" + std::to_string(udpPort)};
    std::vector<char*> envp;
    for (auto& e : env) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    args.insert(args.begin(), kBinary);
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, kBinary, &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Agent() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string err() const {
    std::ifstream in(errFile_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits until standard error holds `text`, for at most `limit`.
  bool waitForErr(const std::string& text, std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    while (err().find(text) == std::string::npos) {
      if (Clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Waits for the exit for at most `limit`; kills the agent (by its PID) after that.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status_ = status;
        return std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    status_ = status;
    return status;
  }

 private:
  std::string errFile_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool exitedZero(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Signals are caught once the start line is out and the handlers are in; the agent registers
// them right after starting the heartbeat loop, so wait for the handlers before signalling.
bool catchesStopSignals(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigCgt:", 0) == 0) {
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        const unsigned long long want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
        if ((mask & want) == want) {
          return true;
        }
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A UDP port on the wildcard address that was free a moment ago, picked by the system.
int freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One Allocate with the credentials, made by aioice's STUN codec; its one-line verdict.
std::string allocate(const std::string& dir, int port, const std::string& username,
                     const std::string& password) {
  const std::string out = dir + "/allocate.out";
  std::vector<std::string> args = {"/usr/bin/python3", RELAY_SOURCE_DIR
                                   "/tests/process_control_plane/allocate.py",
                                   std::to_string(port), username, password};
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return "cannot run allocate.py";
  }
  int status = 0;
  const auto end = Clock::now() + 20s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  return line;
}

class ControlPlaneProcess : public ::testing::Test {
 protected:
  std::string errFile() const { return dir_.path() + "/agent.err"; }
  fixture::TempDir dir_;
};

// Start-up sends the heartbeat at once (the default interval is 15 s); a stop sends the
// unregister POST without a body and the agent exits 0. The token is never printed.
TEST_F(ControlPlaneProcess, HeartbeatAtOnceAndUnregisterAtStop) {
  Server server([](const Request&) { return Reply{}; });
  const auto started = Clock::now();
  Agent agent(server.base(), errFile());
  ASSERT_GT(agent.pid(), 0);
  ASSERT_TRUE(server.waitForRequests(1, 10s)) << agent.err();
  auto reqs = server.requests();
  EXPECT_LT(reqs[0].received - started, 10s);
  EXPECT_EQ(reqs[0].requestLine, "POST /api/v1/relay/heartbeat HTTP/1.1");
  EXPECT_EQ(reqs[0].header("X-Vorn-Relay-Token"), kToken);
  EXPECT_EQ(reqs[0].body, kReport);

  ASSERT_TRUE(catchesStopSignals(agent.pid(), 10s));
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  const auto status = agent.waitExit(10s);
  EXPECT_TRUE(exitedZero(status)) << agent.err();
  reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u) << agent.err();
  EXPECT_EQ(reqs[1].requestLine, "POST /api/v1/relay/unregister HTTP/1.1");
  EXPECT_EQ(reqs[1].header("Content-Length"), "0");
  EXPECT_EQ(reqs[1].header("Content-Type"), std::nullopt);
  EXPECT_EQ(reqs[1].header("X-Vorn-Relay-Token"), kToken);
  EXPECT_EQ(reqs[1].body, "");
  const std::string err = agent.err();
  EXPECT_NE(err.find("relay-agent: shutting down (draining)\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("heartbeat"), std::string::npos) << err;  // a 200 is not logged
  EXPECT_EQ(err.find(kToken), std::string::npos) << err;
}

// A drain directive in the answer to the first heartbeat is logged by the running agent, which
// goes on serving until stopped.
TEST_F(ControlPlaneProcess, DrainDirectiveIsLogged) {
  Server server([](const Request& r) {
    Reply reply;
    if (r.target().ends_with("/heartbeat")) {
      reply.body = R"({"status":"draining"})";
    }
    return reply;
  });
  Agent agent(server.base(), errFile());
  ASSERT_GT(agent.pid(), 0);
  EXPECT_TRUE(agent.waitForErr(
      "relay-agent: server asked for drain; rejecting new TURN sessions\n", 10s))
      << agent.err();
  int status = 0;
  EXPECT_EQ(::waitpid(agent.pid(), &status, WNOHANG), 0) << "the agent ended on a drain";
  ASSERT_TRUE(catchesStopSignals(agent.pid(), 10s));
  ASSERT_EQ(::kill(agent.pid(), SIGINT), 0);
  EXPECT_TRUE(exitedZero(agent.waitExit(10s))) << agent.err();
}

// A drain directive makes the following Allocate get 400, where the same credentials got an
// allocation before it.
TEST_F(ControlPlaneProcess, DrainDirectiveRefusesTheNextAllocate) {
  std::atomic<bool> draining{false};
  Server server([&](const Request& r) {
    Reply reply;
    if (r.target().ends_with("/heartbeat") && draining) {
      reply.body = R"({"status":"draining"})";
    }
    return reply;
  });
  const int udp = freeUdpPort();
  Agent agent(server.base(), errFile(), udp, {"-heartbeat-sec", "5"});
  ASSERT_GT(agent.pid(), 0);
  ASSERT_TRUE(agent.waitForErr("relay-agent: TURN udp/0.0.0.0:" + std::to_string(udp), 10s))
      << agent.err();
  const auto key = relayturn::DecodeHMACKey(kKey);
  ASSERT_TRUE(key.has_value());
  const std::string username =
      "v1|" + std::to_string(static_cast<long long>(std::time(nullptr)) + 600) + "|proc";
  const std::string password = relayturn::PasswordForUsername(*key, username);

  EXPECT_EQ(allocate(dir_.path(), udp, username, password), "allocate: ok");
  draining = true;
  ASSERT_TRUE(agent.waitForErr(
      "relay-agent: server asked for drain; rejecting new TURN sessions\n", 15s))
      << agent.err();
  EXPECT_EQ(allocate(dir_.path(), udp, username, password), "allocate: error 400");

  ASSERT_TRUE(catchesStopSignals(agent.pid(), 10s));
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  EXPECT_TRUE(exitedZero(agent.waitExit(10s))) << agent.err();
}

// With the control plane unreachable a stop still completes at once with status 0.
TEST_F(ControlPlaneProcess, StopCompletesWhenTheControlPlaneIsUnreachable) {
  Agent agent("http://127.0.0.1:" + std::to_string(fixture::freePort()), errFile());
  ASSERT_GT(agent.pid(), 0);
  ASSERT_TRUE(agent.waitForErr("relay-agent: heartbeat: POST ", 10s)) << agent.err();
  ASSERT_TRUE(catchesStopSignals(agent.pid(), 10s));
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  EXPECT_TRUE(exitedZero(agent.waitExit(10s))) << agent.err();
  EXPECT_LT(Clock::now() - sent, 5s);
}

// A control plane that accepts every request and never answers holds neither the heartbeat
// loop nor the stop: the unregister call reaches it, gives up after its bound, and the agent
// exits 0.
TEST_F(ControlPlaneProcess, StopCompletesWhenTheControlPlaneHangs) {
  Server server([](const Request&) {
    Reply r;
    r.hang = true;
    return r;
  });
  Agent agent(server.base(), errFile());
  ASSERT_GT(agent.pid(), 0);
  ASSERT_TRUE(server.waitForRequests(1, 10s)) << agent.err();  // the beat now hangs
  ASSERT_TRUE(catchesStopSignals(agent.pid(), 10s));
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  ASSERT_TRUE(server.waitForRequests(2, 10s)) << agent.err();
  EXPECT_EQ(server.requests()[1].requestLine, "POST /api/v1/relay/unregister HTTP/1.1");
  const auto status = agent.waitExit(30s);
  EXPECT_TRUE(exitedZero(status)) << agent.err();
  const auto took = Clock::now() - sent;
  EXPECT_GE(took, 5s);   // the unregister call's bound
  EXPECT_LT(took, 15s);
}

}  // namespace
