#pragma once

// A test scene of two network namespaces (POSIX, root only): the calling thread's own, with lo
// and one end of a veth pair, and one for peers with the other end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace turn::testing {

/// Moves the calling thread into a fresh namespace for the life of the object, with a second
/// one for the peers behind a veth pair. IPv6 addresses skip duplicate address detection, since
/// a tentative address cannot be bound and both ends of the link are the test's own.
class NamespacePair {
 public:
  /// Namespaces named `prefix` and the process ID (and that with "-p" for the peers); `host`
  /// and `peers` are the addresses ("198.18.0.1/15", "2001:db8::1/64") of each end.
  NamespacePair(const std::string& prefix, std::initializer_list<const char*> host,
                std::initializer_list<const char*> peers)
      : name_(prefix + std::to_string(::getpid())), peers_(name_ + "-p") {
    if (::geteuid() != 0) {
      why_ = "needs root to create a network namespace";
      return;
    }
    const std::string n = "ip -n " + name_ + " ";
    const std::string p = "ip -n " + peers_ + " ";
    std::vector<std::string> commands = {"ip netns add " + name_, "ip netns add " + peers_,
                                         n + "link set lo up",
                                         n + "link add veth0 type veth peer name veth1",
                                         n + "link set veth1 netns " + peers_};
    const auto addressed = [&](const std::string& in, const char* address, const char* dev) {
      const std::string a(address);
      commands.push_back(in + "addr add " + a + " dev " + dev +
                         (a.find(':') != std::string::npos ? " nodad" : ""));
    };
    for (const char* a : peers) {
      addressed(p, a, "veth1");
    }
    commands.push_back(p + "link set veth1 up");
    for (const char* a : host) {
      addressed(n, a, "veth0");
    }
    commands.push_back(n + "link set veth0 up");
    for (const std::string& cmd : commands) {
      if (std::system((cmd + " 2>&1").c_str()) != 0) {
        why_ = "failed: " + cmd;
        return;
      }
    }
    original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      why_ = "cannot enter the namespace";
    }
    if (target >= 0) {
      ::close(target);
    }
  }
  ~NamespacePair() {
    if (original_ >= 0) {
      (void)::setns(original_, CLONE_NEWNET);
      ::close(original_);
    }
    if (::geteuid() == 0) {
      (void)std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
      (void)std::system(("ip netns del " + peers_ + " 2>/dev/null").c_str());
    }
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  /// Why the scene could not be built; empty when it stands.
  const std::string& why() const { return why_; }

  /// Runs `f` in the peers' namespace and returns what it returns; a socket it opens stays
  /// there.
  template <typename F>
  auto inPeers(F f) {
    const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + peers_).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0);
    auto result = f();
    EXPECT_EQ(::setns(home, CLONE_NEWNET), 0);
    ::close(target);
    ::close(home);
    return result;
  }

 private:
  std::string name_;
  std::string peers_;
  std::string why_;
  int original_ = -1;
};

}  // namespace turn::testing
