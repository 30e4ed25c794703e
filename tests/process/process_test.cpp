// The built relay-agent run as a child process: what it writes, how it ends, and what it
// leaves open. The control-plane base URL always points at a closed loopback port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/relay-agent/platform/log_test_support.hpp"
#include "cmd/relay-agent/settings.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kBinary = RELAY_AGENT_BIN;
// Never to be seen in any output.
constexpr std::string_view kToken = "tok-7f3a-do-not-print";
constexpr std::string_view kKey =
    "5ec7e70011223344556677889900aabbccddeeff5ec7e70011223344556677aa";
constexpr std::string_view kDraining = "relay-agent: shutting down (draining)\n";

// The usage text with the built-in defaults (its bytes are checked in the settings' tests).
std::string usage() {
  agent::Settings defaults;
  defaults.apiBase = agent::kDefaultApiBase;
  return agent::usageText(kBinary, defaults);
}

// The log lines of `text` without their date prefix; a line lacking one is kept whole and
// marked, so that a comparison shows it. The heartbeat's failure lines are left out: the
// control plane here is a closed port, so each beat logs one, at moments no test controls
// (tests/control_plane and tests/process_control_plane check them). So is the warning about
// socket buffers, which depends on this host's limits.
std::vector<std::string> logMessages(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, end - start);
    if (agent::testing::hasDatePrefix(line) && (line.substr(20).starts_with("relay-agent: heartbeat: ") ||
                                line.substr(20).starts_with("relay-agent: warning: socket "))) {
      start = end;
      continue;
    }
    out.push_back(agent::testing::hasDatePrefix(line) ? line.substr(20) : "NO PREFIX: " + line);
    start = end;
  }
  return out;
}

// A loopback TCP port that nothing listens on: bound, read, closed.
std::string closedApiBase() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot find a closed port: " << std::strerror(errno);
  }
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// A UDP socket held on the IPv4 wildcard and a port the system picks, for as long as it lives.
struct BusyUdpPort {
  BusyUdpPort() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot bind a UDP port: " << std::strerror(errno);
    }
    port = ntohs(addr.sin_port);
  }
  ~BusyUdpPort() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// One run of the agent: its PID, its two output streams as read so far, and how it ended.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kBinary));
    for (const auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) {
      envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execve(kBinary, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
  }

  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    closeFd(outFd_);
    closeFd(errFd_);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& err() const { return err_; }
  const std::string& out() const { return out_; }

  // Reads output until `done` holds or `timeout` passes; returns whether it held.
  bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() >= deadline) {
        return false;
      }
      pump(10ms);
    }
    return true;
  }

  bool readUntilErrContains(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    return readUntil([&] { return err_.find(text) != std::string::npos; }, timeout);
  }

  // Waits for the process to end (reading its output to the end) for at most `timeout`;
  // kills it if it does not. Returns the wait status, or nothing after a kill.
  std::optional<int> waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
        exitedAt_ = Clock::now();
        break;
      }
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status_ = status;
        pump(0ms);
        return std::nullopt;
      }
      pump(10ms);
    }
    while (outFd_ >= 0 || errFd_ >= 0) {
      pump(100ms);
    }
    return status_;
  }

  Clock::time_point exitedAt() const { return exitedAt_; }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  // Waits up to `wait` for output and appends what is there; an fd at end of file is closed.
  void pump(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) {
      return;
    }
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
      return;
    }
    drain(fds[0], outFd_, out_);
    drain(fds[1], errFd_, err_);
  }

  static void drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      return;
    }
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      closeFd(fd);
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
  Clock::time_point exitedAt_;
};

// Whether the process has installed handlers for every stop signal (SigCgt in its status).
bool catchesStopSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      const auto bit = [](int sig) { return 1ULL << (sig - 1); };
      return (mask & bit(SIGINT)) && (mask & bit(SIGTERM)) && (mask & bit(SIGHUP));
    }
  }
  return false;
}

// The local ports of the UDP sockets the process holds, from /proc.
std::vector<int> udpPortsOf(pid_t pid) {
  std::vector<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fdDir.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      char target[256];
      const std::string path = fdDir + "/" + e->d_name;
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      if (n > 0) {
        std::string t(target, static_cast<std::size_t>(n));
        if (t.rfind("socket:[", 0) == 0) {
          inodes.push_back(t.substr(8, t.size() - 9));
        }
      }
    }
    ::closedir(dir);
  }
  std::vector<int> ports;
  for (const char* table : {"udp", "udp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode;
      for (const auto& mine : inodes) {
        if (mine == inode) {
          ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
      }
    }
  }
  return ports;
}

