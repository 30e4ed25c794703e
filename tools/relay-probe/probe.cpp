/*
 * Walks a TURN relay through the requests a client makes and prints one timed line per step.
 * parseArgs builds Options from arguments, secret files and environment variables, minting a
 * username from the relay key when none is given. run hands these to a Runner, which resolves
 * endpoints, may start an EchoPeer on its io_context, opens a TurnClient and chains steps, keeping
 * the first failure. advise turns a failed step and its TurnError, plus an AdviceContext filled in
 * during the run, into an operator hint. The exit status separates pass, failure and usage error.
 */
#include "tools/relay-probe/probe.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <type_traits>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "internal/crypto/crypto.hpp"
#include "internal/textutil/textutil.hpp"
#include "internal/relayturn/turncred.hpp"
#include "tools/relay-probe/echo_peer.hpp"

namespace probe {

namespace {

// The realm this service's relays announce; the challenge step only notes a different realm and
// never fails on one.
constexpr std::string_view kRealmHint = "vorn.relay";

// Shared tail of the credential advice; it starts with "or" so that callers append it after their
// own first alternative.
std::string_view drainAdvice() {
  return "or the relay is draining: its control plane told it to accept no new sessions "
         "(its log then says \"server asked for drain\"), and it refuses every request that "
         "needs credentials until it restarts";
}

// Accepts a positive integer with "ms", "s" or no suffix, bare meaning seconds: "2s" gives 2000 ms
// and "500ms" gives 500 ms. The end check rejects trailing text such as "5m", and the upper bound
// is applied to the number before scaling.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  std::int64_t scale = 1000;
  if (text.ends_with("ms")) {
    scale = 1;
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n <= 0 || n > 3'600'000) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(n * scale);
}

// Parses through textutil::parseInt with the given base, passed unchanged, and keeps only values
// in [lo, hi]; anything outside the range or unparsable becomes nullopt.
std::optional<std::int64_t> parseNumber(std::string_view text, std::int64_t lo, std::int64_t hi,
                                        int base = 10) {
  auto v = textutil::parseInt(text, base);
  if (!v || *v < lo || *v > hi) {
    return std::nullopt;
  }
  return *v;
}

// Reads the whole file in binary and trims surrounding whitespace, so a trailing newline in a key
// or password file does not become part of the secret; the error names only the path, never the
// contents.
std::expected<std::string, std::string> readSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(fmt::format("cannot read {}", path));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(textutil::trimSpace(ss.str()));
}

/// "ip:port", "[ipv6]:port" or "host:port" into its two parts.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view text) {
  std::string_view host;
  std::string_view port;
  // In bracketed form the host is everything between "[" and "]:", so an IPv6 literal keeps its
  // colons: "[::1]:9000" gives host "::1" and port "9000".
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Unbracketed text must hold exactly one colon, so a bare IPv6 address is rejected instead of
    // being split at its last colon.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) {
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // An empty part, as in ":80", "[]:80" or "host:", fails here.
  if (host.empty() || port.empty()) {
    return std::nullopt;
  }
  return std::pair{std::string(host), std::string(port)};
}

