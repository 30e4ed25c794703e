/*
 * Turns environment variables and command-line flags into Settings and checks the result.
 * loadSettings first fills every field from its variable or a built-in default and keeps that as
 * the defaults the usage text shows. It then applies the flags through kFlags, which maps each
 * flag name to a Settings member. readSecretFiles then replaces the token or key with a file's
 * contents, validateSettings requires the token, key and public address and decodes the key, and
 * the smaller parsers each turn one setting into a value or an error message.
 */
#include "cmd/relay-agent/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "cmd/relay-agent/platform/file_access.hpp"
#include "internal/textutil/textutil.hpp"

namespace agent {
namespace {

// Names of the variables that set each field's default before the command line is read;
// heartbeat-sec has none.
constexpr std::string_view kEnvApiBase = "VORN_API_BASE";
constexpr std::string_view kEnvToken = "VORN_RELAY_TOKEN";
constexpr std::string_view kEnvHmacKey = "VORN_TURN_HMAC_KEY";
constexpr std::string_view kEnvPublicIp = "VORN_PUBLIC_IP";
constexpr std::string_view kEnvUdpPort = "VORN_RELAY_UDP_PORT";
constexpr std::string_view kEnvTokenFile = "VORN_RELAY_TOKEN_FILE";
constexpr std::string_view kEnvHmacKeyFile = "VORN_TURN_HMAC_KEY_FILE";
// A secret file is a line or two; anything much longer is the wrong file.
constexpr std::size_t kSecretFileLimit = 4096;
constexpr std::string_view kEnvAllowPeer = "VORN_ALLOW_PEER";
constexpr std::string_view kEnvDenyPeer = "VORN_DENY_PEER";
constexpr std::string_view kEnvMaxAllocationsPerUser = "VORN_MAX_ALLOCATIONS_PER_USER";
constexpr std::string_view kEnvMaxChannelsPerAllocation = "VORN_MAX_CHANNELS_PER_ALLOCATION";
constexpr std::string_view kEnvMaxPermissionsPerAllocation = "VORN_MAX_PERMISSIONS_PER_ALLOCATION";
constexpr std::string_view kEnvReplyBudgetRate = "VORN_REPLY_BUDGET_RATE";
constexpr std::string_view kEnvReplyBudgetBurst = "VORN_REPLY_BUDGET_BURST";
constexpr std::string_view kEnvMetricsListen = "VORN_METRICS_LISTEN";
constexpr std::string_view kEnvHeartbeatReport = "VORN_HEARTBEAT_REPORT";
constexpr std::string_view kEnvIoUring = "VORN_IO_URING";
constexpr std::string_view kEnvDrainMode = "VORN_DRAIN_MODE";
constexpr std::string_view kEnvShutdownGrace = "VORN_SHUTDOWN_GRACE";
constexpr std::string_view kEnvTcpListen = "VORN_TCP_LISTEN";
constexpr std::string_view kEnvTlsListen = "VORN_TLS_LISTEN";
constexpr std::string_view kEnvTlsCertFile = "VORN_TLS_CERT_FILE";
constexpr std::string_view kEnvTlsKeyFile = "VORN_TLS_KEY_FILE";
constexpr std::string_view kEnvMaxStreamConnections = "VORN_MAX_STREAM_CONNECTIONS";
constexpr std::string_view kEnvMaxStreamConnectionsPerSource =
    "VORN_MAX_STREAM_CONNECTIONS_PER_SOURCE";
constexpr std::string_view kEnvTlsHandshakeRate = "VORN_TLS_HANDSHAKE_RATE";
constexpr std::string_view kEnvTlsHandshakeRatePerSource = "VORN_TLS_HANDSHAKE_RATE_PER_SOURCE";
// Length of the relay key as text; validateSettings refuses any other length before it tries to
// decode.
constexpr std::size_t kKeyTextLength = 64;

enum class FlagKind { Text, Int };

// One row of the flag table. kind decides which member pointer is set and used: text for Text
// flags, number for Int flags, with the other left null.
struct FlagDef {
  std::string_view name;
  FlagKind kind;
  std::string_view help;
  bool showsDefault;  // the secrets never show theirs
  std::string Settings::*text = nullptr;
  std::int64_t Settings::*number = nullptr;
};

// In alphabetical order of name, the order of the usage text.
const FlagDef kFlags[] = {
    {"allow-peer", FlagKind::Text,
     "Comma-separated CIDR ranges of peers to permit even where refused by default or by "
     "-deny-peer (loopback stays refused)",
     true, &Settings::allowPeer},
    {"api-base", FlagKind::Text, "Vorn API base URL", true, &Settings::apiBase},
    {"deny-peer", FlagKind::Text,
     "Comma-separated CIDR ranges of peers to refuse besides the private and local ranges "
     "refused by default",
     true, &Settings::denyPeer},
    {"drain-mode", FlagKind::Text,
     "On a drain: strict (refuse every TURN request that needs credentials) or graceful "
     "(refuse new allocations, keep serving the ones that exist)",
     true, &Settings::drainMode},
    {"heartbeat-report", FlagKind::Text,
     "Heartbeat report: fixed (every value 0) or live (measured values)", true,
     &Settings::heartbeatReport},
    {"heartbeat-sec", FlagKind::Int, "Heartbeat interval", true, nullptr, &Settings::heartbeatSec},
    {"io-uring", FlagKind::Text,
     "Datagrams to peers through io_uring: auto (where the system offers it) or off", true,
     &Settings::ioUring},
    {"max-allocations-per-user", FlagKind::Int, "Allocations one username may hold (0: no limit)",
     true, nullptr, &Settings::maxAllocationsPerUser},
    {"max-channels-per-allocation", FlagKind::Int,
     "Channel bindings one allocation may hold (0: no limit)", true, nullptr,
     &Settings::maxChannelsPerAllocation},
    {"max-permissions-per-allocation", FlagKind::Int,
     "Permissions one allocation may hold (0: no limit)", true, nullptr,
     &Settings::maxPermissionsPerAllocation},
    {"max-stream-connections", FlagKind::Int,
     "TURN connections over TCP and TLS open at once (0: as many as the open-file limit leaves "
     "room for)",
     true, nullptr, &Settings::maxStreamConnections},
    {"max-stream-connections-per-source", FlagKind::Int,
     "TURN connections over TCP and TLS one source address (IPv4, or IPv6 /64) may hold at "
     "once (0: no limit)",
     true, nullptr, &Settings::maxStreamConnectionsPerSource},
    {"metrics-listen", FlagKind::Text,
     "ADDR:PORT to serve /metrics, /healthz and /readyz on over plain HTTP (empty: off)", true,
     &Settings::metricsListen},
    {"public-ip", FlagKind::Text, "Public IPv4/IPv6 clients use to reach this TURN UDP port", true,
     &Settings::publicIp},
    {"reply-budget-burst", FlagKind::Int,
     "Unauthenticated answers one source address may get at once", true, nullptr,
     &Settings::replyBudgetBurst},
    {"reply-budget-rate", FlagKind::Int,
     "Unauthenticated answers per second to one source address (IPv4, or IPv6 /64) once its "
     "burst is spent; more are dropped (0: no limit)",
     true, nullptr, &Settings::replyBudgetRate},
    {"shutdown-grace", FlagKind::Int,
     "Seconds a stop signal waits, draining gracefully, for the allocations to end before "
     "the relay closes (0: close at once)",
     true, nullptr, &Settings::shutdownGraceSec},
    {"tcp-listen", FlagKind::Text, "ADDR:PORT to serve TURN over TCP on (empty: off)", true,
     &Settings::tcpListen},
    {"tls-cert-file", FlagKind::Text,
     "PEM file with the certificate, then its chain, for -tls-listen (re-read when it changes)",
     true, &Settings::tlsCertFile},
    {"tls-handshake-rate", FlagKind::Int,
     "TLS handshakes begun per second over all sources, after a burst of twice that; more "
     "connections are closed at accept (0: no limit)",
     true, nullptr, &Settings::tlsHandshakeRate},
    {"tls-handshake-rate-per-source", FlagKind::Int,
     "TLS handshakes begun per second from one source address (IPv4, or IPv6 /64), after a "
     "burst of five times that (0: no limit)",
     true, nullptr, &Settings::tlsHandshakeRatePerSource},
    {"tls-key-file", FlagKind::Text,
     "PEM file with the private key of -tls-cert-file (re-read when it changes)", true,
     &Settings::tlsKeyFile},
    {"tls-listen", FlagKind::Text,
     "ADDR:PORT to serve TURN over TLS on, such as 443 for clients behind firewalls (empty: off)",
     true, &Settings::tlsListen},
    {"token", FlagKind::Text, "Plain relay token from POST /relay/register", false,
     &Settings::token},
    {"token-file", FlagKind::Text, "File holding the relay token, instead of -token", true,
     &Settings::tokenFile},
    {"turn-hmac-key", FlagKind::Text, "turnHmacKey from register response (64 hex chars)", false,
     &Settings::turnHmacKey},
    {"turn-hmac-key-file", FlagKind::Text,
     "File holding the turnHmacKey, instead of -turn-hmac-key", true,
     &Settings::turnHmacKeyFile},
    {"udp-port", FlagKind::Int, "UDP listen port (must match register publicPort)", true, nullptr,
     &Settings::udpPort},
};

// Linear search of kFlags by exact name without dashes; null for any name not in the table, help
// and h included.
const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

// The exit for a bad command line: status 2, with the error line, a newline, then the full usage
// showing the current defaults.
CommandLineExit commandLineError(std::string_view line, std::string_view program,
                                 const Settings& defaults) {
  std::string text(line);
  text += '\n';
  text += usageText(program, defaults);
  return {2, std::move(text)};
}

}  // namespace

// Reads a variable from the process environment and copies it out; an unset variable gives
// nothing, which envOr treats like a blank one.
std::optional<std::string> systemEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

// Returns the variable trimmed by textutil::trimSpace, or fallback when it is unset or nothing is
// left after the trim; the fallback itself is not trimmed.
std::string envOr(std::string_view name, std::string_view fallback, const EnvLookup& env) {
  if (auto value = env(name)) {
    std::string_view trimmed = textutil::trimSpace(*value);
    if (!trimmed.empty()) {
      return std::string(trimmed);
    }
  }
  return std::string(fallback);
}

// Parses the trimmed text in base 10; any text parseInt refuses gives fallback instead of an
// error.
std::int64_t atoiDef(std::string_view text, std::int64_t fallback) {
  return textutil::parseInt(textutil::trimSpace(text), 10).value_or(fallback);
}


// Prints one entry per flag in table order: a line with the name and int or string, then a
// tab-indented help line. A default is added only for flags with showsDefault, and only when it is
// non-zero or non-empty, so a default of 0 or empty text is never printed; text defaults are
// quoted.
std::string usageText(std::string_view program, const Settings& defaults) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const FlagDef& f : kFlags) {
    out += fmt::format("  -{} {}\n    \t{}", f.name, f.kind == FlagKind::Int ? "int" : "string",
                       f.help);
    if (f.showsDefault) {
      if (f.kind == FlagKind::Int && defaults.*f.number != 0) {
        out += fmt::format(" (default {})", defaults.*f.number);
      } else if (f.kind == FlagKind::Text && !(defaults.*f.text).empty()) {
        out += fmt::format(" (default {})", textutil::quote(defaults.*f.text));
      }
    }
    out += '\n';
  }
  return out;
}

