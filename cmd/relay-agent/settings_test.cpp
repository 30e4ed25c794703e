/*
 * Tests the relay agent's settings against in-memory environments: command-line parsing with the
 * flag-over-variable-over-default precedence, the exact error and usage text, the fixed-order
 * validation of token, key and public IP, the helpers that turn text settings into choices, and
 * reading secrets from files. Most tests build an argument vector with the program path first,
 * pair it with a map-backed EnvLookup, call loadSettings, then compare fields or error text byte
 * for byte. loadAndValidate chains loadSettings into validateSettings so one case table can cover
 * both stages. The SecretFiles fixture gives each file test its own scratch folder, created in
 * SetUp and removed in TearDown.
 */
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/relay-agent/settings.hpp"

namespace {

using agent::Settings;

using Env = std::map<std::string, std::string, std::less<>>;

// Adapts an Env map to the EnvLookup shape: a name absent from the map is unset (nullopt), while a
// name present with an empty value is set but empty, which envOr then treats like unset. The
// lambda holds the map by reference, so the map must outlive every call; each use here calls it
// within the same statement or loop iteration that owns the map.
agent::EnvLookup lookupIn(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    // The map's std::less<> comparator is transparent, so find takes the string_view name directly
    // without building a std::string key.
    auto it = env.find(name);
    if (it == env.end()) {
      return std::nullopt;
    }
    return it->second;
  };
}

// Exactly 64 hex characters, the length validateSettings demands; the second half is upper-case so
// the accepted cases also show that both letter cases decode.
constexpr std::string_view kKey =
    "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// The whole usage text for program path "relay-agent" with no variables set. Flags appear in name
// order, and "(default ...)" is added only when the default is not the zero value, so -token,
// -shutdown-grace and -max-stream-connections show none. Tests with another program path replace
// the name in the first line.
const std::string kUsageNoEnv =
    "Usage of relay-agent:\n"
    "  -allow-peer string\n"
    "    \tComma-separated CIDR ranges of peers to permit even where refused by default or by "
    "-deny-peer (loopback stays refused)\n"
    "  -api-base string\n"
    "    \tVorn API base URL (default \"http://127.0.0.1:8080\")\n"
    "  -deny-peer string\n"
    "    \tComma-separated CIDR ranges of peers to refuse besides the private and local ranges "
    "refused by default\n"
    "  -drain-mode string\n"
    "    \tOn a drain: strict (refuse every TURN request that needs credentials) or graceful "
    "(refuse new allocations, keep serving the ones that exist) (default \"strict\")\n"
    "  -heartbeat-report string\n"
    "    \tHeartbeat report: fixed (every value 0) or live (measured values) (default \"fixed\")\n"
    "  -heartbeat-sec int\n"
    "    \tHeartbeat interval (default 15)\n"
    "  -io-uring string\n"
    "    \tDatagrams to peers through io_uring: auto (where the system offers it) or off "
    "(default \"auto\")\n"
    "  -max-allocations-per-user int\n"
    "    \tAllocations one username may hold (0: no limit) (default 64)\n"
    "  -max-channels-per-allocation int\n"
    "    \tChannel bindings one allocation may hold (0: no limit) (default 500)\n"
    "  -max-permissions-per-allocation int\n"
    "    \tPermissions one allocation may hold (0: no limit) (default 500)\n"
    "  -max-stream-connections int\n"
    "    \tTURN connections over TCP and TLS open at once (0: as many as the open-file limit "
    "leaves room for)\n"
    "  -max-stream-connections-per-source int\n"
    "    \tTURN connections over TCP and TLS one source address (IPv4, or IPv6 /64) may hold at "
    "once (0: no limit) (default 200)\n"
    "  -metrics-listen string\n"
    "    \tADDR:PORT to serve /metrics, /healthz and /readyz on over plain HTTP (empty: off)\n"
    "  -public-ip string\n"
    "    \tPublic IPv4/IPv6 clients use to reach this TURN UDP port\n"
    "  -reply-budget-burst int\n"
    "    \tUnauthenticated answers one source address may get at once (default 400)\n"
    "  -reply-budget-rate int\n"
    "    \tUnauthenticated answers per second to one source address (IPv4, or IPv6 /64) once "
    "its burst is spent; more are dropped (0: no limit) (default 200)\n"
    "  -shutdown-grace int\n"
    "    \tSeconds a stop signal waits, draining gracefully, for the allocations to end before "
    "the relay closes (0: close at once)\n"
    "  -tcp-listen string\n"
    "    \tADDR:PORT to serve TURN over TCP on (empty: off)\n"
    "  -tls-cert-file string\n"
    "    \tPEM file with the certificate, then its chain, for -tls-listen (re-read when it "
    "changes)\n"
    "  -tls-handshake-rate int\n"
    "    \tTLS handshakes begun per second over all sources, after a burst of twice that; "
    "more connections are closed at accept (0: no limit) (default 250)\n"
    "  -tls-handshake-rate-per-source int\n"
    "    \tTLS handshakes begun per second from one source address (IPv4, or IPv6 /64), "
    "after a burst of five times that (0: no limit) (default 20)\n"
    "  -tls-key-file string\n"
    "    \tPEM file with the private key of -tls-cert-file (re-read when it changes)\n"
    "  -tls-listen string\n"
    "    \tADDR:PORT to serve TURN over TLS on, such as 443 for clients behind firewalls "
    "(empty: off)\n"
    "  -token string\n"
    "    \tPlain relay token from POST /relay/register\n"
    "  -token-file string\n"
    "    \tFile holding the relay token, instead of -token\n"
    "  -turn-hmac-key string\n"
    "    \tturnHmacKey from register response (64 hex chars)\n"
    "  -turn-hmac-key-file string\n"
    "    \tFile holding the turnHmacKey, instead of -turn-hmac-key\n"
    "  -udp-port int\n"
    "    \tUDP listen port (must match register publicPort) (default 3478)\n";

// What loading and validating produce: the settings when the agent may start, else the exit
// status and exactly what goes to standard error (command line) or to the log (validation).
struct Outcome {
  // Set whenever loading succeeded, even when validation then failed; empty only for a
  // command-line error or for help.
  std::optional<Settings> settings;
  // -1 means the agent may start; 0 and 2 come from CommandLineExit, and 1 is this helper's own
  // code for a failed validation.
  int status = -1;
  std::string text;
};

