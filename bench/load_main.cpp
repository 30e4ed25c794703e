// relay-load: the benchmark's load generator. Sets up --clients allocations on the relay at
// --server (challenge, authenticated Allocate, then a channel or a permission toward --peer),
// runs the data phase, and prints one JSON object with every figure of the run on standard
// output. With --transport tcp or tls each client first opens a connection of its own to
// --server (the target's TCP or TLS port) and speaks TURN over it. With --server-pid it
// measures that process's CPU time and memory, with --ns-pid the UDP counters of the namespace
// that process lives in (the peer's).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench/batch_io.hpp"
#include "bench/cli.hpp"
#include "bench/generator.hpp"
#include "bench/proc_stats.hpp"
#include "bench/setup.hpp"

namespace {

// Printed on standard error ahead of the parser's own error text whenever the options fail the
// checks in main, which then exits with status 2.
constexpr const char* kUsage =
    "usage: relay-load --server IP:PORT --peer IP:PORT --username U --password P\n"
    "  [--clients N] [--payload BYTES] [--window W | --rate PER_SECOND] [--route channel|send]\n"
    "  [--warmup S] [--duration S] [--server-pid PID] [--ns-pid PID] [--client-ip IP]\n"
    "  [--setup-inflight K] [--transport udp|tcp|tls]\n";

// CPU readings taken when the measurement window opens and closes; a field stays empty when its
// process was not asked for, and the figures built on it then come out as -1.
struct Sample {
  std::uint64_t atNs = 0;
  std::optional<std::uint64_t> serverCpu, selfCpu, peerCpu;
};

// A pid of 0 or below skips that process; the generator's own CPU time is always read, through its
// own pid.
Sample sample(int serverPid, int peerPid) {
  Sample s;
  s.atNs = bench::monotonicNanos();
  if (serverPid > 0) {
    s.serverCpu = bench::processCpuNanos(serverPid);
  }
  if (peerPid > 0) {
    s.peerCpu = bench::processCpuNanos(peerPid);
  }
  s.selfCpu = bench::processCpuNanos(static_cast<int>(::getpid()));
  return s;
}

// CPU time over wall time as a percentage: 0.5 s of CPU over a 5 s window gives 10. Returns -1 if
// either reading is missing or the window has no length.
double percentOf(const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b,
                 std::uint64_t wallNs) {
  if (!a || !b || wallNs == 0) {
    return -1;
  }
  return 100.0 * static_cast<double>(*b - *a) / static_cast<double>(wallNs);
}

// Missing readings become JSON null rather than a number, so a consumer can tell "not measured"
// from zero.
nlohmann::json optionalNumber(const std::optional<std::uint64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  const auto server = bench::parseEndpoint(args.text("server"));
  const auto peer = bench::parseEndpoint(args.text("peer"));
  // The client address comes without a port, so ":0" is appended to let the IP:PORT parser take
  // it.
  const auto clientIp = bench::parseEndpoint(args.text("client-ip", "127.0.0.1") + ":0");
  const auto clients = static_cast<std::size_t>(args.number("clients", 1));
  const std::string route = args.text("route", "channel");
  const std::string transportName = args.text("transport", "udp");
  // Any name other than tcp or tls maps to Udp here; the check below rejects a Udp result whose
  // name was not exactly "udp", so a misspelt transport fails instead of running over UDP.
  const auto transport = transportName == "tcp"   ? bench::Transport::Tcp
                         : transportName == "tls" ? bench::Transport::Tls
                                                  : bench::Transport::Udp;
  const int serverPid = static_cast<int>(args.number("server-pid", 0));
  const int peerPid = static_cast<int>(args.number("ns-pid", 0));

  bench::SetupOptions setup;
  setup.username = args.text("username");
  setup.password = args.text("password");
  setup.route = route == "send" ? bench::Route::SendIndication : bench::Route::Channel;
  setup.inFlight = static_cast<std::size_t>(args.number("setup-inflight", 64));

  bench::DataOptions data;
  data.route = setup.route;
  data.payload = static_cast<std::size_t>(args.number("payload", 100));
  data.window = static_cast<std::size_t>(args.number("window", 1));
  data.rate = args.number("rate", 0);
  data.warmupSeconds = args.number("warmup", 1);
  data.measureSeconds = args.number("duration", 5);

  // Rejects bad endpoints, an empty username, parser errors, client counts outside 1..60000,
  // payloads that cannot hold the header or exceed the maximum, unknown routes, durations outside
  // (0, 120] and warm-ups above 60 seconds.
  if (!server || !peer || !clientIp || setup.username.empty() || !args.ok() || clients == 0 ||
      clients > 60000 || data.payload < bench::kPayloadHeader ||
      data.payload > bench::kMaxPayload || (route != "channel" && route != "send") ||
      (transport == bench::Transport::Udp && transportName != "udp") || data.measureSeconds <= 0 ||
      data.measureSeconds > 120 || data.warmupSeconds > 60) {
    std::fprintf(stderr, "%s%s\n", kUsage, args.error().c_str());
    return 2;
  }

  // One descriptor per client plus 256 spare for the rest of the process.
  bench::raiseFileLimit(clients + 256);
  std::vector<bench::LoadClient> load(clients);
  for (std::size_t i = 0; i < clients; ++i) {
    load[i].id = static_cast<std::uint32_t>(i);
    // Every client uses the lowest channel number in the range unwrapChannelData accepts.
    load[i].channel = 0x4000;
    load[i].peer = *peer;
    if (transport != bench::Transport::Udp) {
      continue;  // connected below, so that the server's memory before counts no connection
    }
    // Large buffers so that a burst of echoes never overflows a client's socket.
    auto fd = bench::openUdp(*clientIp, clients > 100 ? 256 << 10 : 4 << 20);
    if (!fd) {
      std::fprintf(stderr, "relay-load: client %zu: %s\n", i, fd.error().c_str());
      return 1;
    }
    if (auto c = bench::connectUdp(*fd, *server); !c) {
      std::fprintf(stderr, "relay-load: client %zu: %s\n", i, c.error().c_str());
      return 1;
    }
    load[i].fd = *fd;
  }
  std::shared_ptr<bench::TlsClient> tls;
  if (transport == bench::Transport::Tls) {
    auto created = bench::TlsClient::create();
    if (!created) {
      std::fprintf(stderr, "relay-load: TLS: %s\n", created.error().c_str());
      return 1;
    }
    tls = std::move(*created);
  }

  // UDP counters are read before any connection or allocation and again after the data phase, and
  // only the differences are reported; the namespace's counters only when --ns-pid was given.
  const auto udpHost0 = bench::udpCounters(0);
  const auto udpNs0 = peerPid > 0 ? bench::udpCounters(peerPid) : std::nullopt;
  // Server memory is read between set-up phases, so each difference below can be charged to one
  // phase.
  const auto rssBefore = bench::processRssBytes(serverPid);
  bench::PhaseReport connected;
  if (transport != bench::Transport::Udp) {
    connected = bench::connectAll(load, *clientIp, *server, tls, setup);
  }
  const auto rssConnected = bench::processRssBytes(serverPid);
  const auto allocated = bench::allocateAll(load, setup);
  const auto rssAllocated = bench::processRssBytes(serverPid);
  const auto bound = bench::bindAll(load, setup);
  const auto rssBound = bench::processRssBytes(serverPid);

  // runData fills both samples through the callbacks, which capture them by reference; if the
  // window never opens they stay zero, the wall time is 0 and every CPU figure is -1.
  Sample start, end;
  data.onWindowStart = [&] { start = sample(serverPid, peerPid); };
  data.onWindowEnd = [&] { end = sample(serverPid, peerPid); };
  auto report = bench::runData(load, data);
  const auto rssAfter = bench::processRssBytes(serverPid);
  const auto udpHost1 = bench::udpCounters(0);
  const auto udpNs1 = peerPid > 0 ? bench::udpCounters(peerPid) : std::nullopt;

  nlohmann::json out;
  out["clients"] = clients;
  out["ready"] = bound.done;
  out["route"] = route;
  out["transport"] = transportName;
  out["payload"] = data.payload;
  out["window"] = data.window;
  out["rate"] = data.rate;
  // Rates fall back to 0 for a phase that took no time; first_error takes the first phase, in
  // connect, allocate, bind order, that recorded one.
  out["setup"] = {
      {"alloc_seconds", allocated.seconds},
      {"alloc_per_sec", allocated.seconds > 0 ? allocated.done / allocated.seconds : 0},
      {"alloc_failed", allocated.failed},
      {"bind_seconds", bound.seconds},
      {"bind_per_sec", bound.seconds > 0 ? bound.done / bound.seconds : 0},
      {"bind_failed", bound.failed},
      {"connect_seconds", connected.seconds},
      {"connect_per_sec", connected.seconds > 0 ? connected.done / connected.seconds : 0},
      {"connect_failed", connected.failed},
      {"first_error", !connected.firstError.empty()   ? connected.firstError
                      : !allocated.firstError.empty() ? allocated.firstError
                                                      : bound.firstError}};
  out["rss"] = {{"before", optionalNumber(rssBefore)},
                {"after_connect", optionalNumber(rssConnected)},
                {"after_alloc", optionalNumber(rssAllocated)},
                {"after_bind", optionalNumber(rssBound)},
                {"after_data", optionalNumber(rssAfter)}};
  // Growth from before connecting to after binding, over the bound clients: 10,000,000 bytes more
  // over 1000 clients gives 10,000 bytes each; over TCP or TLS this includes the connections.
  if (rssBefore && rssBound && bound.done > 0) {
    out["rss_per_alloc_bytes"] =
        (static_cast<double>(*rssBound) - static_cast<double>(*rssBefore)) /
        static_cast<double>(bound.done);
  }
  if (rssBefore && rssConnected && connected.done > 0) {
    // Connections that are open, TLS set up, and idle: no allocation on them yet.
    out["rss_per_conn_bytes"] =
        (static_cast<double>(*rssConnected) - static_cast<double>(*rssBefore)) /
        static_cast<double>(connected.done);
  }
  const double window = report.windowSeconds;
  out["window_seconds"] = window;
  out["round_trips"] = report.roundTrips;
  // Rates are per second of the measurement window: 10,000 round trips of 100 bytes in 5 s give
  // 2000 per second and 1,000,000 × 8 × 2 / 5 / 1e6 = 3.2 Mbit/s.
  out["rt_per_sec"] = window > 0 ? report.roundTrips / window : 0;
  // Payload carried through the relay, both directions.
  out["mbit_per_sec"] = window > 0 ? report.payloadBytes * 8.0 * 2 / window / 1e6 : 0;
  out["sent"] = report.sent;
  out["returned"] = report.returned;
  out["lost"] = report.lost;
  // Loss sets every datagram lost against every one sent, warm-up included, so it is not limited
  // to the window.
  out["loss"] = report.sent > 0 ? static_cast<double>(report.lost) / report.sent : 0;
  out["send_failures"] = report.sendFailures;
  out["paced_skipped"] = report.pacedSkipped;
  out["corrupt"] = report.verdicts.corrupt();
  out["misrouted"] = report.verdicts.misrouted();
  out["duplicates"] = report.verdicts.of(bench::Verdict::Duplicate);
  out["late"] = report.verdicts.of(bench::Verdict::Late);
  out["unknown"] = report.verdicts.of(bench::Verdict::Unknown);
  nlohmann::json verdicts;
  // Walks verdict values 0..kVerdictCount-1 and keys each count by its name.
  for (std::size_t v = 0; v < bench::kVerdictCount; ++v) {
    verdicts[std::string(bench::verdictName(static_cast<bench::Verdict>(v)))] =
        report.verdicts.counts[v];
  }
  out["verdicts"] = verdicts;
  out["first_problem"] = report.firstProblem;
  // Each quantile call partly sorts rtt in place without changing its size; nanoseconds divided by
  // 1e3 give microseconds, and an empty vector yields 0.
  auto& rtt = report.rttNanos;
  out["rtt_us"] = {
      {"p50", bench::quantile(rtt, 0.50) / 1e3}, {"p90", bench::quantile(rtt, 0.90) / 1e3},
      {"p99", bench::quantile(rtt, 0.99) / 1e3}, {"p999", bench::quantile(rtt, 0.999) / 1e3},
      {"max", bench::quantile(rtt, 1.0) / 1e3},  {"samples", rtt.size()}};
  const std::uint64_t wall = end.atNs > start.atNs ? end.atNs - start.atNs : 0;
  out["server_cpu_pct"] = percentOf(start.serverCpu, end.serverCpu, wall);
  // 2e9 ns of server CPU over 1e6 round trips gives 2e9 / 1e3 / 1e6 = 2 µs per round trip; -1
  // without both readings or without round trips.
  out["server_cpu_us_per_rt"] =
      start.serverCpu && end.serverCpu && report.roundTrips > 0
          ? static_cast<double>(*end.serverCpu - *start.serverCpu) / 1e3 / report.roundTrips
          : -1.0;
  out["generator_cpu_pct"] = percentOf(start.selfCpu, end.selfCpu, wall);
  out["peer_cpu_pct"] = percentOf(start.peerCpu, end.peerCpu, wall);
  // Subtracts one counter field, chosen by member pointer, between two optional readings; either
  // reading missing gives JSON null.
  const auto delta = [](const auto& a, const auto& b, auto field) -> nlohmann::json {
    if (!a || !b) {
      return nullptr;
    }
    return (*b).*field - (*a).*field;
  };
  out["udp"] = {
      {"host_rcvbuf_errors", delta(udpHost0, udpHost1, &bench::UdpCounters::receiveBufferErrors)},
      {"host_sndbuf_errors", delta(udpHost0, udpHost1, &bench::UdpCounters::sendBufferErrors)},
      {"host_in_errors", delta(udpHost0, udpHost1, &bench::UdpCounters::inErrors)},
      {"ns_rcvbuf_errors", delta(udpNs0, udpNs1, &bench::UdpCounters::receiveBufferErrors)},
      {"ns_sndbuf_errors", delta(udpNs0, udpNs1, &bench::UdpCounters::sendBufferErrors)},
      {"ns_in_errors", delta(udpNs0, udpNs1, &bench::UdpCounters::inErrors)}};
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
  // Clients without a stream hold a bare descriptor, closed here; those with a stream are left to
  // close when the vector is cleared.
  for (auto& c : load) {
    if (c.stream == nullptr) {
      bench::closeFd(c.fd);
    }
  }
  load.clear();  // the connections close with their clients
  // Exit status 1 when no client got through binding, even though the JSON was printed.
  return bound.done == 0 ? 1 : 0;
}
