// The development control plane that the demo runs, driven by the agent's own client.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/hmac.h>

#include "cmd/relay-agent/controlplane/control_plane.hpp"
#include "cmd/relay-agent/controlplane/heartbeat.hpp"
#include "tests/control_plane/fixture_server.hpp"
#include "tests/control_plane/support.hpp"

// The process environment; spawnScript copies every inherited variable into the child except those
// with the same prefix as the two it sets itself.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Built by joining string literals with RELAY_SOURCE_DIR, so the build has to define that macro as
// a quoted path.
const std::string kScript = RELAY_SOURCE_DIR "/tools/dev-control-plane/dev_control_plane.py";
// Sixty-four hex digits in mixed case, which MintsCredentialsForTheKey turns pair by pair into a
// 32-byte HMAC key.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
const std::string kToken = "dev-token-for-tests";

// Returns the whole file, or an empty string when it cannot be opened; SetUp polls on that empty
// result until the script has written its port file.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the script with the token and key in its environment, never on its command line.
pid_t spawnScript(std::vector<std::string> args, const std::string& out) {
  // The test's own token and key come first, and inherited variables with the same prefix are
  // skipped, so an outside setting can neither shadow nor add to them.
  std::vector<std::string> env = {"VORN_RELAY_TOKEN=" + kToken, "VORN_TURN_HMAC_KEY=" + kKey};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("VORN_")) {
      env.emplace_back(v);
    }
  }
  // argv[0] is the interpreter's full path because posix_spawn, unlike posix_spawnp, does not
  // search PATH.
  args.insert(args.begin(), {"/usr/bin/python3", kScript});
  // These pointers point into the strings held by args and env, which stay alive until after
  // posix_spawn has returned.
  std::vector<char*> argv, envp;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes to `out`, truncated first; the dup2 that follows sends stderr to the
  // same file, so printed lines and errors end up together.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno; any failure becomes -1 for the
  // caller.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for a child of this test for at most `limit`; kills it (by its PID) after that.
int reap(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  // With WNOHANG, waitpid returns 0 while the child still runs, so this polls every 20 ms; when
  // waitpid returns -1, status stays 0.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    // Past the limit the child is killed and then reaped with a blocking wait, so no zombie is
    // left; -1 tells the caller it did not end by itself.
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return status;
}

// Each test gets a fresh script serving on a port of its own choosing, found through the port
// file, and a client configured from an empty map.
class DevControlPlane : public ::testing::Test {
 protected:
  void SetUp() override {
    // With --port 0 the system chooses the port; the script then writes the number to the port
    // file that is read below.
    pid_ = spawnScript({"serve", "--port", "0", "--port-file", dir_.path() + "/port"},
                       dir_.path() + "/out");
    ASSERT_GT(pid_, 0);
    // Polls up to 200 times 25 ms, about 5 s, for the port file to become non-empty.
    for (int i = 0; i < 200 && readFile(dir_.path() + "/port").empty(); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    const std::string port = readFile(dir_.path() + "/port");
    // When the port never appears, the script's output is printed to show why it did not start.
    ASSERT_FALSE(port.empty()) << readFile(dir_.path() + "/out");
    base_ = "http://127.0.0.1:" + port.substr(0, port.find('\n'));
  }
  void TearDown() override {
    // pid_ stays -1 when spawning failed; kill with -1 would signal every process the test may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // reap sends SIGKILL if the script has not ended within 5 s of SIGTERM.
      reap(pid_, 5s);
    }
  }
  std::string output() { return readFile(dir_.path() + "/out"); }

  // Declared before the other members, so the directory is removed only after TearDown has stopped
  // the script that writes into it.
  fixture::TempDir dir_;
  pid_t pid_ = -1;
  std::string base_;
  agent::HttpClient client_{cptest::configFrom({})};
};