// Takes args by value so the program path can be put in front without touching the caller's case
// table.
Outcome loadAndValidate(std::vector<std::string> args, const Env& env) {
  // loadSettings reads args[0] as the program path; using "relay-agent" makes the usage text's
  // first line match kUsageNoEnv.
  args.insert(args.begin(), "relay-agent");
  auto loaded = agent::loadSettings(args, lookupIn(env));
  if (!loaded) {
    return {std::nullopt, loaded.error().status, loaded.error().text};
  }
  // Validation runs only on settings that loaded, the order the agent starts in; the returned key
  // is dropped here and checked on its own by ReturnsTheDecodedKey.
  auto key = agent::validateSettings(*loaded);
  if (!key) {
    // The loaded settings are kept alongside the error so tests can still see what was loaded.
    return {*loaded, 1, key.error()};
  }
  return {*loaded, -1, ""};
}

// Builds the Settings an accepted case expects: the six settings named here are set and every
// other field keeps its struct default, so comparing whole structs also proves that no other field
// changed. The default arguments equal kDefaultUdpPort, kDefaultHeartbeatSec and kDefaultApiBase.
Settings with(std::string token, std::string key, std::string ip, std::int64_t port = 3478,
              std::int64_t heartbeat = 15, std::string apiBase = "http://127.0.0.1:8080") {
  Settings s;
  s.apiBase = std::move(apiBase);
  s.token = std::move(token);
  s.turnHmacKey = std::move(key);
  s.publicIp = std::move(ip);
  s.udpPort = port;
  s.heartbeatSec = heartbeat;
  return s;
}

// The three variables that let validation pass without any flag; the key is kKey untrimmed.
const Env kRequiredEnv = {{"VORN_RELAY_TOKEN", "tok"},
                          {"VORN_TURN_HMAC_KEY", std::string(kKey)},
                          {"VORN_PUBLIC_IP", "203.0.113.7"}};

// A copy of kRequiredEnv with one variable added or replaced, since operator[] overwrites an
// existing entry.
Env requiredEnvWith(std::string name, std::string value) {
  Env env = kRequiredEnv;
  env[std::move(name)] = std::move(value);
  return env;
}

// Settings that load and validate: precedence, trimming, integer forms, where parsing stops.
TEST(LoadSettings, AcceptedSettings) {
  // A std::string copy of kKey, so it can be joined with "--turn-hmac-key=" and passed to with().
  const std::string key(kKey);
  // Flag integers accept base prefixes, underscores and a sign while variables are read as plain
  // decimal: flag 0x10 gives port 16 but variable 0x10 falls back to 3478. In the repeated-flag
  // case 017 (octal, 15) replaces 0o17 (also 15), and -0b1_1 gives heartbeat -3. Flag text is kept
  // as given, while variable text is trimmed first.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    Settings want;
  } cases[] = {
      {"flags, one and two dashes, = and next argument",
       {"-token", "t", "--turn-hmac-key=" + key, "--public-ip", "198.51.100.1", "-udp-port=0",
        "-heartbeat-sec", "3", "-api-base=http://cp:9/x"},
       {},
       with("t", key, "198.51.100.1", 0, 3, "http://cp:9/x")},
      {"variables only, trimmed", {}, kRequiredEnv, with("tok", key, "203.0.113.7")},
      {"a flag beats its variable",
       {"-token", "flagtok", "-public-ip", "192.0.2.1"},
       kRequiredEnv,
       with("flagtok", key, "192.0.2.1")},
      {"a token flag keeps its blanks",
       {"-token", " tok "},
       kRequiredEnv,
       with(" tok ", key, "203.0.113.7")},
      {"a token variable is trimmed",
       {},
       requiredEnvWith("VORN_RELAY_TOKEN", " \ttok\r\n"),
       with("tok", key, "203.0.113.7")},
      {"a key variable with blanks around is trimmed before the length test",
       {},
       requiredEnvWith("VORN_TURN_HMAC_KEY", "  " + key + "\n"),
       with("tok", key, "203.0.113.7")},
      {"a public-ip variable is trimmed",
       {},
       requiredEnvWith("VORN_PUBLIC_IP", " 203.0.113.9 "),
       with("tok", key, "203.0.113.9")},
      {"a blank-only variable counts as unset",
       {"-token", "t"},
       requiredEnvWith("VORN_API_BASE", " \t "),
       with("t", key, "203.0.113.7")},
      {"port variable abc gives 3478 silently",
       {},
       requiredEnvWith("VORN_RELAY_UDP_PORT", "abc"),
       with("tok", key, "203.0.113.7", 3478)},
      {"port variable with blanks",
       {},
       requiredEnvWith("VORN_RELAY_UDP_PORT", " 5000 "),
       with("tok", key, "203.0.113.7", 5000)},
      {"port variable with a sign",
       {},
       requiredEnvWith("VORN_RELAY_UDP_PORT", "+5000"),
       with("tok", key, "203.0.113.7", 5000)},
      {"port variable 0x10 is not decimal",
       {},
       requiredEnvWith("VORN_RELAY_UDP_PORT", "0x10"),
       with("tok", key, "203.0.113.7", 3478)},
      {"port variable out of int64",
       {},
       requiredEnvWith("VORN_RELAY_UDP_PORT", "99999999999999999999"),
       with("tok", key, "203.0.113.7", 3478)},
      {"port flag 0x10 is hexadecimal",
       {"-udp-port", "0x10"},
       kRequiredEnv,
       with("tok", key, "203.0.113.7", 16)},
      {"port flag octal, binary, underscores, sign",
       {"-udp-port", "0o17", "-udp-port", "017", "-heartbeat-sec", "-0b1_1"},
       kRequiredEnv,
       with("tok", key, "203.0.113.7", 15, -3)},
      {"a negative port loads; the socket refuses it later",
       {"-udp-port", "-1"},
       kRequiredEnv,
       with("tok", key, "203.0.113.7", -1)},
      {"no variable sets the heartbeat",
       {},
       requiredEnvWith("VORN_HEARTBEAT_SEC", "99"),
       with("tok", key, "203.0.113.7")},
      {"a value flag takes the next argument even when it starts with -",
       {"-token", "-public-ip", "-api-base", "--"},
       kRequiredEnv,
       with("-public-ip", key, "203.0.113.7", 3478, 15, "--")},
      {"upper-case hex digits",
       {"-turn-hmac-key", "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"},
       kRequiredEnv,
       with("tok", "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789",
            "203.0.113.7")},
      {"parsing stops at the first non-flag",
       {"-token", "t", "plain", "-public-ip", "192.0.2.1", "-nope"},
       kRequiredEnv,
       with("t", key, "203.0.113.7")},
      {"parsing stops after a lone --",
       {"-token", "t", "--", "-public-ip", "192.0.2.1"},
       kRequiredEnv,
       with("t", key, "203.0.113.7")},
      {"a lone - is not a flag",
       {"-", "-token", "x"},
       kRequiredEnv,
       with("tok", key, "203.0.113.7")},
      {"the last of a repeated flag wins",
       {"-token", "a", "-token=b"},
       kRequiredEnv,
       with("b", key, "203.0.113.7")},
  };
  // Every case must load and then validate: status -1 and no text, and the whole Settings must
  // equal the expected one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = loadAndValidate(c.args, c.env);
    EXPECT_EQ(got.status, -1);
    EXPECT_EQ(got.text, "");
    ASSERT_TRUE(got.settings.has_value());
    EXPECT_EQ(*got.settings, c.want);
  }
}

