/*
 * Tests the probe at three levels: how parseArgs turns arguments and environment variables into
 * Options (minting, timing, refusals), how advise words each kind of failure, and a whole run
 * against a FakeRelay whose printed report is read back and inspected. The parsing tests feed a
 * map-backed Getenv and a fixed `now`, so minted usernames and derived passwords are exact values.
 * The run test points parseArgs at the fake relay's endpoint, then checks the exit status, the
 * report's lines, that no secret appears, and how many requests the fake received.
 */
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/relayturn/turncred.hpp"
#include "tools/relay-probe/fake_relay_test.hpp"
#include "tools/relay-probe/probe.hpp"

namespace {

using probe::TurnError;
using probe::testing::FakeRelay;
using probe::testing::Replies;
using probe::testing::respond;
using ::testing::HasSubstr;
using ::testing::Not;
using turn::Attr;
using turn::Class;
using udp = asio::ip::udp;

// A 64-character hexadecimal relay key; the bad-key case drops its first two characters to get 62
// and expects "not 64 hexadecimal".
constexpr std::string_view kKey =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// A fixed Unix time passed as `now`, so a minted expiry is exact: with --ttl 60s it is 1800000000
// + 60 = 1800000060.
constexpr std::int64_t kNow = 1'800'000'000;

// The map is copied into the lambda so the Getenv outlives this call; a name missing from the map
// reads as unset (nullopt), the same as an absent variable.
probe::Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) {
      return std::nullopt;
    }
    return it->second;
  };
}

// With the relay key, the probe mints "v1|<now + ttl>|relay-probe" and derives its password;
// with a username as well, it derives that username's password.
TEST(ParseArgs, MintsAUsernameFromTheRelayKey) {
  // The key comes only from RELAY_PROBE_KEY and no username is given, so the probe mints one that
  // expires ttl seconds after kNow.
  auto o = probe::parseArgs({"127.0.0.1:3478", "--peer", "198.18.0.2:7", "--ttl", "60s"},
                            envOf({{"RELAY_PROBE_KEY", std::string(kKey)}}), kNow);
  ASSERT_TRUE(o.has_value()) << o.error();
  EXPECT_TRUE(o->minted);
  EXPECT_EQ(o->username, "v1|1800000060|relay-probe");
  // Decoding the same key here lets the test recompute the expected password itself instead of
  // trusting the probe's result.
  auto key = relayturn::DecodeHMACKey(kKey);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(o->password, relayturn::PasswordForUsername(*key, o->username));

  // --echo-peer-bind stands in for --peer, and an explicit username is kept as given. Its expiry
  // of 5 is long before kNow, yet parsing still accepts it, and the password is derived from the
  // key for that username.
  auto given = probe::parseArgs(
      {"127.0.0.1:3478", "--echo-peer-bind", "198.18.0.2:0", "--username", "v1|5|old"},
      envOf({{"RELAY_PROBE_KEY", std::string(kKey)}}), kNow);
  ASSERT_TRUE(given.has_value()) << given.error();
  EXPECT_FALSE(given->minted);
  EXPECT_EQ(given->username, "v1|5|old");
  EXPECT_EQ(given->password, relayturn::PasswordForUsername(*key, "v1|5|old"));
}

// Options and their values are read as documented.
TEST(ParseArgs, ReadsTimingAndDetails) {
  // Every numeric option sits at or inside its accepted range here (payload 0, channel 0x7fff), so
  // all of them parse together.
  auto o = probe::parseArgs(
      {"relay.example:3478", "--peer", "198.18.0.2:7", "--timeout", "250ms", "--retries", "3",
       "--lifetime", "120", "--payload", "0", "--channel", "0x7fff"},
      envOf({{"RELAY_PROBE_USERNAME", "v1|9|x"}, {"RELAY_PROBE_PASSWORD", "pw"}}), kNow);
  ASSERT_TRUE(o.has_value()) << o.error();
  EXPECT_EQ(o->relay, "relay.example:3478");
  EXPECT_EQ(o->timing.rto, std::chrono::milliseconds(250));
  EXPECT_EQ(o->timing.transmissions, 3);
  EXPECT_EQ(o->lifetime, 120u);
  EXPECT_EQ(o->payload, 0u);
  EXPECT_EQ(o->channel, 0x7fff);
  EXPECT_EQ(o->username, "v1|9|x");
  EXPECT_EQ(o->password, "pw");
  EXPECT_FALSE(o->fromKey);
  // Three transmissions with the timeout doubling after each one, starting at 250 ms, give a total
  // wait of 250 + 500 + 1000 = 1750 ms.
  EXPECT_EQ(probe::totalWait(o->timing), std::chrono::milliseconds(250 + 500 + 1000));
}

