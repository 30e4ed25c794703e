#include "cmd/relay-agent/platform/signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <asio/post.hpp>
#include <asio/signal_set.hpp>

namespace agent {
namespace {

// Lives as long as a wait is pending on the set, which is for the life of the loop.
struct SignalState {
  SignalState(asio::io_context& io, std::shared_ptr<StopSlot> slot)
      : set(io), slot(std::move(slot)) {}
  asio::signal_set set;
  std::shared_ptr<StopSlot> slot;
};

void awaitSignal(const std::shared_ptr<SignalState>& state) {
  state->set.async_wait([state](std::error_code ec, int signal) {
    if (ec) {
      return;  // the loop is going away
    }
    state->slot->put(signal);
    // Keep catching, so a second signal during shutdown is dropped instead of killing us.
    awaitSignal(state);
  });
}

}  // namespace

std::expected<void, std::string> ignoreBrokenPipes() {
  // Asio sends with MSG_NOSIGNAL, but a library that writes with plain write() (a TLS layer,
  // a resolver) would raise SIGPIPE on a connection its peer reset, and its default ends the
  // process. Supervisors differ here (systemd ignores it for services, a shell does not).
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

std::expected<std::unique_ptr<StopSignals>, std::string> registerStopSignals(
    asio::io_context& io, std::shared_ptr<StopSlot> slot) {
  // Shared with the posted handler, which may still be leaving set_value() when this
  // thread wakes up.
  struct Registration {
    std::promise<std::error_code> done;
  };
  auto registration = std::make_shared<Registration>();
  std::future<std::error_code> done = registration->done.get_future();
  asio::post(io, [&io, registration, slot] {
    auto state = std::make_shared<SignalState>(io, slot);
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
      awaitSignal(state);
    }
    registration->done.set_value(ec);
  });
  const std::error_code ec = done.get();
  if (ec) {
    return std::unexpected(ec.message());
  }
  return std::make_unique<StopSignals>(slot->first());
}

}  // namespace agent
