#include "cmd/relay-agent/auth/auth_hook.hpp"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using turn::AuthKey;

relayturn::RelayKey sequentialKey() {
  relayturn::RelayKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(i);
  }
  return key;
}

AuthKey fromHex(std::string_view hex) {
  AuthKey out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Long-term keys under the key 00 01 .. 1f, computed independently with Python's hmac and
// hashlib: MD5(username ":vorn.relay:" hex(HMAC-SHA256(key, username))).
const AuthKey kAlice = fromHex("40460b5307f0f7d096837cb3903defd9");  // v1|1700000000|alice
const AuthKey kAlicePadded =
    fromHex("74933e0eb64b2cb2e6793ea4399b95f3");  // v1|+0001700000000|alice
const AuthKey kEmptyThirdField = fromHex("f6fef766ae4116a11796d97750c712d2");  // v1|1700000000|

constexpr std::int64_t kExpiry = 1700000000;
const asio::ip::udp::endpoint kClientV4{asio::ip::make_address("192.0.2.10"), 50000};
const asio::ip::udp::endpoint kClientV6{asio::ip::make_address("2001:db8::1"), 3478};
constexpr turn::AuthScope kNew = turn::AuthScope::NewAllocation;
constexpr turn::AuthScope kExisting = turn::AuthScope::ExistingAllocation;

// The hook over usernames, realms, times (grace boundary at expiry + 10 and + 11) and the
// drain flag: it answers the RFC 5389 long-term key or refuses, and reads the clock only
// once the drain flag and the realm have passed.
TEST(AuthHook, DecidesInOrderAndAnswersTheLongTermKey) {
  struct Case {
    std::string name;
    std::string username;
    std::string realm;
    std::int64_t now;
    bool drain;
    std::optional<AuthKey> want;
    int clockReads;
  } cases[] = {
      {"long before expiry", "v1|1700000000|alice", "vorn.relay", 1, false, kAlice, 1},
      {"at expiry", "v1|1700000000|alice", "vorn.relay", kExpiry, false, kAlice, 1},
      {"at expiry + 10", "v1|1700000000|alice", "vorn.relay", kExpiry + 10, false, kAlice, 1},
      {"at expiry + 11", "v1|1700000000|alice", "vorn.relay", kExpiry + 11, false, std::nullopt, 1},
      {"sign and leading zeros", "v1|+0001700000000|alice", "vorn.relay", kExpiry + 10, false,
       kAlicePadded, 1},
      {"empty third field", "v1|1700000000|", "vorn.relay", kExpiry, false, kEmptyThirdField, 1},
      {"draining", "v1|1700000000|alice", "vorn.relay", kExpiry, true, std::nullopt, 0},
      {"draining and wrong realm", "v1|1700000000|alice", "other", kExpiry, true, std::nullopt, 0},
      {"realm in other case", "v1|1700000000|alice", "Vorn.Relay", kExpiry, false, std::nullopt, 0},
      {"realm with a trailing blank", "v1|1700000000|alice", "vorn.relay ", kExpiry, false,
       std::nullopt, 0},
      {"empty realm", "v1|1700000000|alice", "", kExpiry, false, std::nullopt, 0},
      {"realm with a trailing NUL", "v1|1700000000|alice", std::string("vorn.relay\0", 11), kExpiry,
       false, std::nullopt, 0},
      {"version V1", "V1|1700000000|alice", "vorn.relay", 1, false, std::nullopt, 1},
      {"expiry 0", "v1|0|alice", "vorn.relay", -100, false, std::nullopt, 1},
      {"negative expiry", "v1|-5|alice", "vorn.relay", -100, false, std::nullopt, 1},
      {"expiry not a number", "v1|soon|alice", "vorn.relay", 1, false, std::nullopt, 1},
      {"blanks around the expiry", "v1| 1700000000 |alice", "vorn.relay", 1, false, std::nullopt,
       1},
      {"two fields", "v1|1700000000", "vorn.relay", 1, false, std::nullopt, 1},
      {"four fields", "v1|1700000000|alice|x", "vorn.relay", 1, false, std::nullopt, 1},
  };
  // Without a graceful drain, what the request acts on changes nothing.
  for (const auto& c : cases) {
    for (const turn::AuthScope scope : {kNew, kExisting}) {
      SCOPED_TRACE(c.name + (scope == kNew ? " (new)" : " (existing)"));
      std::atomic<bool> drain{c.drain};
      int reads = 0;
      auto hook = agent::makeAuthHook(drain, sequentialKey(), [&] {
        ++reads;
        return c.now;
      });
      EXPECT_EQ(hook(c.username, c.realm, kClientV4, scope), c.want);
      EXPECT_EQ(reads, c.clockReads);
    }
  }
}

// A graceful drain refuses a new allocation and lets a request on an existing one through to
// the other checks, which still refuse a wrong realm or an expired username; the strict drain
// (graceful clear, or not given) refuses both. Both flags are read on every call.
TEST(AuthHook, GracefulDrainServesExistingAllocationsOnly) {
  struct Case {
    const char* name;
    bool drain;
    std::optional<bool> graceful;  // none: the hook is built without the flag
    turn::AuthScope scope;
    std::string realm;
    std::int64_t now;
    std::optional<AuthKey> want;
    std::uint64_t refusedDraining;
  };
  const Case cases[] = {
      {"serving, new", false, true, kNew, "vorn.relay", kExpiry, kAlice, 0},
      {"serving, existing", false, true, kExisting, "vorn.relay", kExpiry, kAlice, 0},
      {"graceful drain, new", true, true, kNew, "vorn.relay", kExpiry, std::nullopt, 1},
      {"graceful drain, existing", true, true, kExisting, "vorn.relay", kExpiry, kAlice, 0},
      {"graceful drain, existing, wrong realm", true, true, kExisting, "other", kExpiry,
       std::nullopt, 0},
      {"graceful drain, existing, expired", true, true, kExisting, "vorn.relay", kExpiry + 11,
       std::nullopt, 0},
      {"strict drain, existing", true, false, kExisting, "vorn.relay", kExpiry, std::nullopt, 1},
      {"no mode given, existing", true, std::nullopt, kExisting, "vorn.relay", kExpiry,
       std::nullopt, 1},
      {"graceful mode, not draining, new", false, true, kNew, "vorn.relay", kExpiry, kAlice, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> drain{c.drain};
    std::atomic<bool> graceful{c.graceful.value_or(false)};
    auto refusals = std::make_shared<agent::HookRefusals>();
    auto hook = agent::makeAuthHook(drain, sequentialKey(), [&] { return c.now; }, refusals,
                                    c.graceful ? &graceful : nullptr);
    EXPECT_EQ(hook("v1|1700000000|alice", c.realm, kClientV4, c.scope), c.want);
    EXPECT_EQ(refusals->draining, c.refusedDraining);
  }

  // Switched to graceful after the hook was built (as a stop with a grace does), the next call
  // already serves the existing allocation.
  std::atomic<bool> drain{true};
  std::atomic<bool> graceful{false};
  auto hook = agent::makeAuthHook(drain, sequentialKey(), [] { return kExpiry; }, nullptr,
                                  &graceful);
  EXPECT_EQ(hook("v1|1700000000|alice", "vorn.relay", kClientV4, kExisting), std::nullopt);
  graceful.store(true);
  EXPECT_EQ(hook("v1|1700000000|alice", "vorn.relay", kClientV4, kExisting), kAlice);
  EXPECT_EQ(hook("v1|1700000000|alice", "vorn.relay", kClientV4, kNew), std::nullopt);
}

// The flag is read on every call: a hook built before draining refuses once the flag is set,
// whatever the client's address.
TEST(AuthHook, RefusesEverythingOnceDraining) {
  std::atomic<bool> drain{false};
  auto hook = agent::makeAuthHook(drain, sequentialKey(), [] { return kExpiry; });
  EXPECT_EQ(hook("v1|1700000000|alice", "vorn.relay", kClientV4, kNew), kAlice);
  EXPECT_EQ(hook("v1|1700000000|alice", "vorn.relay", kClientV6, kNew), kAlice);
  drain.store(true);
  EXPECT_EQ(hook("v1|1700000000|alice", "vorn.relay", kClientV4, kNew), std::nullopt);
  EXPECT_EQ(hook("v1|1700000000|alice", "vorn.relay", kClientV6, kExisting), std::nullopt);
}

// Each refusal of the hook's own checks is counted under the first check that failed, and an
// accepted username counts nothing.
TEST(AuthHook, CountsRefusalsByReason) {
  struct Case {
    const char* name;
    const char* username;
    const char* realm;
    bool drain;
    std::uint64_t draining, wrongRealm, expired;  // what the refusal counts
  };
  const Case cases[] = {
      {"accepted", "v1|1700000000|alice", "vorn.relay", false, 0, 0, 0},
      {"draining", "v1|1700000000|alice", "vorn.relay", true, 1, 0, 0},
      {"draining and wrong realm", "v1|1|alice", "other", true, 1, 0, 0},
      {"wrong realm", "v1|1700000000|alice", "other", false, 0, 1, 0},
      {"wrong realm and expired", "v1|1|alice", "other", false, 0, 1, 0},
      {"expired", "v1|1|alice", "vorn.relay", false, 0, 0, 1},
      {"malformed", "v2|1700000000|alice", "vorn.relay", false, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> drain{c.drain};
    auto refusals = std::make_shared<agent::HookRefusals>();
    auto hook = agent::makeAuthHook(drain, sequentialKey(), [] { return kExpiry; }, refusals);
    const bool refused = c.draining + c.wrongRealm + c.expired != 0;
    EXPECT_EQ(hook(c.username, c.realm, kClientV4, kNew).has_value(), !refused);
    EXPECT_EQ(refusals->draining, c.draining);
    EXPECT_EQ(refusals->wrongRealm, c.wrongRealm);
    EXPECT_EQ(refusals->expired, c.expired);
  }
}

// A changed third field or another relay key gives another long-term key, so a password
// issued for one username fails MESSAGE-INTEGRITY under another.
TEST(AuthHook, KeyDependsOnTheWholeUsernameAndTheRelayKey) {
  std::atomic<bool> drain{false};
  auto clock = [] { return kExpiry; };
  auto hook = agent::makeAuthHook(drain, sequentialKey(), clock);
  relayturn::RelayKey otherKey = sequentialKey();
  otherKey[0] = 0xff;
  auto otherHook = agent::makeAuthHook(drain, otherKey, clock);
  const auto alice = hook("v1|1700000000|alice", "vorn.relay", kClientV4, kNew);
  const auto alicf = hook("v1|1700000000|alicf", "vorn.relay", kClientV4, kNew);
  const auto other = otherHook("v1|1700000000|alice", "vorn.relay", kClientV4, kNew);
  ASSERT_TRUE(alice && alicf && other);
  EXPECT_EQ(alice->size(), 16u);
  EXPECT_NE(*alice, *alicf);
  EXPECT_NE(*alice, *other);
}

// The long-term key of RFC 5389 §15.4 is MD5 over "user:realm:password" (vector computed
// with Python's hashlib).
TEST(LongTermKey, Md5OfUserRealmPassword) {
  EXPECT_EQ(agent::longTermKey("user", "realm", "pass"),
            fromHex("8493fbc53ba582fb4c044c456bdc40eb"));
}

// The system clock reads as Unix seconds.
TEST(SystemUnixSeconds, IsCurrentUnixTime) {
  const std::int64_t before = std::time(nullptr);
  const std::int64_t now = agent::systemUnixSeconds();
  const std::int64_t after = std::time(nullptr);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
