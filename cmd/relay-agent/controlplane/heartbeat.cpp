#include "cmd/relay-agent/controlplane/heartbeat.hpp"

#include <condition_variable>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/relay-agent/controlplane/control_plane.hpp"
#include "cmd/relay-agent/platform/log.hpp"
#include "internal/textutil/textutil.hpp"

namespace agent {
namespace {

// Whether a member name is "status" in any letter case. Besides ASCII case this takes the long
// s (U+017F), which folds to "s" as JSON decoders that match names by case folding do.
bool isStatusKey(std::string_view key) {
  std::string folded;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i).starts_with("\xc5\xbf")) {
      folded.push_back('s');
      ++i;
      continue;
    }
    const char c = key[i];
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return folded == "status";
}

// Walks the answer's events in document order, so that of several status members the last one
// decides, and only members of the top-level object count.
class StatusReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (depth_ == 1 && statusKey_) {
      status_ = value;
    }
    return scalar();
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      topObject_ = true;
    }
    statusKey_ = false;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    statusKey_ = false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      statusKey_ = isStatusKey(name);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<std::string> result() const { return topObject_ ? status_ : std::nullopt; }

 private:
  bool scalar() {
    statusKey_ = false;
    return true;
  }

  int depth_ = 0;
  bool topObject_ = false;
  bool statusKey_ = false;
  std::optional<std::string> status_;
};

TickSource::Clock::time_point addSaturated(TickSource::Clock::time_point t, __int128 ns) {
  const __int128 sum = static_cast<__int128>(t.time_since_epoch().count()) + ns;
  if (sum >= std::numeric_limits<std::int64_t>::max()) {
    return TickSource::Clock::time_point::max();
  }
  return TickSource::Clock::time_point(TickSource::Clock::duration(static_cast<std::int64_t>(sum)));
}

}  // namespace

std::chrono::nanoseconds heartbeatInterval(std::int64_t seconds) {
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds < kMinHeartbeatInterval.count()) {
    seconds = kMinHeartbeatInterval.count();
  }
  if (seconds > kMaxSeconds) {
    seconds = kMaxSeconds;
  }
  return std::chrono::nanoseconds(seconds * 1'000'000'000);
}

std::optional<std::string> answerStatus(std::string_view body) {
  StatusReader reader;
  if (!nlohmann::json::sax_parse(body, &reader)) {
    return std::nullopt;
  }
  return reader.result();
}

bool doBeat(const HttpClient& client, const std::string& apiBase, const std::string& token,
            std::atomic<bool>& drain, std::string_view report) {
  auto request = controlPlaneRequest(apiBase, token, kHeartbeatPath, std::string(report));
  if (!request) {
    logLine("relay-agent: heartbeat req: " + request.error());
    return false;
  }
  request->bodyLimit = kHeartbeatBodyLimit;
  request->timeout = kHeartbeatTimeout;
  auto response = client.send(*request);
  if (!response) {
    logLine(fmt::format("relay-agent: heartbeat: {}", textutil::printable(response.error())));
    return false;
  }
  if (response->status != 200) {
    // Whoever answers (the control plane, a proxy, a redirect target) writes this text, so it
    // is escaped like client text: it cannot end the line or forge one of ours.
    logLine(fmt::format("relay-agent: heartbeat http {} {}", response->status,
                        textutil::printable(textutil::trimSpace(response->body))));
    return false;
  }
  if (answerStatus(response->body) == "draining") {
    drain.store(true, std::memory_order_seq_cst);
    logLine(kDrainLine);
  }
  return true;
}

TickSource TickSource::steady() {
  TickSource t;
  t.now = [] { return Clock::now(); };
  t.waitUntil = [](std::stop_token stop, Clock::time_point deadline) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // In slices of a day, so that a far deadline never overflows the wait's own arithmetic.
    while (!stop.stop_requested()) {
      const auto now = Clock::now();
      if (now >= deadline) {
        return true;
      }
      const auto slice =
          deadline - now > std::chrono::hours(24) ? now + std::chrono::hours(24) : deadline;
      cv.wait_until(lock, stop, slice, [] { return false; });
    }
    return false;
  };
  return t;
}

void runHeartbeats(std::stop_token stop, std::chrono::nanoseconds interval,
                   const std::function<void()>& beat, const TickSource& ticks) {
  const auto start = ticks.now();
  auto next = addSaturated(start, interval.count());
  beat();
  for (;;) {
    if (stop.stop_requested()) {
      return;
    }
    if (ticks.now() < next && !ticks.waitUntil(stop, next)) {
      return;
    }
    // The tick at `next` is taken; the following one is the first grid point after now, so the
    // ticks that fell during a long beat are dropped rather than made up.
    const auto elapsed = (ticks.now() - start).count();
    const __int128 k = elapsed < 0 ? 0 : elapsed / interval.count();
    next = addSaturated(start, (k + 1) * static_cast<__int128>(interval.count()));
    beat();
  }
}

void heartbeatLoop(std::stop_token stop, const HttpClient& client, const std::string& apiBase,
                   const std::string& token, std::int64_t intervalSec, std::atomic<bool>& drain,
                   const BeatExtras& extras) {
  const auto beat = [&] {
    const bool ok = extras.report ? doBeat(client, apiBase, token, drain, extras.report())
                                  : doBeat(client, apiBase, token, drain);
    if (extras.outcome) {
      extras.outcome(ok);
    }
  };
  runHeartbeats(stop, heartbeatInterval(intervalSec), beat, TickSource::steady());
}

}  // namespace agent