/// Resolves "host:port" to one UDP endpoint (IPv4 preferred). Error: what went wrong.
std::expected<Endpoint, std::string> resolve(asio::io_context& io, std::string_view text,
                                             bool allowZeroPort) {
  auto hp = splitHostPort(text);
  if (!hp) {
    return std::unexpected(fmt::format("\"{}\" is not host:port", text));
  }
  // Port 0 is allowed only when the caller binds locally for the echo peer; the digit check also
  // requires the port text to be plain decimal digits, whatever parseInt itself tolerates.
  auto port = parseNumber(hp->second, allowZeroPort ? 0 : 1, 65535);
  if (!port || !std::all_of(hp->second.begin(), hp->second.end(),
                            [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(fmt::format("\"{}\" has no valid port", text));
  }
  std::error_code ec;
  // A literal address needs no lookup and returns at once, normalized.
  auto addr = asio::ip::make_address(hp->first, ec);
  if (!ec) {
    return turn::normalize(Endpoint(addr, static_cast<std::uint16_t>(*port)));
  }
  // Otherwise the system resolver gets the name and the port text as the service; the first IPv4
  // result wins, or else the first result of any family.
  asio::ip::udp::resolver resolver(io);
  auto results = resolver.resolve(hp->first, hp->second, ec);
  if (ec || results.empty()) {
    return std::unexpected(
        fmt::format("cannot resolve {}: {}", hp->first, ec ? ec.message() : "no address"));
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      return r.endpoint();
    }
  }
  return results.begin()->endpoint();
}

// Converts through microseconds for one decimal of milliseconds: 1234567 ns becomes 1234 us and
// prints "1.2 ms".
std::string ms(Clock::duration d) {
  return fmt::format("{:.1f} ms",
                     std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0);
}

// Renders Unix seconds as UTC text through gmtime_r; if the conversion fails, the raw number is
// printed with a note instead.
std::string utcText(std::int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) {
    return fmt::format("{} (Unix time)", unix);
  }
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Writes report lines and flushes after each one, so progress shows as each step finishes even
// when the output is piped.
class Printer {
 public:
  explicit Printer(std::FILE* out) : out_(out) {}
  void line(const std::string& text) {
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  // Fixed columns: status in 5, step name in 22 and time right-aligned in 10. Advice goes on an
  // indented second line, and only for failed steps.
  void step(const StepReport& s) {
    line(
        fmt::format("{:<5} {:<22} {:>10}  {}", s.ok ? "ok" : "FAIL", s.name, ms(s.took), s.detail));
    if (!s.ok && !s.advice.empty()) {
      line(fmt::format("      advice: {}", s.advice));
    }
  }

 private:
  std::FILE* out_;
};

// The one-line detail of a TurnError for a step's report line; the operator hint comes separately
// from advise.
std::string describe(const TurnError& e) {
  switch (e.kind) {
    case TurnError::Kind::Timeout:
      return fmt::format("no answer after {} tries", e.attempts);
    case TurnError::Kind::Refused:
      return "port unreachable (nothing listening)";
    case TurnError::Kind::Network:
      return "network error: " + e.text;
    case TurnError::Kind::Response:
      return e.code != 0 ? fmt::format("relay answered {}", e.text) : "relay answered " + e.text;
    case TurnError::Kind::Protocol:
      return "unexpected answer: " + e.text;
  }
  return e.text;
}

}  // namespace

// Sums every wait for one request under doubling backoff: with rto 500 ms and 5 transmissions,
// 500+1000+2000+4000+8000 = 15500 ms. This is the wait figure quoted in advice.
std::chrono::milliseconds totalWait(const Timing& timing) {
  std::chrono::milliseconds total{0};
  auto rto = timing.rto;
  for (int i = 0; i < timing.transmissions; ++i) {
    total += rto;
    rto *= 2;
  }
  return total;
}

std::string usage() {
  return R"(usage: relay-probe [options] RELAY

Walks the path a TURN client takes through the relay at RELAY (host:port, UDP) and reports
every step with its timing: Binding, the Allocate challenge and the authenticated Allocate,
CreatePermission, a round trip by Send and Data indications, ChannelBind, a round trip by
ChannelData, Refresh and release. Exit status 0 when every step passed, 1 when one failed,
2 for a usage error.

Credentials (never on the command line, so that they stay out of process lists):
  --key-file FILE        the relay key (64 hex characters); the probe mints a short-lived
                         username itself. Or set RELAY_PROBE_KEY.
  --username NAME        a relay username (v1|expiry|text), or RELAY_PROBE_USERNAME; its
  --password-file FILE   password from FILE, or RELAY_PROBE_PASSWORD; with the relay key
                         given instead, the password is derived from it
  --ttl DURATION         validity of a minted username (default 300s)

Peer (one of the two is needed):
  --peer IP:PORT         a UDP echo peer that the relay can reach
  --echo-peer-bind IP:PORT
                         run an echo peer here (port 0 for any); the relay must reach that
                         address, or the one given with --peer

Timing and details:
  --timeout DURATION     wait before the first retransmission; it doubles after each
                         (default 500ms)
  --retries N            transmissions of each request (default 5)
  --lifetime SECONDS     ask for this allocation lifetime (default: the relay's)
  --payload BYTES        size of the round-trip datagrams (default 100)
  --channel NUMBER       channel number, 0x4000 to 0x7FFF (default 0x4000)
  -h, --help             this text

DURATION is a number with "ms" or "s" (seconds when bare).
)";
}

// Arguments are read first, then secret files, then environment variables for anything still
// unset. now is Unix seconds and only sets the expiry of a minted username.
std::expected<Options, std::string> parseArgs(const std::vector<std::string>& args,
                                              const Getenv& getenv, std::int64_t now) {
  Options o;
  std::optional<std::string> keyFile;
  std::optional<std::string> passwordFile;
  std::optional<std::string> username;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as this option's value by advancing i, so the loop skips it; it
    // fails when the option is the last argument.
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= args.size()) {
        return std::unexpected(fmt::format("{} needs a value", a));
      }
      return args[++i];
    };
    // Help returns at once, so arguments after it are never checked.
    if (a == "-h" || a == "--help") {
      o.help = true;
      return o;
    }
    // Secrets on the command line are refused outright instead of being reported as unknown
    // options, so the error can point to the file and environment alternatives.
    if (a == "--password" || a == "--key") {
      return std::unexpected(fmt::format(
          "{} is not taken on the command line, where other users can read it: use {}-file or "
          "{}",
          a, a, a == "--key" ? "RELAY_PROBE_KEY" : "RELAY_PROBE_PASSWORD"));
    }
    // The single positional argument is the relay; a second one is an error.
    if (!a.starts_with("-")) {
      if (!o.relay.empty()) {
        return std::unexpected(fmt::format("unexpected argument \"{}\"", a));
      }
      o.relay = a;
      continue;
    }
    // Any option not in this list is unknown, and every listed option takes a value.
    static constexpr std::string_view kValued[] = {
        "--peer",    "--echo-peer-bind", "--username", "--password-file", "--key-file", "--ttl",
        "--timeout", "--retries",        "--lifetime", "--payload",       "--channel"};
    if (std::find(std::begin(kValued), std::end(kValued), a) == std::end(kValued)) {
      return std::unexpected(fmt::format("unknown option {}", a));
    }
    auto v = value();
    if (!v) {
      return std::unexpected(v.error());
    }
    if (a == "--peer") {
      o.peer = *v;
    } else if (a == "--echo-peer-bind") {
      o.echoBind = *v;
    } else if (a == "--username") {
      username = *v;
    } else if (a == "--password-file") {
      passwordFile = *v;
    } else if (a == "--key-file") {
      keyFile = *v;
    } else if (a == "--ttl" || a == "--timeout") {
      auto d = parseDuration(*v);
      if (!d) {
        return std::unexpected(fmt::format("{}: \"{}\" is not a duration like 500ms or 2s", a, *v));
      }
      if (a == "--ttl") {
        // Truncated to whole seconds, so "500ms" becomes 0 and is rejected below.
        o.ttl = std::chrono::duration_cast<std::chrono::seconds>(*d);
        if (o.ttl.count() == 0) {
          return std::unexpected("--ttl: at least one second");
        }
      } else {
        o.timing.rto = *d;
      }
    } else if (a == "--retries") {
      auto n = parseNumber(*v, 1, 20);
      if (!n) {
        return std::unexpected(fmt::format("--retries: \"{}\" is not a number from 1 to 20", *v));
      }
      o.timing.transmissions = static_cast<int>(*n);
    } else if (a == "--lifetime") {
      auto n = parseNumber(*v, 0, 0xFFFFFFFF);
      if (!n) {
        return std::unexpected(fmt::format("--lifetime: \"{}\" is not a number of seconds", *v));
      }
      o.lifetime = static_cast<std::uint32_t>(*n);
    } else if (a == "--payload") {
      auto n = parseNumber(*v, 0, 1400);
      if (!n) {
        return std::unexpected(fmt::format("--payload: \"{}\" is not a size from 0 to 1400", *v));
      }
      o.payload = static_cast<std::size_t>(*n);
    } else if (a == "--channel") {
      auto n = parseNumber(*v, 0x4000, 0x7FFF, 0);  // hexadecimal with 0x
      if (!n) {
        return std::unexpected(
            fmt::format("--channel: \"{}\" is not a number from 0x4000 to 0x7FFF", *v));
      }
      o.channel = static_cast<std::uint16_t>(*n);
    }
  }
  if (o.relay.empty()) {
    return std::unexpected("name the relay as host:port");
  }
  if (!o.peer && !o.echoBind) {
    return std::unexpected(
        "give an echo peer with --peer IP:PORT, or let the probe run one with --echo-peer-bind");
  }

  // A key or password file takes precedence over its environment variable, and an empty
  // environment value counts as absent.
  std::optional<std::string> keyText;
  if (keyFile) {
    auto k = readSecretFile(*keyFile);
    if (!k) {
      return std::unexpected("--key-file: " + k.error());
    }
    keyText = *k;
  } else if (auto env = getenv("RELAY_PROBE_KEY"); env && !env->empty()) {
    keyText = *env;
  }
  std::optional<std::string> password;
  if (passwordFile) {
    auto p = readSecretFile(*passwordFile);
    if (!p) {
      return std::unexpected("--password-file: " + p.error());
    }
    password = *p;
  } else if (auto env = getenv("RELAY_PROBE_PASSWORD"); env && !env->empty()) {
    password = *env;
  }
  if (!username) {
    if (auto env = getenv("RELAY_PROBE_USERNAME"); env && !env->empty()) {
      username = *env;
    }
  }
  // The key and a password are exclusive because the key derives the password itself; a username
  // may come with either.
  if (keyText && password) {
    return std::unexpected("give either the relay key or a password, not both");
  }
  if (keyText) {
    auto key = relayturn::DecodeHMACKey(*keyText);
    if (!key) {
      // The decoder's text names a bad character at most, never the key.
      return std::unexpected("the relay key is not 64 hexadecimal characters: " + key.error());
    }
    o.fromKey = true;
    if (username) {
      o.username = *username;
    } else {
      // The minted username is "v1|", the expiry (now plus ttl) and "|relay-probe": now 1000 with
      // the default 300 s ttl gives "v1|1300|relay-probe".
      o.username = fmt::format("v1|{}|relay-probe", now + o.ttl.count());
      o.minted = true;
    }
    // With a key, the password is derived for whichever username is used, given or minted.
    o.password = relayturn::PasswordForUsername(*key, o.username);
    // An empty derived password is taken as a failure of the crypto library.
    if (o.password.empty()) {
      return std::unexpected("the crypto library failed to derive the password");
    }
  } else if (username && password) {
    o.username = *username;
    o.password = *password;
  } else {
    return std::unexpected(
        "give credentials: the relay key (--key-file or RELAY_PROBE_KEY), or a username "
        "(--username or RELAY_PROBE_USERNAME) and its password (--password-file or "
        "RELAY_PROBE_PASSWORD)");
  }
  return o;
}