// Usage errors name what is wrong, and secrets are never taken from the command line.
TEST(ParseArgs, RefusesBadCommandLines) {
  // Valid plain credentials, so each case below fails only for the reason it names.
  const auto userEnv = envOf({{"RELAY_PROBE_USERNAME", "v1|9|x"}, {"RELAY_PROBE_PASSWORD", "p"}});
  struct Case {
    std::vector<std::string> args;
    probe::Getenv env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--peer", "198.18.0.2:7"}, userEnv, "name the relay"},
      {{"127.0.0.1:3478"}, userEnv, "echo peer"},
      {{"127.0.0.1:3478", "--peer", "198.18.0.2:7"}, envOf({}), "give credentials"},
      {{"127.0.0.1:3478", "--peer", "198.18.0.2:7", "--password", "x"},
       userEnv,
       "not taken on the command line"},
      {{"127.0.0.1:3478", "--peer", "198.18.0.2:7", "--key", "x"},
       userEnv,
       "not taken on the command line"},
      {{"127.0.0.1:3478", "--peer", "198.18.0.2:7"},
       envOf({{"RELAY_PROBE_KEY", std::string(kKey)}, {"RELAY_PROBE_PASSWORD", "p"}}),
       "not both"},
      {{"127.0.0.1:3478", "--peer", "198.18.0.2:7"},
       envOf({{"RELAY_PROBE_KEY", std::string(kKey.substr(2))}}),
       "not 64 hexadecimal"},
      {{"127.0.0.1:3478", "--peer", "198.18.0.2:7", "--timeout", "fast"}, userEnv, "duration"},
      {{"127.0.0.1:3478", "--peer", "198.18.0.2:7", "--retries", "0"}, userEnv, "1 to 20"},
      {{"127.0.0.1:3478", "--peer", "198.18.0.2:7", "--channel", "0x3fff"}, userEnv, "0x4000"},
      {{"127.0.0.1:3478", "--peer", "198.18.0.2:7", "--payload", "5000"}, userEnv, "0 to 1400"},
      {{"127.0.0.1:3478", "--peer"}, userEnv, "needs a value"},
      {{"127.0.0.1:3478", "--peer", "198.18.0.2:7", "--colour"}, userEnv, "unknown option"},
      {{"127.0.0.1:3478", "10.0.0.1:3478", "--peer", "198.18.0.2:7"},
       userEnv,
       "unexpected argument"},
  };
  // Each case must fail, and its error text must contain the expected phrase.
  for (const auto& c : cases) {
    auto o = probe::parseArgs(c.args, c.env, kNow);
    ASSERT_FALSE(o.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_THAT(o.error(), HasSubstr(c.error)) << ::testing::PrintToString(c.args);
    // No usage error may echo the 62-character key value given in the bad-key case, so a secret
    // taken from the environment never reaches the terminal.
    EXPECT_THAT(o.error(), Not(HasSubstr(std::string(kKey.substr(2)))));
  }
}

// Each way a relay fails reads as advice that points at the cause.
TEST(Advise, TurnsFailuresIntoAdvice) {
  // One base context; each copy below changes only the fields that its advice depends on.
  probe::AdviceContext base;
  base.relay = "203.0.113.7:3478";
  base.peer = "198.18.0.2:7";
  base.relayed = "203.0.113.7:50000";
  base.waited = std::chrono::milliseconds(7500);
  auto minted = base;
  minted.fromKey = true;
  minted.minted = true;
  auto expired = base;
  expired.expiredSecondsAgo = 120;
  auto answered = base;
  answered.relayAnsweredBefore = true;

  struct Case {
    std::string step;
    TurnError error;
    probe::AdviceContext ctx;
    std::vector<std::string> says;
  };
  // TurnError is built as kind, relay code, text, attempts. A timeout after 5 attempts with waited
  // set to 7500 ms should read "5 tries in 7.5 s".
  const TurnError timeout{TurnError::Kind::Timeout, 0, "no answer", 5};
  const TurnError refused{TurnError::Kind::Refused, 0, "Connection refused", 1};
  const TurnError bad400{TurnError::Kind::Response, 400, "error 400 Bad Request", 1};
  const TurnError bad508{TurnError::Kind::Response, 508, "error 508", 1};
  const TurnError noCode{TurnError::Kind::Response, 0, "no code", 1};
  const TurnError bad401{TurnError::Kind::Response, 401, "error 401", 1};
  const std::vector<Case> cases = {
      {"binding", timeout, base, {"no answer from 203.0.113.7:3478", "5 tries in 7.5 s"}},
      {"binding", refused, base, {"nothing is listening on UDP 203.0.113.7:3478"}},
      {"allocate", bad400, minted, {"relay key", "-turn-hmac-key", "draining"}},
      {"allocate", bad400, base, {"password", "draining"}},
      {"allocate", bad400, expired, {"expired 120 s ago", "fresh credentials"}},
      {"refresh", bad400, base, {"draining"}},
      {"allocate", bad508, base, {"relayed UDP socket"}},
      {"create permission", noCode, base, {"refused the peer 198.18.0.2:7", "loopback"}},
      {"channel bind", bad401, base, {"refused a channel to the peer"}},
      {"channel round trip", timeout, answered, {"echo peer 198.18.0.2:7", "203.0.113.7:50000"}},
      {"refresh", timeout, answered, {"answered earlier steps"}},
  };
  for (const auto& c : cases) {
    const std::string advice = probe::advise(c.step, c.error, c.ctx);
    for (const auto& s : c.says) {
      EXPECT_THAT(advice, HasSubstr(s)) << c.step << " / " << c.error.text;
    }
  }
}

// A relay that refuses the credentials: the probe names the failing step and the relay's code,
// releases nothing it does not hold, exits 1, and prints neither the key nor the password.
TEST(Run, ReportsARefusedAllocateWithoutSecrets) {
  // Binding always succeeds. Any other request without MESSAGE-INTEGRITY gets a 401 challenge
  // carrying a realm and a nonce, and every signed request gets a 400, so the credentials are
  // refused only after the challenge has succeeded.
  FakeRelay relay([](const turn::Message& m, const udp::endpoint& from) {
    if (m.method == turn::Method::Binding) {
      return Replies{respond(m, Class::Success, [&](turn::MessageBuilder& b) {
        b.addXorAddress(Attr::XorMappedAddress, from).addFingerprint();
      })};
    }
    if (!m.has(Attr::MessageIntegrity)) {
      return Replies{respond(m, Class::Error, [](turn::MessageBuilder& b) {
        b.addErrorCode(401).addText(Attr::Nonce, "n").addText(Attr::Realm, "vorn.relay");
      })};
    }
    return Replies{respond(m, Class::Error, [](turn::MessageBuilder& b) { b.addErrorCode(400); })};
  });
  // A 50 ms timeout keeps the run short if any exchange goes unanswered.
  auto o = probe::parseArgs(
      {turn::formatAddress(relay.endpoint()), "--peer", "198.18.0.2:7", "--timeout", "50ms"},
      envOf({{"RELAY_PROBE_KEY", std::string(kKey)}}), kNow);
  ASSERT_TRUE(o.has_value()) << o.error();

  // The report goes through a file, as run() writes to a stdio stream.
  const auto path = std::filesystem::temp_directory_path() /
                    ("probe-report-" + std::to_string(std::random_device{}()) + ".txt");
  std::FILE* out = std::fopen(path.string().c_str(), "w+b");
  ASSERT_NE(out, nullptr);
  const int status = probe::run(*o, out, [] { return kNow; });
  std::string report;
  // After run() writes, the stream position is at the end of the file, so it must be rewound
  // before it can be read back.
  std::rewind(out);
  for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) {
    report.push_back(static_cast<char>(c));
  }
  std::fclose(out);
  std::filesystem::remove(path);

  EXPECT_EQ(status, probe::kFailed);
  EXPECT_THAT(report, HasSubstr("ok    binding"));
  EXPECT_THAT(report, HasSubstr("ok    challenge"));
  EXPECT_THAT(report, HasSubstr("realm \"vorn.relay\""));
  EXPECT_THAT(report, HasSubstr("FAIL  allocate"));
  EXPECT_THAT(report, HasSubstr("advice: the relay refused credentials made with the relay key"));
  EXPECT_THAT(report, HasSubstr("FAILED at allocate (relay error 400)"));
  // No allocation was ever granted, so the report must contain no release step.
  EXPECT_THAT(report, Not(HasSubstr("release")));
  // Neither the key from the environment nor the password derived from it may appear anywhere in
  // the report.
  EXPECT_THAT(report, Not(HasSubstr(std::string(kKey))));
  EXPECT_THAT(report, Not(HasSubstr(o->password)));
  // The fake saw exactly: Binding, the unauthenticated Allocate, the authenticated one.
  EXPECT_EQ(relay.received().size(), 3u);
}

}  // namespace
