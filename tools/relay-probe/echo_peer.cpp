/*
 * Runs a UDP echo service on a caller's io_context: start opens and binds a socket, then arms one
 * asynchronous receive whose handler sends each datagram straight back to its source and re-arms
 * itself. The single buffer and sender endpoint are reused across receives, which holds because
 * only one receive is outstanding at a time. Every handler captures a shared flag, which the
 * destructor clears so that handlers completing later return without touching the object.
 */
#include "tools/relay-probe/echo_peer.hpp"

#include <asio/buffer.hpp>

namespace probe {

std::expected<std::unique_ptr<EchoPeer>, std::string> EchoPeer::start(
    asio::io_context& io, const asio::ip::udp::endpoint& bind) {
  std::error_code ec;
  asio::ip::udp::socket socket(io);
  socket.open(bind.protocol(), ec);
  if (!ec) {
    socket.bind(bind, ec);
  }
  if (ec) {
    return std::unexpected(ec.message());
  }
  // Built with new because the constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<EchoPeer> peer(new EchoPeer(std::move(socket)));
  peer->receive();
  return peer;
}

EchoPeer::EchoPeer(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}

EchoPeer::~EchoPeer() {
  // Pending handlers may still run after this object is gone; they see the flag and stop.
  *alive_ = false;
  std::error_code ignored;
  socket_.close(ignored);
}

asio::ip::udp::endpoint EchoPeer::endpoint() const {
  std::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? asio::ip::udp::endpoint{} : ep;
}

void EchoPeer::receive() {
  socket_.async_receive_from(asio::buffer(buf_), from_,
                             [this, alive = alive_](std::error_code ec, std::size_t n) {
                               if (!*alive) {
                                 return;
                               }
                               if (ec == asio::error::operation_aborted || !socket_.is_open()) {
                                 return;
                               }
                               if (!ec) {
                                 std::error_code ignored;
                                 // Synchronous: a datagram socket send does not wait for a peer.
                                 socket_.send_to(asio::buffer(buf_.data(), n), from_, 0, ignored);
                                 ++echoed_;
                               }
                               receive();
                             });
}

}  // namespace probe