// The reply budget's rate and burst follow the same precedence: flag, trimmed decimal
// variable, default; a variable that is not a decimal number falls back to the default.
TEST(LoadSettings, ReplyBudget) {
  // rate and burst are the expected replyBudgetRate and replyBudgetBurst after loading.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
    std::int64_t rate, burst;
  };
  // Variable " 0 " is trimmed to 0, the no-limit value; flag 0x10 gives 16 while a variable must
  // be decimal, so "ten" falls back to 200 and leaves the burst at its default of 400.
  const Case cases[] = {
      {"defaults", {}, {}, 200, 400},
      {"variables",
       {},
       {{"VORN_REPLY_BUDGET_RATE", " 0 "}, {"VORN_REPLY_BUDGET_BURST", "5"}},
       0,
       5},
      {"flags over variables",
       {"-reply-budget-rate", "0x10", "--reply-budget-burst=100"},
       {{"VORN_REPLY_BUDGET_RATE", "3"}, {"VORN_REPLY_BUDGET_BURST", "4"}},
       16,
       100},
      {"not a decimal variable", {}, {{"VORN_REPLY_BUDGET_RATE", "ten"}}, 200, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The program path goes first, as loadSettings reads args[0] as the path.
    std::vector<std::string> args = {"relay-agent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto s = agent::loadSettings(args, lookupIn(c.env));
    // On failure the streamed error text names the flag that broke the case.
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->replyBudgetRate, c.rate);
    EXPECT_EQ(s->replyBudgetBurst, c.burst);
  }
}

// Command-line errors give one line and the usage text with status 2; help gives the usage
// text alone with status 0.
TEST(LoadSettings, CommandLineErrorsAndHelp) {
  // line is the first line written before the usage text, without its line break. Flag names are
  // case-sensitive (-Token is unknown); flag values are not trimmed, so " 5000" is a parse error;
  // an invalid value is quoted with its control characters escaped; 9223372036854775808, one past
  // the int64 maximum, is out of range. A malformed flag shows the token or key value as ***, but
  // other values as given, and an unknown flag's value is never shown. Help and errors stop
  // parsing where they occur, so whichever of -h and -nope comes first decides.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // empty for help
  } cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"--nope=secret"}, 2, "flag provided but not defined: -nope"},
      {{"-token", "t", "-Token", "x"}, 2, "flag provided but not defined: -Token"},
      {{"-token"}, 2, "flag needs an argument: -token"},
      {{"-public-ip", "1.2.3.4", "--udp-port"}, 2, "flag needs an argument: -udp-port"},
      {{"-udp-port", "abc"}, 2, "invalid value \"abc\" for flag -udp-port: parse error"},
      {{"-udp-port="}, 2, "invalid value \"\" for flag -udp-port: parse error"},
      {{"-udp-port", " 5000"}, 2, "invalid value \" 5000\" for flag -udp-port: parse error"},
      {{"-heartbeat-sec", "1_"}, 2, "invalid value \"1_\" for flag -heartbeat-sec: parse error"},
      {{"-udp-port", "a\"b\\\n\t\x01"},
       2,
       "invalid value \"a\\\"b\\\\\\n\\t\\x01\" for flag -udp-port: parse error"},
      {{"-udp-port", "9223372036854775808"},
       2,
       "invalid value \"9223372036854775808\" for flag -udp-port: value out of range"},
      {{"-heartbeat-sec=-0x8000000000000001"},
       2,
       "invalid value \"-0x8000000000000001\" for flag -heartbeat-sec: value out of range"},
      {{"---token", "x"}, 2, "bad flag syntax: ---token"},
      // The relay token and key are never echoed, even in a malformed flag.
      {{"---token=s3cret"}, 2, "bad flag syntax: ---token=***"},
      {{"----turn-hmac-key=00ff"}, 2, "bad flag syntax: ----turn-hmac-key=***"},
      {{"---public-ip=1.2.3.4"}, 2, "bad flag syntax: ---public-ip=1.2.3.4"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"--=x"}, 2, "bad flag syntax: --=x"},
      {{"-token", "t", "-nope", "-h"}, 2, "flag provided but not defined: -nope"},
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help=1"}, 0, ""},
      {{"-token", "t", "-h", "-nope"}, 0, ""},
  };
  // The expected text is the error line, a line break, then the usage text; help gives the usage
  // text alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome got = loadAndValidate(c.args, {});
    // Neither a command-line error nor help yields settings.
    EXPECT_FALSE(got.settings.has_value());
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.text, c.line.empty() ? kUsageNoEnv : c.line + "\n" + kUsageNoEnv);
  }
}