namespace {

// A malformed flag is echoed back to the operator, but never with the relay token or the relay
// key in it: "---token=abc" reads "bad flag syntax: ---token=***".
std::string redactSecretFlag(std::string_view arg) {
  // Only the part before the first '=' is checked as the name, with all its leading dashes
  // stripped; without an '=' the argument comes back unchanged.
  const std::size_t eq = arg.find('=');
  if (eq == std::string_view::npos) {
    return std::string(arg);
  }
  std::string_view name = arg.substr(0, eq);
  while (!name.empty() && name.front() == '-') {
    name.remove_prefix(1);
  }
  if (name == "token" || name == "turn-hmac-key") {
    return std::string(arg.substr(0, eq + 1)) + "***";
  }
  return std::string(arg);
}

}  // namespace

std::expected<Settings, CommandLineExit> loadSettings(std::span<const std::string> args,
                                                      const EnvLookup& env) {
  // Step 1 and 2: each variable, or the built-in default, becomes the flag's default.
  Settings s;
  s.apiBase = envOr(kEnvApiBase, kDefaultApiBase, env);
  s.token = envOr(kEnvToken, "", env);
  s.turnHmacKey = envOr(kEnvHmacKey, "", env);
  s.publicIp = envOr(kEnvPublicIp, "", env);
  // envInt hands envOr the fallback as text, so an unset variable parses back to the same number,
  // and a set but unparsable one also ends at fallback through atoiDef.
  const auto envInt = [&](std::string_view name, std::int64_t fallback) {
    return atoiDef(envOr(name, fmt::format("{}", fallback), env), fallback);
  };
  s.udpPort = envInt(kEnvUdpPort, kDefaultUdpPort);
  // heartbeat-sec has no variable; only the flag changes the built-in default.
  s.heartbeatSec = kDefaultHeartbeatSec;
  s.tokenFile = envOr(kEnvTokenFile, "", env);
  s.turnHmacKeyFile = envOr(kEnvHmacKeyFile, "", env);
  s.allowPeer = envOr(kEnvAllowPeer, "", env);
  s.denyPeer = envOr(kEnvDenyPeer, "", env);
  s.maxAllocationsPerUser = envInt(kEnvMaxAllocationsPerUser, kDefaultMaxAllocationsPerUser);
  s.maxChannelsPerAllocation =
      envInt(kEnvMaxChannelsPerAllocation, kDefaultMaxChannelsPerAllocation);
  s.maxPermissionsPerAllocation =
      envInt(kEnvMaxPermissionsPerAllocation, kDefaultMaxPermissionsPerAllocation);
  s.replyBudgetRate = envInt(kEnvReplyBudgetRate, kDefaultReplyBudgetRate);
  s.replyBudgetBurst = envInt(kEnvReplyBudgetBurst, kDefaultReplyBudgetBurst);
  s.metricsListen = envOr(kEnvMetricsListen, "", env);
  s.heartbeatReport = envOr(kEnvHeartbeatReport, kFixedReport, env);
  s.ioUring = envOr(kEnvIoUring, kIoUringAuto, env);
  s.drainMode = envOr(kEnvDrainMode, kDrainStrict, env);
  s.shutdownGraceSec = envInt(kEnvShutdownGrace, 0);
  s.tcpListen = envOr(kEnvTcpListen, "", env);
  s.tlsListen = envOr(kEnvTlsListen, "", env);
  s.tlsCertFile = envOr(kEnvTlsCertFile, "", env);
  s.tlsKeyFile = envOr(kEnvTlsKeyFile, "", env);
  s.maxStreamConnections = envInt(kEnvMaxStreamConnections, 0);
  s.maxStreamConnectionsPerSource =
      envInt(kEnvMaxStreamConnectionsPerSource, kDefaultMaxStreamConnectionsPerSource);
  s.tlsHandshakeRate = envInt(kEnvTlsHandshakeRate, kDefaultTlsHandshakeRate);
  s.tlsHandshakeRatePerSource =
      envInt(kEnvTlsHandshakeRatePerSource, kDefaultTlsHandshakeRatePerSource);
  // Taken before any flag is applied, so the usage text in every error shows the environment's
  // defaults, not the flag values given so far.
  const Settings defaults = s;
  // The program name in messages is args[0], or relay-agent when args is empty; flags are read
  // from args[1] on.
  const std::string_view program = args.empty() ? std::string_view("relay-agent") : args[0];

  // Step 3: the command line.
  std::size_t i = 1;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The first argument that is not a flag, a lone "-" included, ends parsing; it and everything
    // after it are left unread, with no error.
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    std::size_t dashes = 1;
    // One dash and two dashes mean the same: "-udp-port" and "--udp-port" both name udp-port.
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        break;  // "--" ends the flags
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // A third dash, or an '=' right after the dashes, as in "---x" or "-=x", leaves no name to
    // look up.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(
          commandLineError(fmt::format("bad flag syntax: {}", redactSecretFlag(arg)), program,
                           defaults));
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // The search starts past the first character, already known not to be '=', and splits at the
    // first '=' only: "-token=a=b" sets the value "a=b", and "-token=" sets an empty one.
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      hasValue = true;
      name = name.substr(0, eq);
    }
    const FlagDef* flag = findFlag(name);
    if (flag == nullptr) {
      // help and h are answered only after the table lookup misses, with status 0 and the usage
      // text as the output.
      if (name == "help" || name == "h") {
        return std::unexpected(CommandLineExit{0, usageText(program, defaults)});
      }
      return std::unexpected(commandLineError(
          fmt::format("flag provided but not defined: -{}", name), program, defaults));
    }
    // A value flag always takes the next argument, even one that starts with "-".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    // Reached only when the flag is the last argument and has no '=' value.
    if (!hasValue) {
      return std::unexpected(
          commandLineError(fmt::format("flag needs an argument: -{}", name), program, defaults));
    }
    // Text values are stored as given, blanks and empty text included; values from variables were
    // trimmed, but flag values are not.
    if (flag->kind == FlagKind::Text) {
      s.*flag->text = std::move(value);
      continue;
    }
    auto number = textutil::parseInt(value, 0);
    if (!number) {
      // parseInt's Range error gets its own wording; every other failure reads as a parse error.
      const std::string_view why =
          number.error() == textutil::IntError::Range ? "value out of range" : "parse error";
      return std::unexpected(commandLineError(
          fmt::format("invalid value {} for flag -{}: {}", textutil::quote(value), name, why), program,
          defaults));
    }
    // A flag given twice keeps the later value: "-udp-port 1 -udp-port 2" leaves 2.
    s.*flag->number = *number;
  }
  return s;
}

