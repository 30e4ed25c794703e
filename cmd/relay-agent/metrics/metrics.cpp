#include "cmd/relay-agent/metrics/metrics.hpp"

#include <array>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "turn/policy/limits.hpp"

namespace agent {
namespace {

using turn::Answer;
using turn::Drop;

constexpr std::array<std::string_view, turn::kCountedMethods> kMethodLabels = {
    "binding", "allocate", "refresh", "create_permission", "channel_bind"};
constexpr std::array<std::string_view, turn::kAnswers> kAnswerLabels = {
    "success", "400", "401", "403", "420",   "437", "438",
    "441",     "442", "486", "508", "other", "none"};
constexpr std::array<std::string_view, turn::kDrops> kDropLabels = {
    "no_permission", "no_channel", "no_allocation", "too_large", "host_port"};

// The exposition under construction: each family with its HELP and TYPE lines once.
class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void sample(std::string_view name, std::uint64_t value) {
    out_ += fmt::format("{} {}\n", name, value);
  }
  void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
    out_ += fmt::format("{}{{{}}} {}\n", name, labels, value);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string label(std::string_view name, std::string_view value) {
  return fmt::format("{}=\"{}\"", name, value);
}

std::uint64_t secondsSinceEpoch(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

std::string metricsText(const MetricsSnapshot& s) {
  Exposition e;
  const turn::Counters& c = s.turn.counters;

  e.family("relay_allocations", "gauge", "Allocations held now.");
  e.sample("relay_allocations", s.turn.allocations);
  e.family("relay_permissions", "gauge", "Permissions installed now, over all allocations.");
  e.sample("relay_permissions", s.turn.permissions);
  e.family("relay_channel_bindings", "gauge",
           "Channel bindings installed now, over all allocations.");
  e.sample("relay_channel_bindings", s.turn.channels);

  e.family("relay_requests_total", "counter",
           "TURN requests by method and answer: success, the error code, or none (unanswered).");
  for (std::size_t m = 0; m < turn::kCountedMethods; ++m) {
    for (std::size_t a = 0; a < turn::kAnswers; ++a) {
      e.sample("relay_requests_total",
               fmt::format("{},{}", label("method", kMethodLabels[m]),
                           label("answer", kAnswerLabels[a])),
               c.requests[m][a]);
    }
  }

  e.family("relay_auth_refusals_total", "counter",
           "Requests whose authentication was refused, by reason.");
  const std::pair<std::string_view, std::uint64_t> auth[] = {
      {"bad_integrity", c.badIntegrity},    {"stale_nonce", c.staleNonces},
      {"expired_username", s.hook.expired}, {"wrong_realm", s.hook.wrongRealm},
      {"draining", s.hook.draining},
  };
  for (const auto& [reason, n] : auth) {
    e.sample("relay_auth_refusals_total", label("reason", reason), n);
  }

  e.family("relay_limit_refusals_total", "counter", "Requests refused by a limit, by limit.");
  const std::pair<std::string_view, turn::Refused> limits[] = {
      {"permissions_per_allocation", turn::Refused::Permissions},
      {"channels_per_allocation", turn::Refused::Channels},
      {"allocations_per_user", turn::Refused::UserAllocations},
      {"allocations", turn::Refused::Allocations},
  };
  for (const auto& [name, kind] : limits) {
    e.sample("relay_limit_refusals_total", label("limit", name),
             s.turn.limitRefusals[static_cast<std::size_t>(kind)]);
  }

  const std::pair<std::string_view, const turn::Traffic*> directions[] = {
      {"client_to_peer", &c.toPeers}, {"peer_to_client", &c.toClients}};
  e.family("relay_relayed_bytes_total", "counter", "Payload bytes relayed, by direction.");
  for (const auto& [direction, t] : directions) {
    e.sample("relay_relayed_bytes_total", label("direction", direction), t->bytes);
  }
  e.family("relay_relayed_datagrams_total", "counter", "Datagrams relayed, by direction.");
  for (const auto& [direction, t] : directions) {
    e.sample("relay_relayed_datagrams_total", label("direction", direction), t->datagrams);
  }

  e.family("relay_dropped_datagrams_total", "counter",
           "Datagrams from clients or peers that were not relayed, by reason.");
  for (std::size_t d = 0; d < turn::kDrops; ++d) {
    e.sample("relay_dropped_datagrams_total", label("reason", kDropLabels[d]), c.drops[d]);
  }
  // Requests past their source's reply budget, and datagrams a send buffer had no room for.
  e.sample("relay_dropped_datagrams_total", label("reason", "budget"), s.turn.budgetDrops);
  e.sample("relay_dropped_datagrams_total", label("reason", "send_buffer_full"),
           s.turn.limitRefusals[static_cast<std::size_t>(turn::Refused::SendBufferFull)]);

  e.family("relay_stream_connections", "gauge",
           "TURN connections over TCP and TLS open now, by transport.");
  for (std::size_t t = 0; t < turn::kStreamTransports; ++t) {
    e.sample("relay_stream_connections",
             label("transport", turn::streamTransportName(static_cast<turn::StreamTransport>(t))),
             s.turn.streamOpen[t]);
  }
  e.family("relay_stream_connections_closed_total", "counter",
           "TURN connections over TCP and TLS closed, or refused at accept, by transport and "
           "reason.");
  for (std::size_t t = 0; t < turn::kStreamTransports; ++t) {
    for (std::size_t r = 0; r < turn::kStreamCloses; ++r) {
      e.sample(
          "relay_stream_connections_closed_total",
          label("transport", turn::streamTransportName(static_cast<turn::StreamTransport>(t))) +
              "," + label("reason", turn::streamCloseName(static_cast<turn::StreamClose>(r))),
          s.turn.streamClosed[t][r]);
    }
  }

  e.family("relay_heartbeats_sent_total", "counter", "Heartbeats sent to the control plane.");
  e.sample("relay_heartbeats_sent_total", s.heartbeatsSent);
  e.family("relay_heartbeats_failed_total", "counter",
           "Heartbeats that failed: not sent, or answered with a status other than 200.");
  e.sample("relay_heartbeats_failed_total", s.heartbeatsFailed);
  e.family("relay_heartbeat_last_success_timestamp_seconds", "gauge",
           "Unix time of the last heartbeat answered 200; 0 before the first.");
  e.sample("relay_heartbeat_last_success_timestamp_seconds",
           s.lastBeatWall ? secondsSinceEpoch(*s.lastBeatWall) : 0);

  e.family("relay_draining", "gauge", "1 once the relay refuses new sessions (drain), else 0.");
  e.sample("relay_draining", s.draining ? 1 : 0);
  e.family("relay_turn_reader_running", "gauge", "1 while the TURN socket's reader runs.");
  e.sample("relay_turn_reader_running", s.turn.readersRunning ? 1 : 0);

  e.family("relay_socket_buffer_bytes", "gauge",
           "Buffer sizes the system granted the TURN socket, by direction.");
  e.sample("relay_socket_buffer_bytes", label("direction", "receive"),
           static_cast<std::uint64_t>(s.receiveBuffer < 0 ? 0 : s.receiveBuffer));
  e.sample("relay_socket_buffer_bytes", label("direction", "send"),
           static_cast<std::uint64_t>(s.sendBuffer < 0 ? 0 : s.sendBuffer));

  e.family("relay_metrics_connections_refused_total", "counter",
           "Connections to this endpoint closed at once because it held its most.");
  e.sample("relay_metrics_connections_refused_total", s.metricsRefused);

  e.family("relay_build_info", "gauge", "The agent's version, as a label; the value is 1.");
  e.sample("relay_build_info", label("version", s.version), 1);
  return e.take();
}

HealthAnswer healthAnswer(const MetricsSnapshot& s, std::chrono::steady_clock::time_point now) {
  if (!s.loopAt) {
    return {503, "starting"};
  }
  if (!s.turn.readersRunning) {
    return {503, "the TURN reader has stopped"};
  }
  if (now - *s.loopAt > kStaleLoop) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *s.loopAt);
    return {503, fmt::format("the loop has not published for {} s", age.count())};
  }
  return {200, "ok"};
}

HealthAnswer readyAnswer(const MetricsSnapshot& s, std::chrono::steady_clock::time_point now) {
  if (HealthAnswer health = healthAnswer(s, now); health.status != 200) {
    return health;
  }
  if (s.draining) {
    return {503, "draining"};
  }
  if (!s.serving) {
    return {503, "not serving"};
  }
  if (!s.lastBeatSteady) {
    return {503, "no heartbeat has succeeded yet"};
  }
  const auto since = now - *s.lastBeatSteady;
  if (since > kReadyHeartbeats * s.heartbeatInterval) {
    return {503, fmt::format("the last successful heartbeat was {} s ago",
                             std::chrono::duration_cast<std::chrono::seconds>(since).count())};
  }
  return {200, "ready"};
}

MetricsBoard::MetricsBoard(std::shared_ptr<const std::atomic<bool>> drain, MetricsSnapshot fixed)
    : drain_(std::move(drain)), s_(std::move(fixed)) {}

void MetricsBoard::publishLoop(const turn::Stats& turn, const HookRefusals& hook,
                               std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(mutex_);
  s_.turn = turn;
  s_.hook = hook;
  s_.loopAt = at;
}

void MetricsBoard::beat(bool ok, std::chrono::system_clock::time_point wall,
                        std::chrono::steady_clock::time_point steady) {
  std::lock_guard lock(mutex_);
  ++s_.heartbeatsSent;
  if (!ok) {
    ++s_.heartbeatsFailed;
    return;
  }
  s_.lastBeatWall = wall;
  s_.lastBeatSteady = steady;
}

void MetricsBoard::setServing(bool serving) {
  std::lock_guard lock(mutex_);
  s_.serving = serving;
}

void MetricsBoard::refusedMetricsConnection() {
  std::lock_guard lock(mutex_);
  ++s_.metricsRefused;
}

MetricsSnapshot MetricsBoard::snapshot() const {
  MetricsSnapshot copy;
  {
    std::lock_guard lock(mutex_);
    copy = s_;
  }
  copy.draining = drain_->load();
  return copy;
}

namespace {

// The once-a-second copy of the loop's counters; it lives as long as its timer's wait.
struct Publisher : std::enable_shared_from_this<Publisher> {
  Publisher(asio::io_context& io, std::shared_ptr<MetricsBoard> board,
            std::function<turn::Stats()> stats, std::shared_ptr<const HookRefusals> hook)
      : timer(io), board(std::move(board)), stats(std::move(stats)), hook(std::move(hook)) {}

  void tick() {
    const auto now = std::chrono::steady_clock::now();
    board->publishLoop(stats(), *hook, now);
    timer.expires_at(now + kPublishInterval);
    timer.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) {
        self->tick();
      }
    });
  }

  asio::steady_timer timer;
  std::shared_ptr<MetricsBoard> board;
  std::function<turn::Stats()> stats;
  std::shared_ptr<const HookRefusals> hook;
};

}  // namespace

void publishEverySecond(asio::io_context& io, std::shared_ptr<MetricsBoard> board,
                        std::function<turn::Stats()> stats,
                        std::shared_ptr<const HookRefusals> hook) {
  auto publisher =
      std::make_shared<Publisher>(io, std::move(board), std::move(stats), std::move(hook));
  asio::post(io, [publisher] { publisher->tick(); });
}

}  // namespace agent
