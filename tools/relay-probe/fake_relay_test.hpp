#pragma once

// A scripted relay for the client's tests: a UDP socket on 127.0.0.1:0 served on a thread of
// its own, handing each datagram to a script that may answer it. Test-only.

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "turn/wire/message.hpp"

namespace probe::testing {

using udp = asio::ip::udp;

/// Datagrams sent back to the sender, in order.
using Replies = std::vector<turn::Bytes>;

/// What the script may send back: zero or more datagrams to the sender.
using Script = std::function<std::vector<turn::Bytes>(const turn::Message& request,
                                                      const udp::endpoint& from)>;

class FakeRelay {
 public:
  explicit FakeRelay(Script script) : script_(std::move(script)) {
    socket_.open(udp::v4());
    socket_.bind({asio::ip::address_v4::loopback(), 0});
    receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeRelay() {
    asio::post(io_, [this] {
      std::error_code ignored;
      socket_.close(ignored);
    });
    guard_.reset();
    thread_.join();
  }

  udp::endpoint endpoint() const { return socket_.local_endpoint(); }

  /// Every datagram received so far, as bytes.
  std::vector<turn::Bytes> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void receive() {
    socket_.async_receive_from(
        asio::buffer(buf_), from_, [this](std::error_code ec, std::size_t n) {
          if (ec) {
            return;
          }
          turn::Bytes dgram(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
          {
            std::lock_guard lock(mu_);
            received_.push_back(dgram);
          }
          if (auto m = turn::decode(dgram)) {
            for (const auto& out : script_(*m, from_)) {
              std::error_code ignored;
              socket_.send_to(asio::buffer(out), from_, 0, ignored);
            }
          }
          receive();
        });
  }

  Script script_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  udp::socket socket_{io_};
  udp::endpoint from_;
  std::array<std::uint8_t, 2048> buf_{};
  std::mutex mu_;
  std::vector<turn::Bytes> received_;
  std::thread thread_;
};

/// A response of `request`'s method and transaction ID.
inline turn::Bytes respond(const turn::Message& request, turn::Class cls,
                           const std::function<void(turn::MessageBuilder&)>& attrs = {}) {
  turn::Bytes out;
  turn::MessageBuilder b(out, request.method, cls, request.transactionId);
  if (attrs) {
    attrs(b);
  }
  return out;
}

}  // namespace probe::testing
