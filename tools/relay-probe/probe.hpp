#pragma once

// relay-probe: walks the path a TURN client takes through one relay and tells an operator, in
// plain words and step by step, what worked and what to do about what did not.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/relay-probe/turn_client.hpp"

namespace probe {

/// Exit statuses.
inline constexpr int kPassed = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

/// What the command line and the environment asked for. Secrets never leave this struct.
struct Options {
  std::string relay;                    // host:port as given
  std::optional<std::string> peer;      // --peer
  std::optional<std::string> echoBind;  // --echo-peer-bind
  std::string username;                 // given, or minted from the key
  std::string password;                 // given, or derived from the key
  bool minted = false;                  // the probe made the username itself
  bool fromKey = false;                 // the password came from the relay key
  std::chrono::seconds ttl{300};        // minted username's validity
  Timing timing;
  std::optional<std::uint32_t> lifetime;  // requested allocation lifetime
  std::size_t payload = 100;              // round-trip datagram size
  std::uint16_t channel = 0x4000;
  bool help = false;
};

/// Reads the environment: a function from name to value (empty when unset).
using Getenv = std::function<std::optional<std::string>(std::string_view)>;

/// Parses the arguments (without the program name) and the environment. `now` is the Unix time
/// at which a minted username starts. Error: the usage error's text.
std::expected<Options, std::string> parseArgs(const std::vector<std::string>& args,
                                              const Getenv& getenv, std::int64_t now);

/// The usage text.
std::string usage();

/// One step's outcome as reported.
struct StepReport {
  std::string name;
  bool ok = false;
  Clock::duration took{};
  std::string detail;
  std::string advice;  // only for a failed step
  int code = 0;        // the relay's error code when it answered with one
};

/// What a failing step knows beyond its error, for the advice.
struct AdviceContext {
  std::string relay;
  std::string username;
  bool minted = false;
  bool fromKey = false;
  std::optional<std::int64_t> expiredSecondsAgo;  // the username had expired when sent
  bool notRelayUsername = false;                  // the username is not v1|expiry|text
  bool relayAnsweredBefore = false;               // an earlier step got an answer
  std::string peer;
  std::string relayed;
  std::chrono::milliseconds waited{0};
};

/// Plain-words advice for `step` failing with `error`.
std::string advise(std::string_view step, const TurnError& error, const AdviceContext& ctx);

/// The total time that `timing` waits for one answer before giving up.
std::chrono::milliseconds totalWait(const Timing& timing);

/// Runs every step against the relay, printing each as it completes to `out`. `now` gives the
/// Unix time (for the username's expiry). Returns kPassed or kFailed.
int run(const Options& opts, std::FILE* out, const std::function<std::int64_t()>& now);

/// The whole program: arguments to exit status.
int main(int argc, char** argv);

}  // namespace probe
