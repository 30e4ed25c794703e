#include "turn/policy/netif.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace turn {
namespace {

// Reads the addresses again every `poll` where nothing tells of a change (Windows here; any
// system whose notifications cannot be had). The timer's handler holds the state, so the watch
// may go while a wait is pending; `stopped` keeps the callback from running after it went.
class PollingWatch final : public AddressWatch {
 public:
  PollingWatch(asio::io_context& io, AddressesChanged changed, std::chrono::milliseconds poll)
      : state_(std::make_shared<State>(io, std::move(changed), poll)) {
    asio::post(io, [s = state_] { tick(s); });
  }
  ~PollingWatch() override {
    state_->stopped = true;
    state_->timer.cancel();
  }
  PollingWatch(const PollingWatch&) = delete;
  PollingWatch& operator=(const PollingWatch&) = delete;

 private:
  struct State {
    State(asio::io_context& io, AddressesChanged c, std::chrono::milliseconds p)
        : timer(io), changed(std::move(c)), poll(p) {}
    asio::steady_timer timer;
    AddressesChanged changed;
    std::chrono::milliseconds poll;
    bool stopped = false;
  };

  static void tick(const std::shared_ptr<State>& s) {
    if (s->stopped) {
      return;
    }
    if (auto list = listInterfaceAddresses()) {
      s->changed(std::move(*list));
    }
    s->timer.expires_after(s->poll);
    s->timer.async_wait([s](std::error_code) { tick(s); });
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<AddressWatch> pollInterfaceAddresses(asio::io_context& io, AddressesChanged changed,
                                                     std::chrono::milliseconds poll) {
  return std::make_unique<PollingWatch>(io, std::move(changed), poll);
}

}  // namespace turn