namespace {

// A secret that may be given inline or as a file.
struct SecretSource {
  // Flag names, without dashes, passed into the error and warning texts.
  std::string_view inlineFlag;
  std::string_view fileFlag;
  // The member to fill and the member holding the file path; an empty path means the file form is
  // not in use.
  std::string Settings::*value;
  std::string Settings::*path;
};
// Read in this order, so the token's file is read and checked before the key's.
constexpr SecretSource kSecretSources[] = {
    {"token", "token-file", &Settings::token, &Settings::tokenFile},
    {"turn-hmac-key", "turn-hmac-key-file", &Settings::turnHmacKey, &Settings::turnHmacKeyFile},
};

// The file's text without its trailing line breaks. Error: why it cannot be read.
std::expected<std::string, std::string> readSecret(const std::string& path) {
  // Some systems refuse to open a folder and others fail the read: the same answer for both.
  std::error_code ec;
  // With an error code, is_directory does not throw; when it cannot tell, it returns false and
  // fopen below reports the real error.
  if (std::filesystem::is_directory(path, ec)) {
    return std::unexpected(std::string(std::strerror(EISDIR)));
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  // One byte more than the limit is asked for, so a file of exactly kSecretFileLimit bytes is
  // accepted and a longer one shows as n above the limit.
  std::string text(kSecretFileLimit + 1, '\0');
  const std::size_t n = std::fread(text.data(), 1, text.size(), f);
  const bool failed = std::ferror(f) != 0;
  // errno is saved before fclose, which may change it.
  const int readError = errno;
  std::fclose(f);
  if (failed) {
    return std::unexpected(std::string(std::strerror(readError)));
  }
  if (n > kSecretFileLimit) {
    return std::unexpected(fmt::format("longer than {} bytes", kSecretFileLimit));
  }
  text.resize(n);
  // Only trailing \n and \r are dropped: "abc\r\n\n" becomes "abc", while spaces and earlier line
  // breaks stay in the secret.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

// Fills each secret that names a file from that file, skipping any whose path is empty. A secret
// given both inline and as a file is an error, even when the two agree. The first failure returns
// at once, so a token already read stays in settings. A file that its group or others may read
// still loads, but adds a warning.
std::expected<std::vector<std::string>, std::string> readSecretFiles(Settings& settings) {
  std::vector<std::string> warnings;
  for (const SecretSource& source : kSecretSources) {
    const std::string& path = settings.*source.path;
    if (path.empty()) {
      continue;
    }
    if (!(settings.*source.value).empty()) {
      return std::unexpected(fmt::format(fmt::runtime(kSecretTwice), source.inlineFlag,
                                         source.fileFlag));
    }
    auto secret = readSecret(path);
    if (!secret) {
      return std::unexpected(
          fmt::format(fmt::runtime(kSecretUnreadable), source.fileFlag, path, secret.error()));
    }
    settings.*source.value = std::move(*secret);
    // The mode is checked after the read, on the same path, and only produces a warning.
    if (readableByOthers(path)) {
      warnings.push_back(fmt::format(fmt::runtime(kSecretFileOpen), source.fileFlag, path));
    }
  }
  return warnings;
}

// kIoUringAuto gives true and kIoUringOff false; any other text, a different letter case included,
// is an error that quotes it.
std::expected<bool, std::string> ioUringWanted(std::string_view value) {
  if (value == kIoUringAuto || value == kIoUringOff) {
    return value == kIoUringAuto;
  }
  return std::unexpected(fmt::format("relay-agent: -io-uring must be {} or {}, not {}",
                                     kIoUringAuto, kIoUringOff, textutil::quote(value)));
}

// Same pattern: only kDrainGraceful gives true.
std::expected<bool, std::string> gracefulDrain(std::string_view value) {
  if (value == kDrainStrict || value == kDrainGraceful) {
    return value == kDrainGraceful;
  }
  return std::unexpected(fmt::format("relay-agent: -drain-mode must be {} or {}, not {}",
                                     kDrainStrict, kDrainGraceful, textutil::quote(value)));
}

// Negative seconds are an error; anything above kMaxShutdownGraceSec is cut to it, not refused.
std::expected<std::int64_t, std::string> shutdownGrace(std::int64_t seconds) {
  if (seconds < 0) {
    return std::unexpected(std::string("relay-agent: -shutdown-grace must not be negative"));
  }
  return std::min(seconds, kMaxShutdownGraceSec);
}

// True only for kLiveReport; unknown text is an error.
std::expected<bool, std::string> liveHeartbeatReport(std::string_view value) {
  if (value == kFixedReport || value == kLiveReport) {
    return value == kLiveReport;
  }
  return std::unexpected(fmt::format("relay-agent: -heartbeat-report must be {} or {}, not {}",
                                     kFixedReport, kLiveReport, textutil::quote(value)));
}

// Presence is checked before content. An empty token or public address, or a key text not exactly
// kKeyTextLength characters long, all give the same kNeedSettings message; only then is the key
// decoded.
std::expected<relayturn::RelayKey, std::string> validateSettings(const Settings& settings) {
  // The length is tested as held, untrimmed; the decoder trims on its own.
  if (settings.token.empty() || settings.turnHmacKey.size() != kKeyTextLength ||
      settings.publicIp.empty()) {
    return std::unexpected(std::string(kNeedSettings));
  }
  auto key = relayturn::DecodeHMACKey(settings.turnHmacKey);
  if (!key) {
    // The decoder's own reason is appended to kBadTurnKey.
    return std::unexpected(std::string(kBadTurnKey) + key.error());
  }
  return *key;
}

}  // namespace agent
