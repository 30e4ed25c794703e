// Allocate when the process runs out of descriptors, which needs POSIX resource limits.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>

#include "turn/server/test_support.hpp"

namespace turn::testing {
namespace {

// When the process has no descriptors left, Allocate answers 508 and everyone else is served.
TEST(Allocate, OutOfDescriptorsGives508) {
  Harness h;
  auto c = h.client();
  auto other = h.client();
  ASSERT_TRUE(other->allocate());
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Fill every free descriptor below a low limit, then lower the limit to it.
  std::vector<std::unique_ptr<udp::socket>> hogs;
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    auto s = std::make_unique<udp::socket>(h.io);
    std::error_code ec;
    s->open(udp::v4(), ec);
    if (ec) {
      break;
    }
    hogs.push_back(std::move(s));
  }
  auto refused = c->allocate();
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->errorCode(), 508);
  EXPECT_TRUE(h.log.contains("Too many open files")) << h.log.all();
  EXPECT_TRUE(other->unanswered(Bytes{}));
  auto refreshed = other->call(Method::Refresh, [](MessageBuilder& b) {
    b.addU32(Attr::Lifetime, 600);
  });
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->msg.cls, Class::Success);
  hogs.clear();
  auto retried = c->allocate();
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->msg.cls, Class::Success);
}

}  // namespace
}  // namespace turn::testing