class AgentProcess : public ::testing::Test {
 protected:
  // The sanitizer settings of this run and nothing else from the environment, so no VORN_*
  // variable of the caller leaks in.
  std::vector<std::string> baseEnv() const {
    std::vector<std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) {
        env.push_back(std::string(name) + "=" + v);
      }
    }
    return env;
  }

  // Flags for a valid start on `port`, with the control plane at a closed port.
  std::vector<std::string> validFlags(const std::string& port,
                                      const std::string& publicIp = "127.0.0.1") const {
    return {"-api-base",       apiBase_,     "-token", std::string(kToken), "-turn-hmac-key",
            std::string(kKey), "-public-ip", publicIp, "-udp-port",         port};
  }

  Child& start(const std::vector<std::string>& args, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env = baseEnv();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    children_.push_back(std::make_unique<Child>(args, env));
    return *children_.back();
  }

  // Starts a valid agent and waits until it serves and catches the stop signals.
  Child& startServing() {
    Child& child = start(validFlags("0"));
    EXPECT_TRUE(child.readUntilErrContains("relay-agent: TURN udp/")) << child.err();
    EXPECT_TRUE(child.readUntil([&] { return catchesStopSignals(child.pid()); }, 10s))
        << "the stop signals were never registered";
    return child;
  }

  void TearDown() override {
    for (auto& child : children_) {
      child->waitExit(5s);
      for (std::string_view secret : {kToken, kKey, kKey.substr(0, 16), kKey.substr(48)}) {
        EXPECT_EQ(child->err().find(secret), std::string::npos) << child->err();
        EXPECT_EQ(child->out().find(secret), std::string::npos) << child->out();
      }
    }
    children_.clear();
  }

  std::string apiBase_ = closedApiBase();
  std::vector<std::unique_ptr<Child>> children_;
};

// Help, in each spelling, prints the usage text alone and exits 0 before anything else runs:
// the busy port it was also given would otherwise end it with status 1.
TEST_F(AgentProcess, HelpExitsZeroAndOpensNoSocket) {
  BusyUdpPort busy;
  for (const char* help : {"-h", "-help", "--h", "--help"}) {
    SCOPED_TRACE(help);
    std::vector<std::string> args = validFlags(std::to_string(busy.port));
    args.push_back(help);
    Child& child = start(args, {"VORN_RELAY_TOKEN=" + std::string(kToken),
                                "VORN_TURN_HMAC_KEY=" + std::string(kKey)});
    const auto status = child.waitExit(10s);
    ASSERT_TRUE(status.has_value()) << "still running after help";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(child.err(), usage());
    EXPECT_EQ(child.out(), "");
  }
}

