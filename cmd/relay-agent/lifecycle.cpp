#include "cmd/relay-agent/lifecycle.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "cmd/relay-agent/auth/auth_hook.hpp"
#include "cmd/relay-agent/controlplane/control_plane.hpp"
#include "cmd/relay-agent/controlplane/heartbeat.hpp"
#include "cmd/relay-agent/controlplane/live_report.hpp"
#include "cmd/relay-agent/http/http_client.hpp"
#include "cmd/relay-agent/metrics/metrics.hpp"
#include "cmd/relay-agent/metrics/metrics_server.hpp"
#include "cmd/relay-agent/platform/fd_limit.hpp"
#include "cmd/relay-agent/platform/log.hpp"
#include "cmd/relay-agent/platform/proc_usage.hpp"
#include "cmd/relay-agent/platform/signals.hpp"
#include "cmd/relay-agent/settings.hpp"
#include "cmd/relay-agent/turn_service.hpp"
#include "cmd/relay-agent/turn_socket.hpp"
#include "internal/textutil/textutil.hpp"
#include "turn/io/socket_io.hpp"

namespace agent {
namespace {

constexpr std::string_view kUdpListen = "relay-agent: udp listen: ";
constexpr std::string_view kTurnServer = "relay-agent: turn server: ";
constexpr std::string_view kStopSignals = "relay-agent: stop signals: ";
constexpr std::string_view kBadMetricsListen = "relay-agent: bad -metrics-listen: ";
constexpr std::string_view kMetricsListen = "relay-agent: metrics listen: {}: {}";
constexpr std::string_view kMetricsLine = "relay-agent: metrics on http://{} (/metrics, /healthz, /readyz)";
constexpr std::string_view kStartLine = "relay-agent: TURN udp/0.0.0.0:{} relay={} realm={}";
constexpr std::string_view kDraining = "relay-agent: shutting down (draining)";
constexpr std::string_view kReaderEndedLine =
    "relay-agent: the TURN socket can no longer be read ({}); stopping";
// What the stop slot holds when the TURN reader ended: no signal has the number 0.
constexpr int kReaderEnded = 0;
constexpr std::string_view kBrokenPipes = "relay-agent: cannot ignore SIGPIPE: ";
constexpr std::string_view kCeilingLine =
    "relay-agent: the open-file limit allows at most {} allocations; raise LimitNOFILE for more";
constexpr auto kShutdownPause = std::chrono::milliseconds(300);
constexpr std::string_view kGraceLine =
    "relay-agent: shutdown grace: waiting up to {} s for {} allocations to end";
constexpr std::string_view kGraceRemainLine = "relay-agent: shutdown grace: {} allocations remain";
constexpr std::string_view kGraceEndedLine = "relay-agent: shutdown grace: every allocation ended";
constexpr std::string_view kGraceOverLine =
    "relay-agent: shutdown grace over; closing {} allocations";
constexpr std::string_view kGraceCutLine =
    "relay-agent: shutdown grace cut short; closing {} allocations now";
// How often the grace looks at the allocations: well within a second of the last one's end.
constexpr auto kGracePoll = std::chrono::milliseconds(100);
constexpr auto kGraceReport = std::chrono::seconds(10);
// Room for the bursts that arrive while the loop is busy; the system may grant less.
constexpr int kTurnSocketBuffer = 4 << 20;
constexpr std::string_view kBufferWarning =
    "relay-agent: warning: socket buffers: asked for {} bytes, the system granted {} (receive) "
    "and {} (send); raise net.core.rmem_max and net.core.wmem_max to avoid drops under load";

// Everything the loop thread uses. The detached loop thread holds it until the process ends,
// so nothing here is destroyed while a handler could still touch it; the process ends with
// std::_Exit in main and never runs these destructors.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // Set on the first stop signal or a drain directive, never cleared. Shared with the
  // authentication hook and the heartbeat loop.
  std::shared_ptr<std::atomic<bool>> drain = std::make_shared<std::atomic<bool>>(false);
  // Whether a set drain flag still serves the allocations that exist (-drain-mode graceful,
  // or a stop with a grace); read by the authentication hook.
  std::shared_ptr<std::atomic<bool>> graceful = std::make_shared<std::atomic<bool>>(false);
  std::optional<asio::ip::udp::socket> socket;
  // The TCP and TLS listeners, when asked for; the service's listeners only point at them.
  StreamListeners streams;
  std::unique_ptr<TurnService> service;
  // The first reason to stop: a stop signal, or the TURN reader's end.
  std::shared_ptr<StopSlot> stop = std::make_shared<StopSlot>();
  // What the hook refused, by reason; written and read on the loop only.
  std::shared_ptr<HookRefusals> hookRefusals = std::make_shared<HookRefusals>();
};

// The routes of the metrics server, each answering from a fresh copy of the board.
std::vector<Route> metricsRoutes(std::shared_ptr<const MetricsBoard> board) {
  const auto health = [](HealthAnswer a) {
    a.body.append("\n");
    return HttpAnswer{a.status, "text/plain; charset=utf-8", std::move(a.body)};
  };
  return {
      {"/metrics",
       [board] {
         return HttpAnswer{200, "text/plain; version=0.0.4; charset=utf-8",
                           metricsText(board->snapshot())};
       }},
      {"/healthz",
       [board, health] {
         return health(healthAnswer(board->snapshot(), std::chrono::steady_clock::now()));
       }},
      {"/readyz",
       [board, health] {
         return health(readyAnswer(board->snapshot(), std::chrono::steady_clock::now()));
       }},
  };
}

// The live report of each beat, measured against the one before; called on the heartbeat
// thread only.
std::function<std::string()> liveReports(std::shared_ptr<const MetricsBoard> board) {
  auto before = std::make_shared<std::optional<LiveSample>>();
  return [board, before] {
    const MetricsSnapshot s = board->snapshot();
    LiveSample now;
    now.at = std::chrono::steady_clock::now();
    now.allocations = s.turn.allocations;
    now.toPeers = s.turn.counters.toPeers;
    now.toClients = s.turn.counters.toClients;
    now.lost = relayLosses(s.turn);
    now.usage = processUsage();
    std::string report = liveReport(*before, now);
    *before = now;
    return report;
  };
}

int fatal(std::string_view message) {
  logLine(message);
  return 1;
}

// The allocations the component holds now, asked on the loop; waits for the answer, which the
// loop gives at once since nothing there blocks.
std::uint64_t allocationsNow(const std::shared_ptr<Runtime>& runtime) {
  auto answer = std::make_shared<std::promise<std::uint64_t>>();
  std::future<std::uint64_t> count = answer->get_future();
  asio::post(runtime->io,
             [runtime, answer] { answer->set_value(runtime->service->stats().allocations); });
  return count.get();
}

// The shutdown grace: keeps relaying until the last allocation has ended, `grace` has passed,
// or one more reason to stop arrives after the `seen` ones, saying every kGraceReport how many
// allocations remain.
void waitForAllocations(const std::shared_ptr<Runtime>& runtime, std::chrono::seconds grace,
                        std::uint64_t seen) {
  const auto start = std::chrono::steady_clock::now();
  auto nextReport = start + kGraceReport;
  std::uint64_t left = allocationsNow(runtime);
  if (left == 0) {
    return;
  }
  logLine(fmt::format(fmt::runtime(kGraceLine), grace.count(), left));
  while (true) {
    if (runtime->stop->waitMoreThan(seen, kGracePoll)) {
      logLine(fmt::format(fmt::runtime(kGraceCutLine), allocationsNow(runtime)));
      return;
    }
    left = allocationsNow(runtime);
    if (left == 0) {
      logLine(kGraceEndedLine);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - start >= grace) {
      logLine(fmt::format(fmt::runtime(kGraceOverLine), left));
      return;
    }
    if (now >= nextReport) {
      logLine(fmt::format(fmt::runtime(kGraceRemainLine), left));
      nextReport += kGraceReport;
    }
  }
}

}  // namespace

