/*
 * Checks the exposition text built from a snapshot, the health and readiness answers, the metrics
 * board and its publishing loop, listen-address parsing, and the live report with its loss figure.
 * `lines` and `samples` turn exposition text into a map from name-with-labels to value, so tests
 * compare single samples without relying on line order. `busySnapshot` gives each figure its own
 * value, so a figure written under the wrong name shows as a mismatch. Board tests feed beats,
 * loop publications and a shared drain flag, then read everything back through one `snapshot()`
 * call.
 */
#include "cmd/relay-agent/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/relay-agent/controlplane/live_report.hpp"
#include "cmd/relay-agent/metrics/metrics_server.hpp"
#include "turn/policy/limits.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The lines of `text`.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // `std::getline` drops each '\n', and text ending in one yields no empty last element, so a
  // final newline adds no line.
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

// The sample lines of `text`, by name with labels.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const std::string& line : lines(text)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // The last space splits name from value, so label values containing spaces stay in the key;
    // with no space, `npos + 1` wraps to 0 and both key and value become the whole line.
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// Every figure gets a value distinct from its neighbours, so a figure emitted under the wrong name
// fails a comparison.
MetricsSnapshot busySnapshot() {
  MetricsSnapshot s;
  s.version = "9.8.7";
  // 4 << 20 is 4194304, the value expected for the receive buffer sample.
  s.receiveBuffer = 4 << 20;
  s.sendBuffer = 212992;
  s.heartbeatInterval = 15s;
  s.loopAt = Steady::now();
  s.turn.allocations = 3;
  s.turn.permissions = 4;
  s.turn.channels = 2;
  s.turn.readersRunning = true;
  // One allocate success and two 401s give the expected counts of 1 and 2 for those label pairs.
  s.turn.counters.request(turn::Method::Allocate, turn::Answer::Success);
  s.turn.counters.request(turn::Method::Allocate, turn::Answer::E401);
  s.turn.counters.request(turn::Method::Allocate, turn::Answer::E401);
  s.turn.counters.request(turn::Method::ChannelBind, turn::Answer::None);
  s.turn.counters.staleNonces = 5;
  s.turn.counters.badIntegrity = 6;
  // The pair's first member is datagrams and its second bytes, matching the expected 10 datagrams
  // and 1000 bytes client_to_peer.
  s.turn.counters.toPeers = {10, 1000};
  s.turn.counters.toClients = {20, 2000};
  s.turn.counters.drop(turn::Drop::NoChannel);
  // Limit refusals are indexed by the `Refused` value; only the per-user allocation limit is set,
  // so `allocations` stays 0.
  s.turn.limitRefusals[static_cast<std::size_t>(turn::Refused::UserAllocations)] = 7;
  s.hook = {.draining = 1, .wrongRealm = 2, .expired = 3};
  s.draining = true;
  s.heartbeatsSent = 9;
  s.heartbeatsFailed = 4;
  // 1'700'000'123 s after the epoch must appear unchanged as the last-success timestamp in
  // seconds.
  s.lastBeatWall = std::chrono::system_clock::time_point(1'700'000'123s);
  s.metricsRefused = 11;
  return s;
}

// Each figure of the snapshot appears under its name and fixed labels.
TEST(MetricsText, CarriesEveryFigure) {
  const auto got = samples(metricsText(busySnapshot()));
  const std::pair<std::string, std::string> want[] = {
      {"relay_allocations", "3"},
      {"relay_permissions", "4"},
      {"relay_channel_bindings", "2"},
      {"relay_requests_total{method=\"allocate\",answer=\"success\"}", "1"},
      {"relay_requests_total{method=\"allocate\",answer=\"401\"}", "2"},
      {"relay_requests_total{method=\"channel_bind\",answer=\"none\"}", "1"},
      {"relay_requests_total{method=\"refresh\",answer=\"success\"}", "0"},
      {"relay_auth_refusals_total{reason=\"stale_nonce\"}", "5"},
      {"relay_auth_refusals_total{reason=\"bad_integrity\"}", "6"},
      {"relay_auth_refusals_total{reason=\"draining\"}", "1"},
      {"relay_auth_refusals_total{reason=\"wrong_realm\"}", "2"},
      {"relay_auth_refusals_total{reason=\"expired_username\"}", "3"},
      {"relay_limit_refusals_total{limit=\"allocations_per_user\"}", "7"},
      {"relay_limit_refusals_total{limit=\"allocations\"}", "0"},
      {"relay_relayed_bytes_total{direction=\"client_to_peer\"}", "1000"},
      {"relay_relayed_bytes_total{direction=\"peer_to_client\"}", "2000"},
      {"relay_relayed_datagrams_total{direction=\"client_to_peer\"}", "10"},
      {"relay_relayed_datagrams_total{direction=\"peer_to_client\"}", "20"},
      {"relay_dropped_datagrams_total{reason=\"no_channel\"}", "1"},
      {"relay_dropped_datagrams_total{reason=\"no_permission\"}", "0"},
      {"relay_heartbeats_sent_total", "9"},
      {"relay_heartbeats_failed_total", "4"},
      {"relay_heartbeat_last_success_timestamp_seconds", "1700000123"},
      {"relay_draining", "1"},
      {"relay_turn_reader_running", "1"},
      {"relay_socket_buffer_bytes{direction=\"receive\"}", "4194304"},
      {"relay_socket_buffer_bytes{direction=\"send\"}", "212992"},
      {"relay_metrics_connections_refused_total", "11"},
      {"relay_build_info{version=\"9.8.7\"}", "1"},
  };
  // The membership assert runs first so a missing sample fails with its name instead of `at()`
  // throwing.
  for (const auto& [name, value] : want) {
    ASSERT_TRUE(got.contains(name)) << name;
    EXPECT_EQ(got.at(name), value) << name;
  }
  // Every method and answer pair is there from the start, so no series appears later.
  std::size_t requestSeries = 0;
  // Counts every request series; the product check means all method and answer pairs are emitted,
  // even at zero.
  for (const auto& [name, value] : got) {
    requestSeries += name.starts_with("relay_requests_total{") ? 1 : 0;
  }
  EXPECT_EQ(requestSeries, turn::kCountedMethods * turn::kAnswers);
}

// Every family has one HELP and one TYPE line before its samples, under the relay_ prefix, and
// exactly the counters end in _total.
TEST(MetricsText, FamiliesAreWellFormed) {
  const std::string text = metricsText(busySnapshot());
  ASSERT_TRUE(text.ends_with("\n"));
  std::set<std::string> helped;
  std::map<std::string, std::string> types;
  std::string current;
  for (const std::string& line : lines(text)) {
    if (line.starts_with("# HELP ")) {
      // Takes the family name between "# HELP " and the next space; later TYPE and sample lines
      // must match it.
      current = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(helped.insert(current).second) << "HELP twice: " << current;
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      const std::string rest = line.substr(7);
      const std::string name = rest.substr(0, rest.find(' '));
      const std::string type = rest.substr(rest.find(' ') + 1);
      EXPECT_EQ(name, current);
      EXPECT_TRUE(type == "counter" || type == "gauge") << line;
      // A name ends in _total exactly when its type is counter.
      EXPECT_EQ(name.ends_with("_total"), type == "counter") << line;
      types[name] = type;
      continue;
    }
    // A sample's family name ends at its first '{' or space.
    const std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_EQ(name, current) << "sample outside its family: " << line;
    EXPECT_TRUE(name.starts_with("relay_")) << line;
  }
  // `helped` rejects duplicates and `types` is keyed by name, so equal sizes mean each HELP has a
  // TYPE.
  EXPECT_EQ(helped.size(), types.size());
}

// A snapshot with nothing counted yet still lists every family, with zeros.
TEST(MetricsText, ZerosBeforeAnything) {
  // A default snapshot must still yield every family, including build info with an empty version
  // label.
  const auto got = samples(metricsText(MetricsSnapshot{}));
  EXPECT_EQ(got.at("relay_heartbeat_last_success_timestamp_seconds"), "0");
  EXPECT_EQ(got.at("relay_turn_reader_running"), "0");
  EXPECT_EQ(got.at("relay_relayed_bytes_total{direction=\"client_to_peer\"}"), "0");
  EXPECT_EQ(got.at("relay_build_info{version=\"\"}"), "1");
}

// Health and readiness: each condition, alone, gives its answer; the first failing one wins.
TEST(HealthAnswers, Table) {
  const auto t0 = Steady::now();
  MetricsSnapshot ready;
  ready.heartbeatInterval = 15s;
  ready.loopAt = t0;
  ready.turn.readersRunning = true;
  ready.serving = true;
  // Ten seconds ago is well within three 15 s intervals (45 s), so the base case is ready.
  ready.lastBeatSteady = t0 - 10s;

  struct Case {
    std::string name;
    std::function<void(MetricsSnapshot&)> change;
    Steady::time_point now;
    HealthAnswer health;
    HealthAnswer readiness;
  };
  // A case with no change runs on the base snapshot; the stall case differs only in `now`, 6 s
  // after the last publication.
  const Case cases[] = {
      {"all well", {}, t0, {200, "ok"}, {200, "ready"}},
      {"nothing published yet",
       [](MetricsSnapshot& s) { s.loopAt.reset(); },
       t0,
       {503, "starting"},
       {503, "starting"}},
      {"reader stopped",
       [](MetricsSnapshot& s) { s.turn.readersRunning = false; },
       t0,
       {503, "the TURN reader has stopped"},
       {503, "the TURN reader has stopped"}},
      {"loop stalled",
       {},
       t0 + 6s,
       {503, "the loop has not published for 6 s"},
       {503, "the loop has not published for 6 s"}},
      {"draining",
       [](MetricsSnapshot& s) { s.draining = true; },
       t0,
       {200, "ok"},
       {503, "draining"}},
      {"draining while stopping",
       [](MetricsSnapshot& s) {
         // Readiness still says "draining" here, so draining is checked before serving.
         s.draining = true;
         s.serving = false;
       },
       t0,
       {200, "ok"},
       {503, "draining"}},
      {"starting up",
       [](MetricsSnapshot& s) { s.serving = false; },
       t0,
       {200, "ok"},
       {503, "not serving"}},
      {"no heartbeat yet",
       [](MetricsSnapshot& s) { s.lastBeatSteady.reset(); },
       t0,
       {200, "ok"},
       {503, "no heartbeat has succeeded yet"}},
      {"heartbeat just within three intervals",
       [t0](MetricsSnapshot& s) { s.lastBeatSteady = t0 - 45s; },
       t0,
       {200, "ok"},
       {200, "ready"}},
      {"heartbeat past three intervals",
       [t0](MetricsSnapshot& s) { s.lastBeatSteady = t0 - 46s; },
       t0,
       {200, "ok"},
       {503, "the last successful heartbeat was 46 s ago"}},
  };
  // Each case starts from a copy of `ready`, so one case's change never reaches the next.
  for (const Case& c : cases) {
    MetricsSnapshot s = ready;
    if (c.change) {
      c.change(s);
    }
    EXPECT_EQ(healthAnswer(s, c.now), c.health) << c.name;
    EXPECT_EQ(readyAnswer(s, c.now), c.readiness) << c.name;
  }
}

// The board counts beats, keeps the last success, counts refused metrics connections, and reads
// the drain flag at each snapshot.
TEST(MetricsBoard, BeatsAndDrain) {
  // The board holds the drain flag through a shared pointer and reads it at `snapshot()`, so
  // storing true later still shows draining.
  auto drain = std::make_shared<std::atomic<bool>>(false);
  MetricsSnapshot fixed;
  fixed.version = "1.2.3";
  MetricsBoard board(drain, fixed);
  const auto wall = std::chrono::system_clock::time_point(100s);
  const auto steady = Steady::now();
  // One success then one failure: 2 sent, 1 failed, and the last success stays at `wall`, not
  // `wall + 15s`.
  board.beat(true, wall, steady);
  board.beat(false, wall + 15s, steady + 15s);
  turn::Stats stats;
  stats.allocations = 2;
  // Publishing sets the TURN stats, the hook refusals and the loop time together.
  board.publishLoop(stats, HookRefusals{.expired = 4}, steady);
  board.setServing(true);
  board.refusedMetricsConnection();
  board.refusedMetricsConnection();
  drain->store(true);
  const MetricsSnapshot s = board.snapshot();
  EXPECT_EQ(s.version, "1.2.3");
  EXPECT_EQ(s.heartbeatsSent, 2u);
  EXPECT_EQ(s.heartbeatsFailed, 1u);
  EXPECT_EQ(s.lastBeatWall, wall);
  EXPECT_EQ(s.lastBeatSteady, steady);
  EXPECT_EQ(s.turn.allocations, 2u);
  EXPECT_EQ(s.hook.expired, 4u);
  EXPECT_EQ(s.loopAt, steady);
  EXPECT_TRUE(s.serving);
  EXPECT_TRUE(s.draining);
  EXPECT_EQ(s.metricsRefused, 2u);
}

// The loop publishes at once and then again, each time from the stats function.
TEST(MetricsBoard, PublishesFromTheLoop) {
  asio::io_context io;
  auto board =
      std::make_shared<MetricsBoard>(std::make_shared<std::atomic<bool>>(false), MetricsSnapshot{});
  int calls = 0;
  auto hook = std::make_shared<HookRefusals>();
  // Stats come from the callback at each publication and hook refusals from the shared object, so
  // a change to `hook` shows at the next publication.
  publishEverySecond(
      io, board,
      [&] {
        turn::Stats s;
        s.allocations = static_cast<std::uint64_t>(++calls);
        return s;
      },
      hook);
  // 50 ms is enough for the immediate publication but well short of the next one.
  io.run_for(50ms);
  EXPECT_EQ(board->snapshot().turn.allocations, 1u);
  hook->wrongRealm = 8;
  // `run_for` left the context stopped; `restart` is needed before running it again.
  io.restart();
  // 200 ms beyond one interval leaves room for exactly one more publication.
  io.run_for(kPublishInterval + 200ms);
  EXPECT_EQ(board->snapshot().turn.allocations, 2u);
  EXPECT_EQ(board->snapshot().hook.wrongRealm, 8u);
}

// ADDR:PORT: IPv4, bracketed IPv6 and port 0 are taken; everything else is refused.
TEST(ParseListenAddress, Table) {
  const std::pair<std::string_view, ListenAddress> good[] = {
      {"127.0.0.1:9100", {"127.0.0.1", 9100}},
      {"0.0.0.0:0", {"0.0.0.0", 0}},
      {"[::1]:65535", {"::1", 65535}},
      {"[::]:80", {"::", 80}},
  };
  // Formatting a parsed address must give back the same text, so parsing and formatting
  // round-trip.
  for (const auto& [text, want] : good) {
    auto got = parseListenAddress(text);
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(*got, want) << text;
    EXPECT_EQ(formatListenAddress(*got), text);
  }
  // Refused: missing parts, hostnames, unbracketed IPv6, bracketed IPv4, ports out of range or
  // with a sign or trailing text, zone ids, leading spaces and zero-padded octets.
  for (std::string_view text :
       {"", "127.0.0.1", "127.0.0.1:", ":9100", "localhost:9100", "::1:9100", "[127.0.0.1]:9100",
        "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1:80x", "[fe80::1%eth0]:80",
        " 127.0.0.1:80", "127.0.0.01:80"}) {
    auto got = parseListenAddress(text);
    EXPECT_FALSE(got) << text;
    if (!got) {
      // Every refusal shares one message prefix that quotes the input.
      EXPECT_TRUE(got.error().starts_with("want ADDR:PORT, got \"")) << got.error();
    }
  }
}

// The live report: the same members in the same order as the fixed one, with sessions and
// memory at once and the rates over the time since the previous beat.
TEST(LiveReport, MeasuresOverTheInterval) {
  const auto t0 = Steady::now();
  LiveSample first;
  first.at = t0;
  first.allocations = 5;
  first.toPeers = {100, 1'000'000};
  first.toClients = {200, 2'000'000};
  first.lost = 10;
  first.usage = ProcessUsage{
      .cpuNanos = 1'000'000'000, .residentBytes = 25, .totalMemoryBytes = 100, .processors = 2};
  // With no previous sample every rate is 0; sessions come from allocations and memory is 25 of
  // 100 bytes, 25 %.
  EXPECT_EQ(liveReport(std::nullopt, first),
            "{\"activeSessions\":5,\"cpuPct\":0,\"egressMbps\":0,\"ingressMbps\":0,"
            "\"jitterMs\":0,\"memPct\":25,\"packetLossPct\":0,\"rttMs\":0,\"udpReachable\":false}");

  // 10 s later: 25 MB in (20 Mbit/s), 50 MB out (40 Mbit/s), 900 datagrams relayed and 100
  // lost (10 %), 5 s of CPU on 2 processors (25 %).
  LiveSample second = first;
  // 10 s later: peers got 25,000,000 more bytes (20 Mbit/s ingress) and clients 50,000,000 (40
  // Mbit/s egress); 900 datagrams plus 100 lost give 10 % loss; 5e9 CPU ns over 10 s on 2
  // processors is 25 %.
  second.at = t0 + 10s;
  second.allocations = 7;
  second.toPeers = {400, 26'000'000};
  second.toClients = {800, 52'000'000};
  second.lost = 110;
  second.usage->cpuNanos = 6'000'000'000;
  second.usage->residentBytes = 50;
  EXPECT_EQ(liveReport(first, second),
            "{\"activeSessions\":7,\"cpuPct\":25,\"egressMbps\":40,\"ingressMbps\":20,"
            "\"jitterMs\":0,\"memPct\":50,\"packetLossPct\":10,\"rttMs\":0,"
            "\"udpReachable\":false}");

  // Without usage from the system, CPU and memory are 0; without traffic, loss is 0.
  LiveSample quiet = second;
  quiet.at = t0 + 20s;
  // Without usage, CPU and memory read 0; counters equal to the previous sample give zero rates
  // and zero loss.
  quiet.usage.reset();
  EXPECT_EQ(liveReport(second, quiet),
            "{\"activeSessions\":7,\"cpuPct\":0,\"egressMbps\":0,\"ingressMbps\":0,"
            "\"jitterMs\":0,\"memPct\":0,\"packetLossPct\":0,\"rttMs\":0,\"udpReachable\":false}");
}

// Only what the relay itself lost counts as loss: a full send buffer. Every datagram it refused
// (junk from no allocation, an unbound channel, a peer without a permission, a scan of this
// host's ports, a datagram too large, a request past the reply budget) and every limit's
// refusal leaves the figure at 0.
TEST(LiveReport, CountsOnlyWhatTheRelayLost) {
  struct Case {
    std::string name;
    std::function<void(turn::Stats&)> set;
    std::uint64_t lost;
  };
  std::vector<Case> cases;
  // Each drop kind set alone must leave the loss figure at 0.
  for (std::size_t d = 0; d < turn::kDrops; ++d) {
    cases.push_back(
        {"drop " + std::to_string(d), [d](turn::Stats& s) { s.counters.drops[d] = 7; }, 0});
  }
  for (std::size_t k = 0; k < turn::kRefusedKinds; ++k) {
    // Only the send-buffer-full refusal counts as loss; every other limit refusal maps to 0.
    const bool full = k == static_cast<std::size_t>(turn::Refused::SendBufferFull);
    cases.push_back({"refused " + std::to_string(k),
                     [k](turn::Stats& s) { s.limitRefusals[k] = 7; }, full ? 7u : 0u});
  }
  cases.push_back({"budget", [](turn::Stats& s) { s.budgetDrops = 7; }, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    turn::Stats s;
    c.set(s);
    EXPECT_EQ(relayLosses(s), c.lost);
  }

  // Refused traffic alone, with nothing relayed, reports no loss; a full buffer does.
  const auto t0 = Steady::now();
  LiveSample before;
  before.at = t0;
  LiveSample scanned = before;
  scanned.at = t0 + 10s;
  turn::Stats junk;
  junk.counters.drops[static_cast<std::size_t>(turn::Drop::NoAllocation)] = 5000;
  junk.counters.drops[static_cast<std::size_t>(turn::Drop::HostPort)] = 5000;
  // 10,000 junk drops count as no loss, so the report shows 0 % even though nothing was relayed.
  scanned.lost = relayLosses(junk);
  EXPECT_NE(liveReport(before, scanned).find("\"packetLossPct\":0,"), std::string::npos);
  LiveSample congested = scanned;
  // 300 datagrams relayed to clients and 100 lost: 100 / (300 + 100) is 25 %.
  congested.toClients = {300, 300'000};
  turn::Stats full;
  full.limitRefusals[static_cast<std::size_t>(turn::Refused::SendBufferFull)] = 100;
  congested.lost = relayLosses(full);
  EXPECT_NE(liveReport(before, congested).find("\"packetLossPct\":25,"), std::string::npos);
}

}  // namespace
}  // namespace agent
