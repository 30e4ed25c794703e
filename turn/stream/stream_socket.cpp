/*
 * Plain TCP behind the StreamSocket interface, and the mapping from a socket error to the step it
 * comes to. PlainStream has no handshake; its reads and writes each make one non-blocking call and
 * report bytes moved, what to wait for, or how the connection ended.
 */
#include "turn/stream/stream_socket.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>

namespace turn {
namespace {

class PlainStream final : public StreamSocket {
 public:
  explicit PlainStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    std::error_code ec;
    // In non-blocking mode a read or write with nothing to do returns would_block instead of
    // waiting, so one connection never holds the loop.
    socket_.non_blocking(true, ec);
  }

  StreamStep handshake() override { return {}; }

  StreamStep read(std::span<std::uint8_t> into) override {
    std::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(into.data(), into.size()), ec);
    if (ec) {
      // A read that would block comes back through failedStep as WantRead.
      return failedStep(ec);
    }
    return StreamStep::moved(n);
  }

  bool shortReadDrains() const override { return true; }

  StreamStep write(ByteView from) override {
    std::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(from.data(), from.size()), ec);
    // Checked before failedStep, which would turn a blocked write into WantRead.
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      return StreamStep::of(StreamStep::State::WantWrite);
    }
    if (ec) {
      return failedStep(ec);
    }
    return StreamStep::moved(n);
  }

  asio::ip::tcp::socket& socket() override { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace

StreamStep failedStep(const std::error_code& ec) {
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    return StreamStep::of(StreamStep::State::WantRead);
  }
  // A client that hangs up or resets is an ordinary end, Closed, not Failed.
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
      ec == asio::error::shut_down) {
    return StreamStep::of(StreamStep::State::Closed);
  }
  return StreamStep::failed(ec.message());
}

std::unique_ptr<StreamSocket> plainStream(asio::ip::tcp::socket socket) {
  return std::make_unique<PlainStream>(std::move(socket));
}

}  // namespace turn