// Chooses the hint by error kind first (refused, network, timeout, protocol) and only then, for
// relay error responses, by step name and code. The order decides overlaps: a 403 on create
// permission is explained as a refused peer before the credential branch can claim it.
std::string advise(std::string_view step, const TurnError& e, const AdviceContext& ctx) {
  const std::string wait = fmt::format("{:.1f} s", ctx.waited.count() / 1000.0);
  if (e.kind == TurnError::Kind::Refused) {
    return fmt::format(
        "nothing is listening on UDP {}: start relay-agent there, or check the port it serves "
        "(-udp-port or VORN_RELAY_UDP_PORT, 3478 by default)",
        ctx.relay);
  }
  if (e.kind == TurnError::Kind::Network) {
    return fmt::format(
        "the datagram could not be sent to {} ({}): check this host's route to "
        "the relay",
        ctx.relay, e.text);
  }
  if (e.kind == TurnError::Kind::Timeout) {
    // Round trips time out on the echo path rather than on a relay request, so the hint points at
    // the peer and the relayed address.
    if (step == "indication round trip" || step == "channel round trip") {
      return fmt::format(
          "nothing came back from the echo peer {} within {}: check that it runs and sends "
          "every datagram back, and that it can reach the relayed address {} (the relay's "
          "public IP, -public-ip, and its relayed UDP ports)",
          ctx.peer, wait, ctx.relayed);
    }
    // relayAnsweredBefore separates an unreachable relay from one that went quiet partway through
    // the run.
    if (!ctx.relayAnsweredBefore) {
      return fmt::format(
          "no answer from {} after {} tries in {}: check the relay's address and UDP port, "
          "that relay-agent runs there, and that no firewall drops UDP on the way",
          ctx.relay, e.attempts, wait);
    }
    return fmt::format(
        "the relay answered earlier steps but not this one within {}: it may be "
        "overloaded or restarting; run the probe again",
        wait);
  }
  if (e.kind == TurnError::Kind::Protocol) {
    return "the relay answered in a way no TURN relay should; check that RELAY is a TURN relay "
           "and not some other UDP service";
  }
  // The relay answered with an error response.
  const bool credentialStep = step == "allocate" || step == "refresh" || step == "release" ||
                              step == "create permission" || step == "channel bind";
  // Any error response to the Allocate without credentials is explained here; challenge is not one
  // of the credential steps.
  if (step == "challenge") {
    return fmt::format(
        "the relay answered an Allocate without credentials with {} instead of "
        "asking for them (401): it may not be a relay of this service",
        e.text);
  }
  // A create permission error with code 0 or 403 is read as a refused peer address.
  if (step == "create permission" && (e.code == 0 || e.code == 403)) {
    return fmt::format(
        "the relay refused the peer {}: relays refuse unspecified, loopback, link-local and "
        "multicast peers and the broadcast address; give an echo peer that the relay reaches "
        "on another address",
        ctx.peer);
  }
  if (step == "channel bind" && (e.code == 401 || e.code == 403)) {
    return fmt::format(
        "the relay refused a channel to the peer {}: relays refuse unspecified, loopback, "
        "link-local and multicast peers and the broadcast address",
        ctx.peer);
  }
  // Credential failures are checked in order: a malformed username, an expired one, later steps
  // losing credentials that once worked, then key-made versus given passwords.
  if (credentialStep && (e.code == 400 || e.code == 401 || e.code == 441)) {
    if (ctx.notRelayUsername) {
      return fmt::format(
          "\"{}\" is not a relay username (v1|expiry|text), so the relay refuses "
          "it; ask the control plane for credentials",
          ctx.username);
    }
    if (ctx.expiredSecondsAgo) {
      return fmt::format(
          "the username expired {} s ago (the relay allows 10 s of grace): ask the control plane "
          "for fresh credentials, or give the relay key (--key-file) and let the probe mint a "
          "username",
          *ctx.expiredSecondsAgo);
    }
    // Past allocate these credentials were already accepted, so expiry during the run or draining
    // is the likelier cause.
    if (step != "allocate") {
      return fmt::format(
          "the relay accepted these credentials for the allocation but refuses "
          "them now: the username may have expired meanwhile, {}",
          drainAdvice());
    }
    if (ctx.fromKey) {
      return fmt::format(
          "the relay refused credentials made with the relay key you gave: either that key is "
          "not this relay's (compare it with the relay's -turn-hmac-key or VORN_TURN_HMAC_KEY), "
          "{}",
          drainAdvice());
    }
    return fmt::format(
        "the relay refused the username and password: either the password was not made for "
        "this username with this relay's key (the relay key and the control plane's must be "
        "the same), {}",
        drainAdvice());
  }
  // Codes with one fixed meaning whatever the step.
  switch (e.code) {
    case 437:
      return "the relay already holds an allocation for this client address and port; run the "
             "probe again (it uses a new source port each run)";
    case 438:
      return "the relay keeps calling the nonce stale: check the relay host's clock";
    case 442:
      return "the relay does not relay UDP";
    case 420:
      return "the relay does not understand an attribute of this request";
    case 486:
      return "the relay's allocation quota for this username is used up";
    case 508:
      return "the relay could not open a relayed UDP socket (no free port or file descriptor): "
             "check its host's limits (ulimit -n) and how many sockets it holds";
    default:
      break;
  }
  if (step == "channel bind" && e.code == 400) {
    return fmt::format(
        "the relay refused channel binding: the channel number or the peer {} "
        "is already bound otherwise",
        ctx.peer);
  }
  return fmt::format("the relay answered {}", e.text);
}