// Every bad setting ends start-up with its one message and status, and nothing starts.
TEST_F(AgentProcess, BadSettingsEndStartUpWithTheirMessage) {
  BusyUdpPort busy;
  const std::string key(kKey);
  const std::string badKey = key.substr(0, 20) + "g" + key.substr(21);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string want;  // the whole of stderr; log lines compared without their prefix
    bool logged;
  } cases[] = {
      {"bad key",
       {"-token", std::string(kToken), "-turn-hmac-key", badKey, "-public-ip", "127.0.0.1",
        "-udp-port", "0", "-api-base", apiBase_},
       1,
       "relay-agent: bad turn key: encoding/hex: invalid byte: U+0067 'g'\n",
       true},
      {"missing token",
       {"-turn-hmac-key", key, "-public-ip", "127.0.0.1", "-udp-port", "0", "-api-base", apiBase_},
       1,
       "relay-agent: need -token, -turn-hmac-key (64 hex), and -public-ip (or VORN_* env vars)\n",
       true},
      {"port in use", validFlags(std::to_string(busy.port)), 1,
       "relay-agent: udp listen: " + std::make_error_code(std::errc::address_in_use).message() +
           "\n",
       true},
      {"port out of range", validFlags("65536"), 1,
       "relay-agent: udp listen: address 65536: invalid port\n", true},
      {"bad integer flag",
       {"-token", std::string(kToken), "-udp-port", "abc"},
       2,
       "invalid value \"abc\" for flag -udp-port: parse error\n" + usage(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child& child = start(c.args);
    const auto status = child.waitExit(10s);
    ASSERT_TRUE(status.has_value()) << "still running: " << child.err();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
    if (c.logged) {
      EXPECT_EQ(logMessages(child.err()), std::vector<std::string>{c.want});
    } else {
      EXPECT_EQ(child.err(), c.want);
    }
  }
}

// A host name as public-ip passes validation, opens the socket and ends start-up at assembly.
TEST_F(AgentProcess, HostNameAsPublicIpEndsAtAssembly) {
  Child& child = start(validFlags("0", "relay.example.com"));
  const auto status = child.waitExit(10s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const auto lines = logMessages(child.err());
  ASSERT_EQ(lines.size(), 1u) << child.err();
  EXPECT_EQ(lines[0].rfind("relay-agent: turn server: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("valid IP address"), std::string::npos) << lines[0];
}

// With udp-port 0 the system picks the port the agent holds, and the start line still shows 0.
TEST_F(AgentProcess, PortZeroStartsAndTheStartLineShowsZero) {
  Child& child = startServing();
  EXPECT_EQ(logMessages(child.err()),
            std::vector<std::string>{"relay-agent: TURN udp/0.0.0.0:0 relay=127.0.0.1 "
                                     "realm=vorn.relay\n"});
  const std::vector<int> ports = udpPortsOf(child.pid());
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_NE(ports[0], 0);
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  const auto status = child.waitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// Settings from the environment alone: trimmed, and the start line shows the trimmed address.
TEST_F(AgentProcess, StartsFromEnvironmentVariables) {
  Child& child = start({}, {"VORN_API_BASE=" + apiBase_, "VORN_RELAY_TOKEN=" + std::string(kToken),
                            "VORN_TURN_HMAC_KEY= " + std::string(kKey) + "\t",
                            "VORN_PUBLIC_IP= 127.0.0.1\n", "VORN_RELAY_UDP_PORT= 0 "});
  ASSERT_TRUE(child.readUntilErrContains("relay-agent: TURN udp/")) << child.err();
  ASSERT_TRUE(child.readUntil([&] { return catchesStopSignals(child.pid()); }, 10s));
  EXPECT_EQ(logMessages(child.err()),
            std::vector<std::string>{"relay-agent: TURN udp/0.0.0.0:0 relay=127.0.0.1 "
                                     "realm=vorn.relay\n"});
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  const auto status = child.waitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

class StopSignal : public AgentProcess, public ::testing::WithParamInterface<int> {};

// SIGINT, SIGTERM and SIGHUP each give the draining line and exit 0 after the 300 ms pause.
TEST_P(StopSignal, DrainsAndExitsZeroAfterThePause) {
  Child& child = startServing();
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(child.pid(), GetParam()), 0);
  const auto status = child.waitExit(10s);
  ASSERT_TRUE(status.has_value()) << "still running: " << child.err();
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const auto took = child.exitedAt() - sent;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(logMessages(child.err()),
            (std::vector<std::string>{
                "relay-agent: TURN udp/0.0.0.0:0 relay=127.0.0.1 realm=vorn.relay\n",
                std::string(kDraining)}));
}

INSTANTIATE_TEST_SUITE_P(StopSignals, StopSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return "SIG" + std::string(sigabbrev_np(info.param)); });

// Secrets read from files, as a service manager's credentials hand them over: the agent starts
// and serves, warns once of the file its group may read, and never prints either secret.
TEST_F(AgentProcess, ReadsSecretsFromFiles) {
  char tmpl[] = "/tmp/relay-agent-secrets-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string tokenFile = dir + "/relay-token";
  const std::string keyFile = dir + "/turn-hmac-key";
  std::ofstream(tokenFile) << kToken << "\n";
  std::ofstream(keyFile) << kKey << "\n";
  ASSERT_EQ(::chmod(tokenFile.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(keyFile.c_str(), 0640), 0);
  Child& child = start({"-api-base", apiBase_, "-public-ip", "127.0.0.1", "-udp-port", "0"},
                       {"VORN_RELAY_TOKEN_FILE=" + tokenFile, "VORN_TURN_HMAC_KEY_FILE=" + keyFile});
  EXPECT_TRUE(child.readUntilErrContains("relay-agent: TURN udp/")) << child.err();
  ASSERT_TRUE(child.readUntil([&] { return catchesStopSignals(child.pid()); }, 10s));
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  ASSERT_TRUE(child.waitExit(10s).has_value());
  EXPECT_EQ(logMessages(child.err()),
            (std::vector<std::string>{
                "relay-agent: warning: -turn-hmac-key-file " + keyFile +
                    " is readable by group or others; let only the agent's user read it (chmod "
                    "600)\n",
                "relay-agent: TURN udp/0.0.0.0:0 relay=127.0.0.1 realm=vorn.relay\n",
                std::string(kDraining)}));
  std::filesystem::remove_all(dir);
}

// Further signals during shutdown change nothing: one draining line, the full pause, exit 0.
TEST_F(AgentProcess, SecondSignalDuringShutdownChangesNothing) {
  Child& child = startServing();
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  ASSERT_TRUE(child.readUntilErrContains(kDraining)) << child.err();
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  const auto status = child.waitExit(10s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_GE(child.exitedAt() - sent, 300ms);
  EXPECT_EQ(logMessages(child.err()),
            (std::vector<std::string>{
                "relay-agent: TURN udp/0.0.0.0:0 relay=127.0.0.1 realm=vorn.relay\n",
                std::string(kDraining)}));
}

}  // namespace