// Validation runs in its fixed order with its two messages and exit status 1.
TEST(ValidateSettings, FixedOrderAndMessages) {
  const std::string key(kKey);
  // Spelled out in full rather than taken from kNeedSettings, so a change to the constant's
  // wording shows up here.
  const std::string need =
      "relay-agent: need -token, -turn-hmac-key (64 hex), and -public-ip (or VORN_* env vars)";
  // An empty want means validation passes. The key length is tested on the text as loaded: a flag
  // keeps its blanks, so a key with one blank on each side is 66 bytes long and fails the first
  // step. A 64-byte value with a blank passes the length step and fails in the decoder, whose
  // message follows kBadTurnKey. With two bad characters only the first is named, and the public
  // IP is not parsed here, so a host name passes.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::string want;
  } cases[] = {
      {"nothing set", {}, {}, need},
      {"no token", {"-turn-hmac-key", key, "-public-ip", "1.2.3.4"}, {}, need},
      {"no public-ip", {"-token", "t", "-turn-hmac-key", key}, {}, need},
      {"short key", {"-token", "t", "-turn-hmac-key", key.substr(2), "-public-ip", "x"}, {}, need},
      {"a key flag with a blank on each side is 66 long",
       {"-turn-hmac-key", " " + key + " "},
       kRequiredEnv,
       need},
      {"an empty public-ip flag beats the variable", {"-public-ip="}, kRequiredEnv, need},
      {"a 64-long key flag starting with a blank passes step 1 and fails step 2",
       {"-turn-hmac-key", " " + key.substr(1)},
       kRequiredEnv,
       "relay-agent: bad turn key: relayturn: bad hmac key length"},
      {"a 64-long key flag ending with a blank",
       {"-turn-hmac-key", key.substr(1) + " "},
       kRequiredEnv,
       "relay-agent: bad turn key: relayturn: bad hmac key length"},
      {"a non-hex character is named",
       {"-turn-hmac-key", key.substr(0, 40) + "g" + key.substr(41)},
       kRequiredEnv,
       "relay-agent: bad turn key: encoding/hex: invalid byte: U+0067 'g'"},
      {"the first bad character is named",
       {},
       requiredEnvWith("VORN_TURN_HMAC_KEY", "x" + key.substr(1, 62) + "z"),
       "relay-agent: bad turn key: encoding/hex: invalid byte: U+0078 'x'"},
      {"a host name is not tested here", {"-public-ip", "relay.example.com"}, kRequiredEnv, ""},
  };
  // Every case loads, so only validation's outcome is under test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = loadAndValidate(c.args, c.env);
    // Validation failures keep the loaded settings in the Outcome.
    ASSERT_TRUE(got.settings.has_value());
    // 1 for a logged validation error, -1 when the agent may start.
    EXPECT_EQ(got.status, c.want.empty() ? -1 : 1);
    EXPECT_EQ(got.text, c.want);
  }
}

// The validated key is the decoded key text.
TEST(ValidateSettings, ReturnsTheDecodedKey) {
  // Hex pairs become bytes in order: the first two pairs give 0x00 and 0x11, byte 15 is the first
  // half's last "ff", and byte 31 comes from the upper-case "FF", showing that letter case does
  // not change the decoded value.
  auto key = agent::validateSettings(with("t", std::string(kKey), "1.2.3.4"));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)[0], 0x00);
  EXPECT_EQ((*key)[1], 0x11);
  EXPECT_EQ((*key)[15], 0xff);
  EXPECT_EQ((*key)[31], 0xff);
}

// The limits and peer ranges follow the same precedence as every setting: the flag, then the
// trimmed variable, then the default; a variable that is not a decimal number falls back.
TEST(LoadSettings, LimitsAndPeerRanges) {
  // Limits are integers read like every integer setting; the peer ranges are text, so the leading
  // blank of the -allow-peer flag value stays, while the variables' blanks are trimmed. An empty
  // -deny-peer= flag clears the variable's ranges, and variable 0x10 is not decimal, so the
  // per-user limit falls back to 64.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
    std::int64_t perUser, channels, permissions;
    std::string allow, deny;
  };
  const Case cases[] = {
      {"defaults", {}, {}, 64, 500, 500, "", ""},
      {"variables",
       {},
       {{"VORN_MAX_ALLOCATIONS_PER_USER", " 0 "},
        {"VORN_MAX_CHANNELS_PER_ALLOCATION", "20"},
        {"VORN_MAX_PERMISSIONS_PER_ALLOCATION", "30"},
        {"VORN_ALLOW_PEER", " 10.0.0.0/8 "},
        {"VORN_DENY_PEER", "203.0.113.0/24"}},
       0, 20, 30, "10.0.0.0/8", "203.0.113.0/24"},
      {"flags over variables",
       {"-max-allocations-per-user", "0x10", "--max-channels-per-allocation=1",
        "-max-permissions-per-allocation", "2", "-allow-peer", " 10.0.0.0/8", "-deny-peer="},
       {{"VORN_MAX_ALLOCATIONS_PER_USER", "5"},
        {"VORN_ALLOW_PEER", "192.168.0.0/16"},
        {"VORN_DENY_PEER", "203.0.113.0/24"}},
       16, 1, 2, " 10.0.0.0/8", ""},
      {"not a decimal variable", {}, {{"VORN_MAX_ALLOCATIONS_PER_USER", "0x10"}}, 64, 500, 500,
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"relay-agent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Loading alone is tested; the ranges are not parsed as CIDR here.
    auto s = agent::loadSettings(args, lookupIn(c.env));
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->maxAllocationsPerUser, c.perUser);
    EXPECT_EQ(s->maxChannelsPerAllocation, c.channels);
    EXPECT_EQ(s->maxPermissionsPerAllocation, c.permissions);
    EXPECT_EQ(s->allowPeer, c.allow);
    EXPECT_EQ(s->denyPeer, c.deny);
  }
}