int run(int argc, char** argv) {
  // Before anything opens a socket: no client that leaves may end the process.
  if (auto ignored = ignoreBrokenPipes(); !ignored) {
    return fatal(std::string(kBrokenPipes) + ignored.error());
  }
  // Start-up step 1: load the settings. A command-line error or help ends here with the
  // parser's text, written without the log prefix.
  const std::vector<std::string> args(argv, argv + argc);
  auto settings = loadSettings(args);
  if (!settings) {
    const std::string& text = settings.error().text;
    std::fwrite(text.data(), 1, text.size(), stderr);
    return settings.error().status;
  }
  // Secrets given as files are read first, so that they are checked like those given inline.
  const auto secretWarnings = readSecretFiles(*settings);
  if (!secretWarnings) {
    return fatal(secretWarnings.error());
  }
  for (const std::string& warning : *secretWarnings) {
    logLine(warning);
  }
  // Start-up steps 1 and 2: the required settings are there, then the relay key decodes;
  // validateSettings checks both in that order and gives the line to log.
  const auto key = validateSettings(*settings);
  if (!key) {
    return fatal(key.error());
  }
  auto options = turnOptions(*settings);
  if (!options) {
    return fatal(options.error());
  }
  const auto graceful = gracefulDrain(settings->drainMode);
  if (!graceful) {
    return fatal(graceful.error());
  }
  const auto grace = shutdownGrace(settings->shutdownGraceSec);
  if (!grace) {
    return fatal(grace.error());
  }
  const std::optional<std::string> peersLine = peerPolicyLine(options->peers);
  const auto live = liveHeartbeatReport(settings->heartbeatReport);
  if (!live) {
    return fatal(live.error());
  }
  std::optional<ListenAddress> metricsAt;
  if (!settings->metricsListen.empty()) {
    auto parsed = parseListenAddress(settings->metricsListen);
    if (!parsed) {
      return fatal(std::string(kBadMetricsListen) + parsed.error());
    }
    metricsAt = std::move(*parsed);
  }
  // Every allocation holds a descriptor: take what the hard limit allows, and keep a reserve
  // for the control-plane client and the log, so heartbeats go on when allocations run out,
  // and the metrics server's own budget, so a flood of scrapers never takes what they need.
  std::optional<std::uint64_t> ceiling;
  if (auto files = raiseOpenFileLimit(); files && *files) {
    ceiling = allocationCeiling(**files, metricsAt ? kMetricsServerDescriptors : 0);
    options->limits.allocations = static_cast<std::size_t>(*ceiling);
    // A connection and the allocation it makes hold a descriptor each: connections get half of
    // what the reserve leaves, so that they never take what relayed sockets need.
    const auto connections = static_cast<std::size_t>(*ceiling / 2);
    std::size_t& cap = options->streamLimits.connections;
    cap = cap == 0 ? connections : std::min(cap, connections);
  }

  // Start-up step 3: the drain flag, false, inside the state that the loop thread keeps.
  auto runtime = std::make_shared<Runtime>();
  runtime->graceful->store(*graceful);
  std::thread([runtime] { runtime->io.run(); }).detach();

  // Start-up step 4: the TURN socket.
  auto socket = openTurnSocket(runtime->io, settings->udpPort);
  if (!socket) {
    return fatal(std::string(kUdpListen) + socket.error());
  }
  runtime->socket.emplace(std::move(*socket));
  auto streams = openStreamListeners(runtime->io, *settings);
  if (!streams) {
    return fatal(streams.error());
  }
  runtime->streams = std::move(*streams);
  const auto grant = turn::requestBuffers(*runtime->socket, kTurnSocketBuffer);
  if (grant.clamped) {
    logLine(fmt::format(fmt::runtime(kBufferWarning), kTurnSocketBuffer, grant.receive,
                        grant.send));
  }

  // Start-up step 5: the TURN server component, serving from here on. Should its reader ever
  // end while the agent runs, the relay answers nothing more: the agent says why and stops as
  // on a signal, with status 1, so that the control plane hears it leave and a supervisor
  // starts it again, rather than heartbeating for a relay that is not there.
  auto onReaderEnd = [stop = runtime->stop](std::string why) {
    logLine(fmt::format(fmt::runtime(kReaderEndedLine), textutil::printable(why)));
    stop->put(kReaderEnded);
  };
  auto service =
      assembleTurnService(runtime->io, *runtime->socket, settings->publicIp,
                          makeAuthHook(*runtime->drain, *key, systemUnixSeconds,
                                       runtime->hookRefusals, runtime->graceful.get()),
                          std::move(*options), onReaderEnd, &runtime->streams);
  if (!service) {
    return fatal(std::string(kTurnServer) + service.error());
  }
  runtime->service = std::move(*service);
  if (const auto line = runtime->service->arrivalAddressesLine()) {
    logLine(*line);
  }
  if (const auto line = runtime->service->ioUringLine()) {
    logLine(*line);
  }

  // The metrics: the loop publishes its counters once a second to a board that the metrics
  // server and the live report read, so neither touches the loop's state.
  std::shared_ptr<MetricsBoard> board;
  std::unique_ptr<MetricsServer> metrics;
  if (metricsAt || *live) {
    MetricsSnapshot fixed;
    fixed.version = RELAY_AGENT_VERSION;
    fixed.receiveBuffer = grant.receive;
    fixed.sendBuffer = grant.send;
    fixed.heartbeatInterval = heartbeatInterval(settings->heartbeatSec);
    board = std::make_shared<MetricsBoard>(runtime->drain, std::move(fixed));
    publishEverySecond(
        runtime->io, board, [runtime] { return runtime->service->stats(); },
        runtime->hookRefusals);
  }
  if (metricsAt) {
    auto started = startMetricsServer(*metricsAt, metricsRoutes(board), MetricsServerLimits{},
                                      [board] { board->refusedMetricsConnection(); });
    if (!started) {
      return fatal(fmt::format(fmt::runtime(kMetricsListen), formatListenAddress(*metricsAt),
                               started.error()));
    }
    metrics = std::move(*started);
  }

  // Start-up step 6: the start line, with the port as configured (0 stays 0).
  logLine(fmt::format(fmt::runtime(kStartLine), settings->udpPort, settings->publicIp, kRealm));
  if (peersLine) {
    logLine(*peersLine);
  }
  if (ceiling && *ceiling < kLowCeiling) {
    logLine(fmt::format(fmt::runtime(kCeilingLine), *ceiling));
  }
  if (metrics) {
    logLine(fmt::format(fmt::runtime(kMetricsLine), formatListenAddress(metrics->address())));
  }
  for (const std::string& line : streamListenerLines(runtime->streams)) {
    logLine(line);
  }

  // Start-up step 7: the one HTTP client, configured from the environment, and the heartbeat
  // loop on a thread of its own, which holds the client, copies of what it uses and the drain
  // flag; run() keeps the client for the unregister call and the loop's stop source, and nothing
  // joins the loop.
  const auto client = std::make_shared<const HttpClient>(ClientConfig::fromEnvironment());
  BeatExtras extras;
  if (board) {
    extras.outcome = [board](bool ok) {
      board->beat(ok, std::chrono::system_clock::now(), std::chrono::steady_clock::now());
    };
  }
  if (*live) {
    extras.report = liveReports(board);
  }
  std::jthread heartbeat([client, drain = runtime->drain, apiBase = settings->apiBase,
                          token = settings->token, seconds = settings->heartbeatSec,
                          extras = std::move(extras)](std::stop_token stop) {
    heartbeatLoop(stop, *client, apiBase, token, seconds, *drain, extras);
  });
  std::stop_source heartbeatStop = heartbeat.get_stop_source();
  heartbeat.detach();

  // Start-up step 8: register for the stop signals. Until now a signal ends the process at
  // once, without the shutdown sequence.
  auto signals = registerStopSignals(runtime->io, runtime->stop);
  if (!signals) {
    return fatal(std::string(kStopSignals) + signals.error());
  }

  // Start-up step 9: wait for the first stop signal, or for the TURN reader's end.
  if (board) {
    board->setServing(true);
  }
  const int first = (*signals)->waitFirst();
  // A grace only helps while the relay still serves: not when its reader has ended.
  const bool withGrace = *grace > 0 && first != kReaderEnded;

  // Shutdown step 1: refuse every authentication from now on; with a grace, only new
  // allocations, and the switch comes first so that no request on an existing allocation
  // meets a strict drain in between.
  if (withGrace) {
    runtime->graceful->store(true, std::memory_order_seq_cst);
  }
  runtime->drain->store(true, std::memory_order_seq_cst);
  if (board) {
    board->setServing(false);
  }
  // Shutdown step 2.
  logLine(kDraining);
  // Shutdown step 3: unregister; the result is ignored and not logged. The call is bounded
  // (kPostNoBodyTimeout), so a control plane that never answers cannot hold the stop.
  (void)postNoBody(*client, settings->apiBase, settings->token, std::string(kUnregisterPath));
  if (withGrace) {
    // The control plane has heard that the relay leaves: no more heartbeats, and the calls in
    // progress go on until they end, the grace runs out or a second signal says stop now.
    const auto unregistered = std::chrono::steady_clock::now();
    heartbeatStop.request_stop();
    waitForAllocations(runtime, std::chrono::seconds(*grace), 1);
    // Shutdown step 4, of which the grace has taken its share.
    std::this_thread::sleep_until(unregistered + kShutdownPause);
  } else {
    // Shutdown step 4.
    std::this_thread::sleep_for(kShutdownPause);
  }
  // Shutdown step 5: cancel the heartbeat loop; a beat in flight is not aborted.
  heartbeatStop.request_stop();
  // Then the metrics server, which answered /readyz with "draining" until now; its threads are
  // not waited for.
  if (metrics) {
    metrics->stop();
  }
  // Shutdown step 6: close the TURN component; the result is ignored.
  (void)runtime->service->close();
  // Shutdown step 7: close the TURN socket on its loop; already closed by step 6, so this
  // does nothing, and its result is ignored.
  asio::post(runtime->io, [runtime] {
    std::error_code ignored;
    runtime->socket->close(ignored);
  });
  // Shutdown step 8: nothing is waited for; the process ends with status 0 after a signal, 1
  // when the relay had stopped serving.
  return first == kReaderEnded ? 1 : 0;
}

}  // namespace agent
