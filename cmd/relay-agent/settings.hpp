#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/relayturn/turncred.hpp"

namespace agent {

/// Built-in defaults of the settings that have one.
inline constexpr std::string_view kDefaultApiBase = "http://127.0.0.1:8080";
inline constexpr std::int64_t kDefaultUdpPort = 3478;
inline constexpr std::int64_t kDefaultHeartbeatSec = 15;
inline constexpr std::int64_t kDefaultMaxAllocationsPerUser = 64;
inline constexpr std::int64_t kDefaultMaxChannelsPerAllocation = 500;
inline constexpr std::int64_t kDefaultMaxPermissionsPerAllocation = 500;
inline constexpr std::int64_t kDefaultReplyBudgetRate = 200;
inline constexpr std::int64_t kDefaultReplyBudgetBurst = 400;
inline constexpr std::int64_t kDefaultMaxStreamConnectionsPerSource = 200;
inline constexpr std::int64_t kDefaultTlsHandshakeRate = 250;
inline constexpr std::int64_t kDefaultTlsHandshakeRatePerSource = 20;
inline constexpr std::string_view kFixedReport = "fixed";
inline constexpr std::string_view kLiveReport = "live";
inline constexpr std::string_view kIoUringAuto = "auto";
inline constexpr std::string_view kIoUringOff = "off";
inline constexpr std::string_view kDrainStrict = "strict";
inline constexpr std::string_view kDrainGraceful = "graceful";
/// A stop signal's grace past which the wait makes no difference (about 31 years): longer ones
/// are held to it, so that deadlines stay within the clock's range.
inline constexpr std::int64_t kMaxShutdownGraceSec = 1'000'000'000;

/// Logged when a required setting is missing or the key text is not 64 bytes long.
inline constexpr std::string_view kNeedSettings =
    "relay-agent: need -token, -turn-hmac-key (64 hex), and -public-ip (or VORN_* env vars)";
/// Prefix of the line logged when the key text does not decode; the decoder's error follows.
inline constexpr std::string_view kBadTurnKey = "relay-agent: bad turn key: ";
/// Logged when a secret is given both inline and as a file: the two flags' names.
inline constexpr std::string_view kSecretTwice =
    "relay-agent: -{} and -{} are both set; give the secret one way";
/// Logged when a secret file cannot be read: the flag, the path and why.
inline constexpr std::string_view kSecretUnreadable = "relay-agent: -{}: {}: {}";
/// Logged, without stopping, for a secret file that users other than its owner may read.
inline constexpr std::string_view kSecretFileOpen =
    "relay-agent: warning: -{} {} is readable by group or others; let only the agent's user "
    "read it (chmod 600)";

/// The settings, each named by its flag. Text settings hold exactly what was obtained: a flag
/// value untouched, an environment value trimmed.
struct Settings {
  std::string apiBase;                     // -api-base, VORN_API_BASE
  std::string token;                       // -token, VORN_RELAY_TOKEN; never logged
  std::string turnHmacKey;                 // -turn-hmac-key, VORN_TURN_HMAC_KEY; never logged
  std::string publicIp;                    // -public-ip, VORN_PUBLIC_IP
  std::int64_t udpPort = kDefaultUdpPort;  // -udp-port, VORN_RELAY_UDP_PORT
  std::int64_t heartbeatSec = kDefaultHeartbeatSec;  // -heartbeat-sec, no variable
  std::string tokenFile;        // -token-file, VORN_RELAY_TOKEN_FILE: where the token is read
  std::string turnHmacKeyFile;  // -turn-hmac-key-file, VORN_TURN_HMAC_KEY_FILE: the key's file
  std::string allowPeer;  // -allow-peer, VORN_ALLOW_PEER: CIDR ranges, comma-separated
  std::string denyPeer;   // -deny-peer, VORN_DENY_PEER: CIDR ranges, comma-separated
  // -max-allocations-per-user, VORN_MAX_ALLOCATIONS_PER_USER; 0: no limit
  std::int64_t maxAllocationsPerUser = kDefaultMaxAllocationsPerUser;
  // -max-channels-per-allocation, VORN_MAX_CHANNELS_PER_ALLOCATION; 0: no limit
  std::int64_t maxChannelsPerAllocation = kDefaultMaxChannelsPerAllocation;
  // -max-permissions-per-allocation, VORN_MAX_PERMISSIONS_PER_ALLOCATION; 0: no limit
  std::int64_t maxPermissionsPerAllocation = kDefaultMaxPermissionsPerAllocation;
  // -reply-budget-rate, VORN_REPLY_BUDGET_RATE: unauthenticated answers a second per source
  // address; 0: no limit
  std::int64_t replyBudgetRate = kDefaultReplyBudgetRate;
  // -reply-budget-burst, VORN_REPLY_BUDGET_BURST: unauthenticated answers a source may get at once
  std::int64_t replyBudgetBurst = kDefaultReplyBudgetBurst;
  std::string metricsListen;  // -metrics-listen, VORN_METRICS_LISTEN: ADDR:PORT; empty: off
  // -heartbeat-report, VORN_HEARTBEAT_REPORT: kFixedReport or kLiveReport
  std::string heartbeatReport = std::string(kFixedReport);
  // -io-uring, VORN_IO_URING: kIoUringAuto or kIoUringOff
  std::string ioUring = std::string(kIoUringAuto);
  // -drain-mode, VORN_DRAIN_MODE: kDrainStrict or kDrainGraceful
  std::string drainMode = std::string(kDrainStrict);
  // -shutdown-grace, VORN_SHUTDOWN_GRACE: seconds a stop signal waits for the allocations to
  // end; 0: the stop sequence at once
  std::int64_t shutdownGraceSec = 0;
  std::string tcpListen;    // -tcp-listen, VORN_TCP_LISTEN: ADDR:PORT for TURN over TCP; empty: off
  std::string tlsListen;    // -tls-listen, VORN_TLS_LISTEN: ADDR:PORT for TURN over TLS; empty: off
  std::string tlsCertFile;  // -tls-cert-file, VORN_TLS_CERT_FILE: PEM certificate, then chain
  std::string tlsKeyFile;   // -tls-key-file, VORN_TLS_KEY_FILE: PEM private key
  // -max-stream-connections, VORN_MAX_STREAM_CONNECTIONS: over TCP and TLS together; 0: what
  // the open-file limit leaves room for
  std::int64_t maxStreamConnections = 0;
  // -max-stream-connections-per-source, VORN_MAX_STREAM_CONNECTIONS_PER_SOURCE; 0: no limit
  std::int64_t maxStreamConnectionsPerSource = kDefaultMaxStreamConnectionsPerSource;
  // -tls-handshake-rate, VORN_TLS_HANDSHAKE_RATE: TLS handshakes begun per second in all, after
  // a burst of two seconds' worth; 0: no limit
  std::int64_t tlsHandshakeRate = kDefaultTlsHandshakeRate;
  // -tls-handshake-rate-per-source, VORN_TLS_HANDSHAKE_RATE_PER_SOURCE: the same from one
  // source address (IPv4, or IPv6 /64), after a burst of five seconds' worth; 0: no limit
  std::int64_t tlsHandshakeRatePerSource = kDefaultTlsHandshakeRatePerSource;

