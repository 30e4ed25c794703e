#include "turn/socket_io.hpp"

// What every platform does alike; the batched calls and the socket options that differ live in
// socket_io_posix.cpp and socket_io_windows.cpp.

namespace turn {

BufferGrant requestBuffers(asio::ip::udp::socket& socket, int bytes) {
  std::error_code ec;
  socket.set_option(asio::socket_base::receive_buffer_size(bytes), ec);
  socket.set_option(asio::socket_base::send_buffer_size(bytes), ec);
  asio::socket_base::receive_buffer_size receive;
  asio::socket_base::send_buffer_size send;
  socket.get_option(receive, ec);
  socket.get_option(send, ec);
  BufferGrant grant{receive.value(), send.value(), false};
  grant.clamped = grant.receive < bytes || grant.send < bytes;
  return grant;
}

}  // namespace turn