// The metrics address and the report kind come from their variables (trimmed) or flags, the
// flag winning; the report is fixed unless asked otherwise, and only fixed or live is taken.
TEST(LoadSettings, MetricsAndHeartbeatReport) {
  // An empty metrics address means the metrics server is off; an empty -metrics-listen= flag still
  // beats the variable and turns it off.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
    std::string listen, report;
  };
  const Case cases[] = {
      {"defaults", {}, {}, "", "fixed"},
      {"variables",
       {},
       {{"VORN_METRICS_LISTEN", " [::1]:9100 "}, {"VORN_HEARTBEAT_REPORT", " live "}},
       "[::1]:9100", "live"},
      {"flags over variables",
       {"-metrics-listen", "127.0.0.1:0", "--heartbeat-report=fixed"},
       {{"VORN_METRICS_LISTEN", "[::1]:9100"}, {"VORN_HEARTBEAT_REPORT", "live"}},
       "127.0.0.1:0", "fixed"},
      {"an empty flag turns the metrics off", {"-metrics-listen="},
       {{"VORN_METRICS_LISTEN", "127.0.0.1:9100"}}, "", "fixed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"relay-agent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto s = agent::loadSettings(args, lookupIn(c.env));
    // Loading takes any report text; only liveHeartbeatReport decides whether it is allowed.
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->metricsListen, c.listen);
    EXPECT_EQ(s->heartbeatReport, c.report);
  }
  // Only the exact texts "fixed" and "live" are taken: no trimming and no case folding, so "Live"
  // and " live" are errors.
  EXPECT_EQ(agent::liveHeartbeatReport("fixed"), false);
  EXPECT_EQ(agent::liveHeartbeatReport("live"), true);
  for (std::string_view bad : {"", "Live", " live", "measured"}) {
    auto got = agent::liveHeartbeatReport(bad);
    ASSERT_FALSE(got) << bad;
    // The error quotes the rejected value as given, including an empty one.
    EXPECT_EQ(got.error(), fmt::format("relay-agent: -heartbeat-report must be fixed or live, not "
                                       "\"{}\"",
                                       bad));
  }
}

// -io-uring: auto by default, off by flag or variable (flag first), nothing else.
TEST(Settings, IoUring) {
  // value is the raw text stored in ioUring; wanted is what ioUringWanted makes of it.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
    std::string value;
    bool wanted;
  };
  const Case cases[] = {
      {"default", {}, {}, "auto", true},
      {"variable", {}, {{"VORN_IO_URING", " off "}}, "off", false},
      {"flag over variable", {"-io-uring=auto"}, {{"VORN_IO_URING", "off"}}, "auto", true},
      {"flag", {"--io-uring", "off"}, {}, "off", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"relay-agent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto s = agent::loadSettings(args, lookupIn(c.env));
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->ioUring, c.value);
    // The loaded text feeds ioUringWanted, the order in which the agent uses it.
    EXPECT_EQ(agent::ioUringWanted(s->ioUring), c.wanted);
  }
  // Anything but exact "auto" or "off" is refused, including "on", a different letter case and the
  // empty text.
  for (std::string_view bad : {"", "on", "Off", "epoll"}) {
    auto got = agent::ioUringWanted(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(),
              fmt::format("relay-agent: -io-uring must be auto or off, not \"{}\"", bad));
  }
}

// -drain-mode and -shutdown-grace: strict and 0 by default, from their variables (trimmed,
// decimal only, as every variable) or flags (any integer form), the flag winning; only strict
// or graceful and no negative grace are taken, and a grace too long to matter is held to the
// longest one.
TEST(Settings, DrainModeAndShutdownGrace) {
  // grace is the loaded integer, graceful is gracefulDrain's full result including its error, and
  // held is shutdownGrace's full result.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
    std::string mode;
    std::int64_t grace;
    std::expected<bool, std::string> graceful;
    std::expected<std::int64_t, std::string> held;
  };
  const std::string negative = "relay-agent: -shutdown-grace must not be negative";
  // Builds the exact error gracefulDrain gives for a mode other than strict or graceful.
  const auto badMode = [](std::string_view v) {
    return std::unexpected(fmt::format(
        "relay-agent: -drain-mode must be strict or graceful, not \"{}\"", v));
  };
  // Flag 0x1e gives 30, while the same text as a variable is not decimal and leaves the default 0.
  // Negative graces, by flag or variable, load and are refused only by shutdownGrace. The int64
  // maximum loads and is held to kMaxShutdownGraceSec. An empty -drain-mode= flag beats the
  // variable, loads as "" and is refused by gracefulDrain.
  const std::vector<Case> cases = {
      {"defaults", {}, {}, "strict", 0, false, 0},
      {"variables", {}, {{"VORN_DRAIN_MODE", " graceful\n"}, {"VORN_SHUTDOWN_GRACE", " 90 "}},
       "graceful", 90, true, 90},
      {"flags over variables", {"-drain-mode=strict", "--shutdown-grace", "0x1e"},
       {{"VORN_DRAIN_MODE", "graceful"}, {"VORN_SHUTDOWN_GRACE", "90"}}, "strict", 30, false,
       30},
      {"a variable that is not decimal gives 0", {}, {{"VORN_SHUTDOWN_GRACE", "0x1e"}}, "strict",
       0, false, 0},
      {"an empty flag value wins over the variable", {"-drain-mode="},
       {{"VORN_DRAIN_MODE", "graceful"}}, "", 0, badMode(""), 0},
      {"negative grace", {"-shutdown-grace", "-1"}, {}, "strict", -1, false,
       std::unexpected(negative)},
      {"negative grace from the variable", {}, {{"VORN_SHUTDOWN_GRACE", "-5"}}, "strict", -5,
       false, std::unexpected(negative)},
      {"longest grace", {"-shutdown-grace=9223372036854775807"}, {}, "strict",
       std::numeric_limits<std::int64_t>::max(), false, agent::kMaxShutdownGraceSec},
      {"mode in capitals", {"-drain-mode", "Graceful"}, {}, "Graceful", 0, badMode("Graceful"),
       0},
      {"mode with a blank", {"-drain-mode", "graceful "}, {}, "graceful ", 0,
       badMode("graceful "), 0},
      {"another mode", {"-drain-mode", "soft"}, {}, "soft", 0, badMode("soft"), 0},
  };
  // Loading succeeds in every case; the range and spelling checks happen only in gracefulDrain and
  // shutdownGrace.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"relay-agent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto s = agent::loadSettings(args, lookupIn(c.env));
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->drainMode, c.mode);
    EXPECT_EQ(s->shutdownGraceSec, c.grace);
    EXPECT_EQ(agent::gracefulDrain(s->drainMode), c.graceful);
    EXPECT_EQ(agent::shutdownGrace(s->shutdownGraceSec), c.held);
  }

  // The grace is an integer flag: its command-line errors are the usual ones.
  const struct {
    const char* value;
    const char* why;
  } bad[] = {{"30s", "parse error"}, {"99999999999999999999", "value out of range"}};
  // A unit suffix such as "30s" is a parse error and a value beyond int64 is out of range, both
  // exiting with status 2.
  for (const auto& b : bad) {
    auto s = agent::loadSettings(
        std::vector<std::string>{"relay-agent", "-shutdown-grace", b.value}, lookupIn({}));
    ASSERT_FALSE(s) << b.value;
    EXPECT_EQ(s.error().status, 2);
    // Only the start is compared: the error line, then the usage text's first line; the full usage
    // text is checked in UsageText.
    EXPECT_TRUE(s.error().text.starts_with(fmt::format(
        "invalid value \"{}\" for flag -shutdown-grace: {}\nUsage of relay-agent:\n", b.value,
        b.why)))
        << s.error().text;
  }
}