namespace {

// Runs the probe once. It holds the AdviceContext that later advice reads, counts passed steps,
// and keeps the first failure, which decides the exit status.
class Runner {
 public:
  Runner(const Options& o, std::FILE* out, const std::function<std::int64_t()>& now)
      : o_(o), print_(out), now_(now) {}

  int run();

 private:
  template <typename F>
  bool step(std::string_view name, F&& f);
  bool fail(std::string_view name, Clock::duration took, const TurnError& e);
  bool roundTrip(std::string_view name, bool viaChannel);

  // o_ and now_ are references, so the caller's Options and clock must outlive the Runner; run()
  // keeps it on its own stack.
  const Options& o_;
  Printer print_;
  const std::function<std::int64_t()>& now_;
  // Declared before client_ and echo_, so it is destroyed after both, which hold sockets on it.
  asio::io_context io_;
  std::optional<TurnClient> client_;
  std::unique_ptr<EchoPeer> echo_;
  AdviceContext ctx_;
  Endpoint peer_;
  std::optional<StepReport> failed_;
  int passed_ = 0;
};

// Prints the failed step but stores only the first failure, so the summary names the step that
// broke the chain even if release fails later. The code is kept only for Response errors; other
// kinds report 0.
bool Runner::fail(std::string_view name, Clock::duration took, const TurnError& e) {
  StepReport r;
  r.name = std::string(name);
  r.took = took;
  r.detail = describe(e);
  r.code = e.kind == TurnError::Kind::Response ? e.code : 0;
  r.advice = advise(name, e, ctx_);
  print_.step(r);
  if (!failed_) {
    failed_ = r;
  }
  return false;
}

// Times f, prints the result line and updates relayAnsweredBefore: any success, or a Response or
// Protocol error, shows that the relay replied, while Timeout, Refused and Network errors do not.
template <typename F>
bool Runner::step(std::string_view name, F&& f) {
  const auto start = Clock::now();
  std::expected<std::string, TurnError> r = f();
  const auto took = Clock::now() - start;
  if (!r) {
    if (r.error().kind == TurnError::Kind::Response ||
        r.error().kind == TurnError::Kind::Protocol) {
      ctx_.relayAnsweredBefore = true;
    }
    return fail(name, took, r.error());
  }
  ctx_.relayAnsweredBefore = true;
  ++passed_;
  print_.step(StepReport{std::string(name), true, took, *r, {}, 0});
  return true;
}

// Sends a random payload, or a fixed pattern if random bytes fail, to the peer through the relay
// and waits for the same bytes back, either as Send and Data indications or as ChannelData on
// o_.channel.
bool Runner::roundTrip(std::string_view name, bool viaChannel) {
  return step(name, [&]() -> std::expected<std::string, TurnError> {
    turn::Bytes payload(o_.payload);
    if (!payload.empty() && !crypto::randomBytes(payload)) {
      for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
      }
    }
    // The datagram is sent again on the same schedule as a request, since UDP may lose it.
    auto rto = o_.timing.rto;
    // Attempt k waits rto times 2^(k-1) after its own send, the schedule that totalWait sums.
    for (int attempt = 1; attempt <= o_.timing.transmissions; ++attempt) {
      const auto sent = Clock::now();
      auto s = viaChannel ? client_->sendChannelData(o_.channel, payload)
                          : client_->sendIndication(peer_, payload);
      if (!s) {
        return std::unexpected(TurnError{TurnError::Kind::Network, 0, s.error(), attempt});
      }
      const auto deadline = sent + rto;
      for (;;) {
        // receiveData yields an error, an empty optional when the deadline passes (the next
        // attempt follows), or one datagram.
        auto got = client_->receiveData(deadline);
        if (!got) {
          return std::unexpected(got.error());
        }
        if (!*got) {
          break;
        }
        const PeerData& d = **got;
        // A channel echo must carry the bound channel number; an indication echo must carry no
        // channel and come from the peer's address.
        const bool fromPeer =
            viaChannel ? d.channel == o_.channel : (!d.channel && d.peer == peer_);
        if (!fromPeer) {
          continue;  // something else, such as a late echo of an earlier step
        }
        // A changed payload from the right source fails at once as a protocol error and is not
        // retried.
        if (d.data != payload) {
          return std::unexpected(
              TurnError{TurnError::Kind::Protocol, 0,
                        fmt::format("the echo came back changed: {} bytes sent, {} bytes received",
                                    payload.size(), d.data.size()),
                        attempt});
        }
        // Time is measured from the last send, so a success after a retry reports only the final
        // attempt's delay.
        return fmt::format("{} bytes by {} to {} and back by {}, intact, in {}{}", payload.size(),
                           viaChannel ? "ChannelData" : "Send indication",
                           turn::formatAddress(peer_),
                           viaChannel ? "ChannelData" : "Data indication", ms(Clock::now() - sent),
                           attempt > 1 ? fmt::format(" (try {})", attempt) : "");
      }
      rto *= 2;
    }
    return std::unexpected(
        TurnError{TurnError::Kind::Timeout, 0, "no echo", o_.timing.transmissions});
  });
}

