#include "turn/io/ready_set.hpp"

#include <unordered_map>
#include <utility>

namespace turn {
namespace {

// One Asio wait per socket, armed again after each report.
class WaitingReadySet final : public ReadySet,
                              public std::enable_shared_from_this<WaitingReadySet> {
 public:
  std::expected<Token, std::error_code> watch(asio::ip::udp::socket& socket,
                                              std::weak_ptr<ReadyTarget> target) override {
    const Token token = next_++;
    entries_[token] = {&socket, std::move(target)};
    arm(token);
    return token;
  }

  void unwatch(asio::ip::udp::socket& socket, Token token) override {
    if (entries_.erase(token) != 0) {
      std::error_code ec;
      socket.cancel(ec);  // the pending wait ends now, and finds no entry
    }
  }

  void afterWake(std::function<void()> drained) override { drained_ = std::move(drained); }

  void close() override {
    closed_ = true;
    entries_.clear();
    drained_ = nullptr;
  }

 private:
  struct Entry {
    asio::ip::udp::socket* socket = nullptr;
    std::weak_ptr<ReadyTarget> target;
  };

  void arm(Token token) {
    entries_[token].socket->async_wait(
        asio::socket_base::wait_read,
        [self = shared_from_this(), token](std::error_code) { self->onReady(token); });
  }

  void onReady(Token token) {
    // A wait that ends after unwatch() (closing the socket aborts it) finds no entry.
    auto it = entries_.find(token);
    if (closed_ || it == entries_.end()) {
      return;
    }
    if (auto target = it->second.target.lock()) {
      target->onReadable();
    }
    // A wake here is one socket's.
    if (!closed_ && drained_) {
      drained_();
    }
    if (!closed_ && entries_.contains(token)) {
      arm(token);
    }
  }

  std::unordered_map<Token, Entry> entries_;
  std::function<void()> drained_;
  Token next_ = 1;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<ReadySet> makeWaitingReadySet(asio::io_context&) {
  return std::make_shared<WaitingReadySet>();
}

}  // namespace turn