// The usage text, byte for byte: program path as invoked, defaults from the environment,
// never a default for the token and the key, none for a zero value.
TEST(UsageText, GoldenWithAndWithoutVariables) {
  // A relative program path as invoked; the usage text must show it verbatim rather than a base
  // name.
  const std::vector<std::string> help = {"./build/release/cmd/relay-agent/relay-agent", "-h"};
  auto noEnv = agent::loadSettings(help, lookupIn({}));
  ASSERT_FALSE(noEnv.has_value());
  EXPECT_EQ(noEnv.error().status, 0);
  std::string want = kUsageNoEnv;
  // Swaps only the program name in the first line; the rest of the help text is identical to
  // kUsageNoEnv.
  want.replace(0, std::string("Usage of relay-agent").size(),
               "Usage of ./build/release/cmd/relay-agent/relay-agent");
  EXPECT_EQ(noEnv.error().text, want);

  // The variables become the defaults the usage text shows. The API base is trimmed at both ends
  // and then shown quoted, with its quotes and backslash escaped. The token and key variables are
  // set but never shown as defaults, and the file path, deny ranges and metrics address appear
  // trimmed.
  const Env env = {{"VORN_API_BASE", " https://cp.example/a \"b\"\\c\t "},
                   {"VORN_RELAY_TOKEN", "super-secret-token"},
                   {"VORN_TURN_HMAC_KEY", std::string(kKey)},
                   {"VORN_PUBLIC_IP", "\t203.0.113.7\n"},
                   {"VORN_RELAY_UDP_PORT", "5000"},
                   {"VORN_TURN_HMAC_KEY_FILE", " /etc/relay-agent/key "},
                   {"VORN_DENY_PEER", " fd00::/8 "},
                   {"VORN_MAX_ALLOCATIONS_PER_USER", "7"},
                   {"VORN_METRICS_LISTEN", " 127.0.0.1:9100 "},
                   {"VORN_HEARTBEAT_REPORT", "live"},
                   {"VORN_IO_URING", "off"},
                   {"VORN_DRAIN_MODE", " graceful "},
                   {"VORN_SHUTDOWN_GRACE", "120"}};
  // An unknown flag given with two dashes is named with one dash in the error line.
  auto withEnv =
      agent::loadSettings(std::vector<std::string>{"relay-agent", "--bogus"}, lookupIn(env));
  ASSERT_FALSE(withEnv.has_value());
  EXPECT_EQ(withEnv.error().status, 2);
  // Every default shown comes from the environment where a variable is set: port 5000, per-user
  // limit 7, drain mode graceful, grace 120; the others keep their built-in defaults.
  EXPECT_EQ(withEnv.error().text,
            "flag provided but not defined: -bogus\n"
            "Usage of relay-agent:\n"
            "  -allow-peer string\n"
            "    \tComma-separated CIDR ranges of peers to permit even where refused by default "
            "or by -deny-peer (loopback stays refused)\n"
            "  -api-base string\n"
            "    \tVorn API base URL (default \"https://cp.example/a \\\"b\\\"\\\\c\")\n"
            "  -deny-peer string\n"
            "    \tComma-separated CIDR ranges of peers to refuse besides the private and local "
            "ranges refused by default (default \"fd00::/8\")\n"
            "  -drain-mode string\n"
            "    \tOn a drain: strict (refuse every TURN request that needs credentials) or "
            "graceful (refuse new allocations, keep serving the ones that exist) (default "
            "\"graceful\")\n"
            "  -heartbeat-report string\n"
            "    \tHeartbeat report: fixed (every value 0) or live (measured values) (default "
            "\"live\")\n"
            "  -heartbeat-sec int\n"
            "    \tHeartbeat interval (default 15)\n"
            "  -io-uring string\n"
            "    \tDatagrams to peers through io_uring: auto (where the system offers it) or "
            "off (default \"off\")\n"
            "  -max-allocations-per-user int\n"
            "    \tAllocations one username may hold (0: no limit) (default 7)\n"
            "  -max-channels-per-allocation int\n"
            "    \tChannel bindings one allocation may hold (0: no limit) (default 500)\n"
            "  -max-permissions-per-allocation int\n"
            "    \tPermissions one allocation may hold (0: no limit) (default 500)\n"
            "  -max-stream-connections int\n"
            "    \tTURN connections over TCP and TLS open at once (0: as many as the open-file limit "
            "leaves room for)\n"
            "  -max-stream-connections-per-source int\n"
            "    \tTURN connections over TCP and TLS one source address (IPv4, or IPv6 /64) may hold at "
            "once (0: no limit) (default 200)\n"
            "  -metrics-listen string\n"
            "    \tADDR:PORT to serve /metrics, /healthz and /readyz on over plain HTTP (empty: "
            "off) (default \"127.0.0.1:9100\")\n"
            "  -public-ip string\n"
            "    \tPublic IPv4/IPv6 clients use to reach this TURN UDP port (default "
            "\"203.0.113.7\")\n"
            "  -reply-budget-burst int\n"
            "    \tUnauthenticated answers one source address may get at once (default 400)\n"
            "  -reply-budget-rate int\n"
            "    \tUnauthenticated answers per second to one source address (IPv4, or IPv6 /64) "
            "once its burst is spent; more are dropped (0: no limit) (default 200)\n"
            "  -shutdown-grace int\n"
            "    \tSeconds a stop signal waits, draining gracefully, for the allocations to end "
            "before the relay closes (0: close at once) (default 120)\n"
            "  -tcp-listen string\n"
            "    \tADDR:PORT to serve TURN over TCP on (empty: off)\n"
            "  -tls-cert-file string\n"
            "    \tPEM file with the certificate, then its chain, for -tls-listen (re-read when it "
            "changes)\n"
            "  -tls-handshake-rate int\n"
            "    \tTLS handshakes begun per second over all sources, after a burst of twice that; "
            "more connections are closed at accept (0: no limit) (default 250)\n"
            "  -tls-handshake-rate-per-source int\n"
            "    \tTLS handshakes begun per second from one source address (IPv4, or IPv6 /64), "
            "after a burst of five times that (0: no limit) (default 20)\n"
            "  -tls-key-file string\n"
            "    \tPEM file with the private key of -tls-cert-file (re-read when it changes)\n"
            "  -tls-listen string\n"
            "    \tADDR:PORT to serve TURN over TLS on, such as 443 for clients behind firewalls "
            "(empty: off)\n"
            "  -token string\n"
            "    \tPlain relay token from POST /relay/register\n"
            "  -token-file string\n"
            "    \tFile holding the relay token, instead of -token\n"
            "  -turn-hmac-key string\n"
            "    \tturnHmacKey from register response (64 hex chars)\n"
            "  -turn-hmac-key-file string\n"
            "    \tFile holding the turnHmacKey, instead of -turn-hmac-key (default "
            "\"/etc/relay-agent/key\")\n"
            "  -udp-port int\n"
            "    \tUDP listen port (must match register publicPort) (default 5000)\n");

  // A zero port default is the zero value and shows no default.
  auto zeroPort = agent::loadSettings(std::vector<std::string>{"relay-agent", "-help"},
                                      lookupIn({{"VORN_RELAY_UDP_PORT", "0"}}));
  // -help ends loading with the usage text even though the environment is otherwise empty.
  ASSERT_FALSE(zeroPort.has_value());
  // A variable of 0 makes the port default the zero value, so its description line ends without a
  // default.
  EXPECT_NE(zeroPort.error().text.find("    \tUDP listen port (must match register publicPort)\n"),
            std::string::npos);
  // No setting here has a zero default that would print "(default 0)".
  EXPECT_EQ(zeroPort.error().text.find("(default 0)"), std::string::npos);
}