int Runner::run() {
  ctx_.relay = o_.relay;
  ctx_.username = o_.username;
  ctx_.minted = o_.minted;
  ctx_.fromKey = o_.fromKey;
  ctx_.waited = totalWait(o_.timing);
  // now_ is read once here. A malformed username and an expired one are exclusive notes, both kept
  // for advice.
  const std::int64_t now = now_();
  if (auto expiry = relayturn::ParseExpiry(o_.username); !expiry) {
    ctx_.notRelayUsername = true;
  } else if (relayturn::Expired(o_.username, now)) {
    ctx_.expiredSecondsAgo = now - *expiry;
  }

  // The relay needs a nonzero port; the echo bind below allows 0.
  auto relay = resolve(io_, o_.relay, false);
  if (!relay) {
    print_.line("relay-probe: " + relay.error());
    return kFailed;
  }
  std::string whose =
      o_.minted ? fmt::format(" (minted from the relay key, valid {} s)", o_.ttl.count()) : "";
  print_.line(fmt::format("relay-probe: relay {}, username \"{}\"{}", turn::formatAddress(*relay),
                          o_.username, whose));
  if (ctx_.notRelayUsername) {
    print_.line("relay-probe: note: the username is not of the form v1|expiry|text");
  } else if (ctx_.expiredSecondsAgo) {
    print_.line(fmt::format("relay-probe: note: the username expired {} s ago, at {}",
                            *ctx_.expiredSecondsAgo, utcText(now - *ctx_.expiredSecondsAgo)));
  }

  if (o_.echoBind) {
    auto bind = resolve(io_, *o_.echoBind, true);
    if (!bind) {
      print_.line("relay-probe: --echo-peer-bind: " + bind.error());
      return kFailed;
    }
    auto peer = EchoPeer::start(io_, *bind);
    if (!peer) {
      print_.line(fmt::format("relay-probe: cannot run an echo peer on {}: {}",
                              turn::formatAddress(*bind), peer.error()));
      return kFailed;
    }
    echo_ = std::move(*peer);
    // The address actually bound, so a requested port 0 becomes the port the system picked.
    peer_ = turn::normalize(echo_->endpoint());
    print_.line(fmt::format("relay-probe: echo peer running on {}", turn::formatAddress(peer_)));
  }
  // With both options, --peer replaces the echo peer's own address as the one handed to the relay.
  if (o_.peer) {
    auto p = resolve(io_, *o_.peer, false);
    if (!p) {
      print_.line("relay-probe: --peer: " + p.error());
      return kFailed;
    }
    peer_ = *p;
  }
  if (peer_.address().is_unspecified()) {
    print_.line(
        "relay-probe: the echo peer's address is unspecified; name the address the relay "
        "reaches it at with --peer");
    return kFailed;
  }
  ctx_.peer = turn::formatAddress(peer_);

  auto c = TurnClient::open(io_, *relay, Credentials{o_.username, o_.password}, o_.timing);
  if (!c) {
    print_.line("relay-probe: cannot open a UDP socket: " + c.error());
    return kFailed;
  }
  client_.emplace(std::move(*c));

  // Turns a client result into a step result: errors pass through, and text builds the success
  // detail, called with no argument for void results and with the value otherwise.
  const auto wrap = [](auto r, auto text) -> std::expected<std::string, TurnError> {
    if (!r) {
      return std::unexpected(r.error());
    }
    if constexpr (std::is_void_v<typename decltype(r)::value_type>) {
      return text();
    } else {
      return text(*r);
    }
  };
  // Steps are chained with &&, so the first failure skips every later step.
  bool ok = step("binding", [&] {
    return wrap(client_->binding(), [&](const Endpoint& mapped) {
      return fmt::format("mapped address {}", turn::formatAddress(mapped));
    });
  });
  ok = ok && step("challenge", [&] {
         return wrap(client_->challenge(), [&](const Challenge& ch) {
           std::string note = ch.realm == kRealmHint
                                  ? ""
                                  : fmt::format(" (this service's relays use \"{}\")", kRealmHint);
           return fmt::format("401 Unauthorized, realm \"{}\"{}", ch.realm, note);
         });
       });
  ok = ok && step("allocate", [&] {
         return wrap(client_->allocate(o_.lifetime), [&](const Allocation& a) {
           ctx_.relayed = turn::formatAddress(a.relayed);
           return fmt::format("relayed address {}, lifetime {} s, mapped address {}",
                              turn::formatAddress(a.relayed), a.lifetime,
                              turn::formatAddress(a.mapped));
         });
       });
  // Remembered before later steps can clear ok, so release runs whenever an allocation exists.
  const bool allocated = ok;
  ok = ok && step("create permission", [&] {
         return wrap(client_->createPermission(peer_), [&] {
           return fmt::format("peer {} permitted", turn::formatIp(peer_.address()));
         });
       });
  ok = ok && roundTrip("indication round trip", false);
  ok = ok && step("channel bind", [&] {
         return wrap(client_->channelBind(o_.channel, peer_), [&] {
           return fmt::format("channel 0x{:04x} bound to {}", o_.channel,
                              turn::formatAddress(peer_));
         });
       });
  ok = ok && roundTrip("channel round trip", true);
  ok = ok && step("refresh", [&] {
         // Without --lifetime the refresh asks for 600 s.
         return wrap(client_->refresh(o_.lifetime.value_or(600)),
                     [&](std::uint32_t s) { return fmt::format("lifetime {} s", s); });
       });
  if (allocated) {
    // Released even after a failed step, so the probe leaves nothing behind on the relay.
    step("release", [&] {
      // A nonzero lifetime in the answer is still reported as a passed step, with that lifetime in
      // the text.
      return wrap(client_->refresh(0), [&](std::uint32_t s) {
        return s == 0 ? std::string("allocation released (Refresh with lifetime 0)")
                      : fmt::format("Refresh with lifetime 0 answered with lifetime {} s", s);
      });
    });
  }
  if (echo_) {
    print_.line(fmt::format("relay-probe: the echo peer sent back {} datagrams", echo_->echoed()));
  }
  // A failed release alone also marks the run failed, since fail records the first failure of any
  // step.
  if (failed_) {
    print_.line(
        fmt::format("relay-probe: FAILED at {}{}", failed_->name,
                    failed_->code != 0 ? fmt::format(" (relay error {})", failed_->code) : ""));
    return kFailed;
  }
  print_.line(fmt::format("relay-probe: every step passed ({} steps)", passed_));
  return kPassed;
}

}  // namespace

// Output stream and clock are passed in rather than fixed, so the whole run can be driven with
// other ones.
int run(const Options& opts, std::FILE* out, const std::function<std::int64_t()>& now) {
  Runner r(opts, out, now);
  return r.run();
}

// A parse error prints its reason and the usage to stderr and exits with kUsage; help goes to
// stdout with kPassed.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto getenv = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) {
      return std::nullopt;
    }
    return std::string(v);
  };
  // The clock is read once here for a minted expiry and again inside run for the expiry check.
  const auto now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  auto opts = parseArgs(args, getenv, now());
  if (!opts) {
    std::fprintf(stderr, "relay-probe: %s\n\n%s", opts.error().c_str(), usage().c_str());
    return kUsage;
  }
  if (opts->help) {
    std::fputs(usage().c_str(), stdout);
    return kPassed;
  }
  return run(*opts, stdout, now);
}

}  // namespace probe
