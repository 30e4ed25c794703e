#include "turn/io/socket_io.hpp"

// What every platform does alike; the batched calls and the socket options that differ live in
// socket_io_posix.cpp and socket_io_windows.cpp.

#include <atomic>

#include <asio/error.hpp>

namespace turn {
namespace {

// Set only by tests. Read once per batch, so what they cost the product is one load each.
std::atomic<bool> receiveFaultSet{false};
std::error_code receiveFault;  // written before receiveFaultSet is set, read after it is taken
std::atomic<int> sendFaults{0};

class SendCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "turn.send"; }
  std::string message(int) const override { return "send buffer full, datagram dropped"; }
};

}  // namespace

std::error_code sendBufferFull() {
  static const SendCategory category;
  return {1, category};
}

bool isClosedSocket(const std::error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted ||
         ec == asio::error::not_socket;
}

namespace fault {

void failNextReceive(std::error_code ec) {
  receiveFault = ec;
  receiveFaultSet.store(true, std::memory_order_release);
}

void fillSendBuffer(int count) { sendFaults.store(count, std::memory_order_release); }

bool takeReceiveFault(std::error_code& ec) {
  if (!receiveFaultSet.load(std::memory_order_relaxed)) [[likely]] {
    return false;
  }
  if (!receiveFaultSet.exchange(false, std::memory_order_acquire)) {
    return false;
  }
  ec = receiveFault;
  return true;
}

bool takeSendFault() {
  if (sendFaults.load(std::memory_order_relaxed) <= 0) [[likely]] {
    return false;
  }
  return sendFaults.fetch_sub(1, std::memory_order_acq_rel) > 0;
}

}  // namespace fault

std::pair<std::size_t, std::error_code> sendOne(asio::ip::udp::socket& socket, const void* data,
                                                std::size_t size,
                                                const asio::ip::udp::endpoint& to,
                                                const asio::ip::address& local) {
  // The bytes are only read; Datagram is shared with receiving, hence the cast.
  Datagram d;
  d.data = static_cast<std::uint8_t*>(const_cast<void*>(data));
  d.size = size;
  d.peer = to;
  d.local = local;
  sendBatch(socket, std::span(&d, 1));
  return {d.error ? 0 : size, d.error};
}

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
