// Stop signals on Windows are console events. Ctrl+C and Ctrl+Break arrive as interrupt;
// closing the console window, logging off and shutting down arrive as terminate. The system
// calls the handler on a thread of its own, so the loop is not needed here.

#include <windows.h>

#include <csignal>
#include <mutex>
#include <thread>

#include <asio/error.hpp>

#include "cmd/relay-agent/platform/signals.hpp"

namespace agent {
namespace {

// How long the handler holds a close, logoff or shutdown event. The system ends the process
// when the handler returns from one of those, and waits only a few seconds (5 for a close)
// before it ends it anyway; meanwhile main runs the stop sequence and ends the process itself.
constexpr DWORD kHoldForShutdownMs = 10'000;

// Where the handler puts the signals, shared with it; the handler may run on any thread at any
// time and outlives every caller, so this is never destroyed.
struct Slot {
  std::mutex mutex;
  std::shared_ptr<StopSlot> slot;
};

Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

int signalFor(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return SIGINT;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return SIGTERM;
    default:
      return 0;
  }
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  const int signal = signalFor(event);
  if (signal == 0) {
    return FALSE;  // not a stop event: the next handler (the system's) decides
  }
  std::shared_ptr<StopSlot> target;
  {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    target = s.slot;
  }
  if (target) {
    target->put(signal);
  }
  if (signal == SIGTERM) {
    // Returning would end the process at once; holding on gives the stop sequence its time.
    ::Sleep(kHoldForShutdownMs);
  }
  // Handled: a Ctrl+C or Ctrl+Break, first or later, never ends the process here.
  return TRUE;
}

}  // namespace

// Winsock reports a write to a reset connection as an error; there is no signal to ignore.
std::expected<void, std::string> ignoreBrokenPipes() { return {}; }

std::expected<std::unique_ptr<StopSignals>, std::string> registerStopSignals(
    asio::io_context&, std::shared_ptr<StopSlot> target) {
  std::shared_future<int> first = target->first();
  {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    s.slot = std::move(target);
  }
  if (!::SetConsoleCtrlHandler(&onConsoleEvent, TRUE)) {
    return std::unexpected(
        std::error_code(static_cast<int>(::GetLastError()), asio::error::get_system_category())
            .message());
  }
  return std::make_unique<StopSignals>(std::move(first));
}

}  // namespace agent
