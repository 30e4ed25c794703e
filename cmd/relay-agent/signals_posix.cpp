#include "cmd/relay-agent/signals.hpp"

#include <csignal>

#include <asio/post.hpp>
#include <asio/signal_set.hpp>

namespace agent {
namespace {

// Lives as long as a wait is pending on the set, which is for the life of the loop.
struct SignalState {
  explicit SignalState(asio::io_context& io) : set(io) {}
  asio::signal_set set;
  std::promise<int> first;
  bool filled = false;  // touched on the loop thread only
};

void awaitSignal(const std::shared_ptr<SignalState>& state) {
  state->set.async_wait([state](std::error_code ec, int signal) {
    if (ec) {
      return;  // the loop is going away
    }
    if (!state->filled) {
      state->filled = true;
      state->first.set_value(signal);
    }
    // Keep catching, so a second signal during shutdown is dropped instead of killing us.
    awaitSignal(state);
  });
}

}  // namespace

std::expected<std::unique_ptr<StopSignals>, std::string> registerStopSignals(asio::io_context& io) {
  // Shared with the posted handler, which may still be leaving set_value() when this
  // thread wakes up.
  struct Registration {
    std::promise<std::error_code> done;
    std::future<int> first;
  };
  auto registration = std::make_shared<Registration>();
  std::future<std::error_code> done = registration->done.get_future();
  asio::post(io, [&io, registration] {
    auto state = std::make_shared<SignalState>(io);
    std::error_code ec;
    state->set.add(SIGINT, ec);
    if (!ec) {
      state->set.add(SIGTERM, ec);
    }
    // A closed terminal or a stray `kill -HUP` stops the agent the orderly way too, so the
    // control plane still hears that it is leaving.
    if (!ec) {
      state->set.add(SIGHUP, ec);
    }
    if (!ec) {
      registration->first = state->first.get_future();
      awaitSignal(state);
    }
    registration->done.set_value(ec);
  });
  const std::error_code ec = done.get();
  if (ec) {
    return std::unexpected(ec.message());
  }
  return std::make_unique<StopSignals>(std::move(registration->first));
}

}  // namespace agent