// Heartbeats with the right token are printed and answered "ok"; a wrong token is refused;
// once switched to draining the agent's next beat sets the drain flag; unregister is printed.
TEST_F(DevControlPlane, AnswersBeatsAndSwitchesToDraining) {
  cptest::LogCapture log;
  std::atomic<bool> drain{false};
  // A beat with the right token logs nothing and leaves the flag false.
  agent::doBeat(client_, base_, kToken, drain);
  EXPECT_FALSE(drain.load());
  EXPECT_TRUE(log.messages().empty());

  agent::doBeat(client_, base_, "wrong", drain);
  // The script's 401 body is logged verbatim after the status.
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                R"(relay-agent: heartbeat http 401 {"error":"bad relay token"})"});
  log.clear();

  // Switches the script to draining, so the next beat must carry the directive.
  ASSERT_TRUE(agent::postNoBody(client_, base_, kToken, "/admin/drain"));
  agent::doBeat(client_, base_, kToken, drain);
  EXPECT_TRUE(drain.load());
  EXPECT_EQ(log.messages(), std::vector<std::string>{std::string(agent::kDrainLine)});

  EXPECT_TRUE(agent::postNoBody(client_, base_, kToken, std::string(agent::kUnregisterPath)));
  // The output is read once after every call, so each find below searches all that the script
  // printed during the test.
  const std::string out = output();
  EXPECT_NE(out.find("heartbeat #1 from 127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(agent::kHeartbeatReport)), std::string::npos) << out;
  EXPECT_NE(out.find("refused, wrong or missing X-Vorn-Relay-Token"), std::string::npos) << out;
  EXPECT_NE(out.find("unregister from 127.0.0.1:"), std::string::npos) << out;
}

// SIGUSR1 switches draining on as the admin path does.
TEST_F(DevControlPlane, SignalSwitchesToDraining) {
  std::atomic<bool> drain{false};
  ::kill(pid_, SIGUSR1);
  // Waits up to 100 times 20 ms for the script to report the switch, so the beat below does not
  // race the signal handler.
  for (int i = 0; i < 100 && output().find("answered draining") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  agent::doBeat(client_, base_, kToken, drain);
  EXPECT_TRUE(drain.load());
}

// Minted credentials: "v1|<expiry>|<name>" with the expiry ahead by the ttl, and the password
// the lowercase hex HMAC-SHA256 of the username under the decoded key.
TEST_F(DevControlPlane, MintsCredentialsForTheKey) {
  const std::string out = dir_.path() + "/mint";
  const pid_t pid = spawnScript({"mint", "--ttl", "600", "--name", "demo"}, out);
  ASSERT_GT(pid, 0);
  const int status = reap(pid, 10s);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(out);
  // With exceptions off, bad output gives a discarded value rather than a throw, and is_object
  // then fails.
  const auto doc = nlohmann::json::parse(readFile(out), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << readFile(out);
  const std::string username = doc.value("username", "");
  const std::string password = doc.value("password", "");

  ASSERT_TRUE(username.starts_with("v1|") && username.ends_with("|demo")) << username;
  // Drops the 3-character "v1|" prefix and the 5-character "|demo" suffix, so size minus 8 leaves
  // just the digits: "v1|12345|demo" has size 13 and gives substr(3, 5), which is "12345".
  const long long expiry = std::stoll(username.substr(3, username.size() - 8));
  const long long now = static_cast<long long>(std::time(nullptr));
  // A 10 s margin on each side of now plus 600 covers the time between minting and this check.
  EXPECT_GE(expiry, now + 590);
  EXPECT_LE(expiry, now + 610);

  unsigned char key[32];
  for (int i = 0; i < 32; ++i) {
    // Each pair of hex digits becomes one byte; stoi in base 16 accepts upper and lower case
    // alike.
    key[i] = static_cast<unsigned char>(std::stoi(kKey.substr(2 * i, 2), nullptr, 16));
  }
  unsigned char mac[32];
  unsigned int len = 0;
  // HMAC-SHA256 over the username bytes exactly as received; len comes back as the digest size of
  // 32.
  HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(username.data()),
       username.size(), mac, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    // "%02x" gives two lowercase digits per byte, and b holds those two plus the terminating NUL,
    // so hex ends up 64 characters long.
    std::snprintf(b, sizeof b, "%02x", mac[i]);
    hex += b;
  }
  EXPECT_EQ(password, hex);
}

}  // namespace