  bool operator==(const Settings&) const = default;
};

/// Looks up an environment variable: its value when set (even empty), else nothing.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The process environment.
std::optional<std::string> systemEnv(std::string_view name);

/// The variable `name`, trimmed of Unicode white space, when that is not empty; otherwise
/// `fallback` unchanged. Unset and blank-only variables are treated alike.
std::string envOr(std::string_view name, std::string_view fallback,
                  const EnvLookup& env = systemEnv);

/// `text` trimmed and read as a decimal integer with an optional sign; `fallback` when that
/// fails for any reason, including a value outside int64. Reports nothing.
std::int64_t atoiDef(std::string_view text, std::int64_t fallback);

/// How loading ended when the agent must not start: the exit status (2 for a command-line
/// error, 0 for help) and the exact text to write to standard error (no date prefix).
struct CommandLineExit {
  int status = 2;
  std::string text;
};

/// Loads the settings from `args` (args[0] is the program path as invoked, the rest the
/// command line) and the environment. Precedence: flag, then variable (trimmed, non-empty),
/// then built-in default. Flags take one or two dashes and "=value" or the next argument;
/// parsing stops at the first non-flag or after a lone "--". Error: the CommandLineExit for a
/// command-line error (its line, then the usage text, status 2) or for help (usage, status 0).
std::expected<Settings, CommandLineExit> loadSettings(std::span<const std::string> args,
                                                      const EnvLookup& env = systemEnv);

/// Reads the secrets given as files (-token-file, -turn-hmac-key-file) into `settings`, each
/// without its trailing line break. Returns one warning line for each file that users other
/// than its owner may read (nothing to log when there is none). Error: the line to log, naming
/// both settings when a secret is given inline and as a file, or the file and why it cannot be
/// read.
std::expected<std::vector<std::string>, std::string> readSecretFiles(Settings& settings);

/// Checks the loaded settings in their fixed order: token, key text of exactly 64 bytes and
/// public-ip present, then the key decodes. Returns the relay key. Error: the line to log,
/// kNeedSettings or kBadTurnKey followed by the decoder's text.
std::expected<relayturn::RelayKey, std::string> validateSettings(const Settings& settings);

/// Whether `-io-uring` asks for io_uring where the system offers it (true) or never (false).
/// Error: "relay-agent: -io-uring must be auto or off, not <quoted value>".
std::expected<bool, std::string> ioUringWanted(std::string_view value);

/// Whether `-drain-mode` keeps serving the allocations that exist while draining (true,
/// graceful) or refuses every authentication (false, strict). Error: "relay-agent: -drain-mode
/// must be strict or graceful, not <quoted value>".
std::expected<bool, std::string> gracefulDrain(std::string_view value);

/// The `-shutdown-grace` seconds, held to kMaxShutdownGraceSec. Error: "relay-agent:
/// -shutdown-grace must not be negative".
std::expected<std::int64_t, std::string> shutdownGrace(std::int64_t seconds);

/// Whether `-heartbeat-report` asks for the live report (true) or the fixed one (false). Error:
/// the line to log for any other value.
std::expected<bool, std::string> liveHeartbeatReport(std::string_view value);

/// The usage text for the program path `program`, showing the defaults in `defaults`.
std::string usageText(std::string_view program, const Settings& defaults);

}  // namespace agent