// envOr trims Unicode white space and falls back on unset or blank variables.
TEST(EnvOr, TrimsAndFallsBack) {
  // BLANK holds only characters the trim removes, non-ASCII bytes included, so it falls back like
  // EMPTY, which is set but empty. The fallback is returned unchanged, so " fb " keeps its blanks,
  // and only the ends of a value are trimmed, so "a b" keeps its inner blank.
  const Env env = {{"SET", " v \n"}, {"BLANK", " \t\xC2\xA0"}, {"EMPTY", ""}, {"INNER", "a b"}};
  EXPECT_EQ(agent::envOr("SET", "fb", lookupIn(env)), "v");
  EXPECT_EQ(agent::envOr("BLANK", " fb ", lookupIn(env)), " fb ");
  EXPECT_EQ(agent::envOr("EMPTY", "fb", lookupIn(env)), "fb");
  EXPECT_EQ(agent::envOr("UNSET", "", lookupIn(env)), "");
  EXPECT_EQ(agent::envOr("INNER", "fb", lookupIn(env)), "a b");
}

// atoiDef reads trimmed decimal with a sign and falls back on anything else.
TEST(AtoiDef, DecimalOrFallback) {
  // Leading zeros stay decimal ("007" is 7, not octal); hexadecimal, underscores, inner blanks and
  // exponents all fall back to 9. The int64 minimum reads exactly, while one past the maximum
  // overflows and falls back.
  struct Case {
    std::string_view text;
    std::int64_t want;
  } cases[] = {{"42", 42},
               {" -42\n", -42},
               {"+7", 7},
               {"007", 7},
               {"", 9},
               {"abc", 9},
               {"0x10", 9},
               {"1_000", 9},
               {"4 2", 9},
               {"1e3", 9},
               {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
               {"9223372036854775808", 9}};
  for (const auto& c : cases) {
    EXPECT_EQ(agent::atoiDef(c.text, 9), c.want) << c.text;
  }
}

// A scratch folder for secret files, removed with everything in it.
class SecretFiles : public ::testing::Test {
 protected:
  // Each test gets a fresh folder named from two random 32-bit draws in hex, so concurrent runs do
  // not share files.
  void SetUp() override {
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    ASSERT_FALSE(ec) << ec.message();
    std::random_device random;
    const auto dir = base / fmt::format("relay-secrets-{:08x}{:08x}", random(), random());
    // create_directory reports false when the folder already exists, so the test stops instead of
    // reusing another run's files.
    ASSERT_TRUE(std::filesystem::create_directory(dir, ec)) << ec.message();
    // The generic form uses forward slashes, matching the "/" that write() and the expected error
    // texts join paths with.
    dir_ = dir.generic_string();
  }
  // The error_code overload keeps a failed cleanup from throwing or failing the test.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes `content` to `name` with `mode` and returns its path.
  std::string write(const std::string& name, const std::string& content,
                    std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::owner_write) {
    // Builds the path by joining with "/" so it matches the path text that readSecretFiles puts in
    // its messages.
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its mode is changed and before it is read; binary mode keeps "\r\n" exactly as
    // written.
    std::ofstream(path, std::ios::binary) << content;
    std::error_code ec;
    // Sets the whole mode; the default of owner read and write alone is the mode readSecretFiles
    // accepts without a warning.
    std::filesystem::permissions(path, mode, ec);
    EXPECT_FALSE(ec) << ec.message();
    return path;
  }

  std::string dir_;
};

// Secrets come from files given by flag or variable, without their trailing line breaks, and
// are then checked like secrets given inline.
TEST_F(SecretFiles, ReadsTheSecretsAndChecksThemAsUsual) {
  // The key file ends in "\r\n" and both characters must be stripped; the short file holds 62 hex
  // characters; the blank file holds 64 characters with a leading blank and only its trailing line
  // break removed.
  const std::string key(kKey);
  const std::string tokenFile = write("token", "file-token\n");
  const std::string keyFile = write("key", key + "\r\n");
  const std::string shortKeyFile = write("short", key.substr(2) + "\n");
  const std::string blankKeyFile = write("blank", " " + key.substr(1) + "\n");
  // A file path from a variable is trimmed like any variable. An empty -token-file= flag beats the
  // variable, so no conflict arises, while an inline key from a variable conflicts with a key file
  // from a flag. Unreadable files give the flag, the path and the system's reason, and a file over
  // 4096 bytes is refused with that limit in the message.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::string wantToken;  // when loading and validating pass
    std::string wantError;  // the line logged otherwise
  } cases[] = {
      {"both by flag",
       {"-token-file", tokenFile, "-turn-hmac-key-file", keyFile, "-public-ip", "192.0.2.1"},
       {},
       "file-token",
       ""},
      {"both by variable",
       {"-public-ip", "192.0.2.1"},
       {{"VORN_RELAY_TOKEN_FILE", tokenFile}, {"VORN_TURN_HMAC_KEY_FILE", " " + keyFile + "\t"}},
       "file-token",
       ""},
      {"a token file beside an inline key",
       {"-token-file", tokenFile, "-turn-hmac-key", key, "-public-ip", "192.0.2.1"},
       {},
       "file-token",
       ""},
      {"a flag with an empty value beats the variable, so the inline token stands alone",
       {"-token", "inline", "-token-file="},
       {{"VORN_RELAY_TOKEN_FILE", tokenFile}, {"VORN_TURN_HMAC_KEY", key},
        {"VORN_PUBLIC_IP", "192.0.2.1"}},
       "inline",
       ""},
      {"a key file too short fails the length check",
       {"-token", "t", "-turn-hmac-key-file", shortKeyFile, "-public-ip", "192.0.2.1"},
       {},
       "",
       std::string(agent::kNeedSettings)},
      {"inner blanks stay and fail the decoding",
       {"-token", "t", "-turn-hmac-key-file", blankKeyFile, "-public-ip", "192.0.2.1"},
       {},
       "",
       "relay-agent: bad turn key: relayturn: bad hmac key length"},
      {"a token inline and as a file",
       {"-token", "t", "-token-file", tokenFile},
       {},
       "",
       "relay-agent: -token and -token-file are both set; give the secret one way"},
      {"a key inline (by variable) and as a file (by flag)",
       {"-turn-hmac-key-file", keyFile},
       {{"VORN_TURN_HMAC_KEY", key}},
       "",
       "relay-agent: -turn-hmac-key and -turn-hmac-key-file are both set; give the secret one "
       "way"},
      {"a missing file",
       {"-token-file", dir_ + "/missing"},
       {},
       "",
       "relay-agent: -token-file: " + dir_ + "/missing: No such file or directory"},
      {"a folder",
       {"-turn-hmac-key-file", dir_},
       {},
       "",
       "relay-agent: -turn-hmac-key-file: " + dir_ + ": Is a directory"},
      {"a file far longer than any secret",
       {"-token-file", write("huge", std::string(5000, 'x'))},
       {},
       "",
       "relay-agent: -token-file: " + dir_ + "/huge: longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "relay-agent");
    // Loading succeeds in every case; file problems surface only in readSecretFiles.
    auto loaded = agent::loadSettings(args, lookupIn(c.env));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
    // Reads into the loaded settings in place, filling token and turnHmacKey from the named files.
    auto read = agent::readSecretFiles(*loaded);
    std::string error = read ? "" : read.error();
    // Validation runs only after the files were read, the order the agent uses; these files are
    // owner-only, so no warnings are expected.
    if (read) {
      EXPECT_EQ(*read, std::vector<std::string>{});
      auto key = agent::validateSettings(*loaded);
      error = key ? "" : key.error();
    }
    EXPECT_EQ(error, c.wantError);
    // The key read from the file equals kKey, showing the "\r\n" was removed.
    if (c.wantError.empty()) {
      EXPECT_EQ(loaded->token, c.wantToken);
      EXPECT_EQ(loaded->turnHmacKey, key);
    }
  }
}

// A secret file that its group or everyone may read still serves, with one warning each.
// Windows keeps who may read a file in its access list, which the agent leaves to the operator:
// there the files serve without a warning.
TEST_F(SecretFiles, WarnsOfFilesOthersMayRead) {
  using std::filesystem::perms;
  // One file readable by its group and one by everyone else; either bit alone draws a warning.
  const std::string tokenFile =
      write("token", "t\n", perms::owner_read | perms::owner_write | perms::group_read);
  const std::string keyFile =
      write("key", std::string(kKey), perms::owner_read | perms::owner_write | perms::others_read);
  // Empty inline token and key, so the files are the only source and the inline-and-file check
  // does not fire.
  Settings s = with("", "", "192.0.2.1");
  s.tokenFile = tokenFile;
  s.turnHmacKeyFile = keyFile;
  auto read = agent::readSecretFiles(s);
  ASSERT_TRUE(read.has_value()) << read.error();
#ifdef _WIN32
  // On Windows the permission bits are not checked, so the files serve without warnings.
  EXPECT_EQ(*read, std::vector<std::string>{});
#else
  // One warning per file, the token file's first, each naming the flag and the path.
  EXPECT_EQ(*read, (std::vector<std::string>{
                       "relay-agent: warning: -token-file " + tokenFile +
                           " is readable by group or others; let only the agent's user read it "
                           "(chmod 600)",
                       "relay-agent: warning: -turn-hmac-key-file " + keyFile +
                           " is readable by group or others; let only the agent's user read it "
                           "(chmod 600)"}));
#endif
  // Warnings do not stop the reading: the token loses its line break, and the key file, written
  // without one, is read as it is.
  EXPECT_EQ(s.token, "t");
  EXPECT_EQ(s.turnHmacKey, kKey);
}

}  // namespace
