#pragma once

// One accepted TURN connection as the listener drives it: non-blocking steps that say what they
// wait for, so that a connection never holds the loop. Plain TCP here; TLS in tls.hpp.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <asio/ip/tcp.hpp>

#include "turn/wire/message.hpp"

namespace turn {

/// What one step came to.
struct StreamStep {
  enum class State : std::uint8_t {
    Done,       // `bytes` moved (a handshake: finished)
    WantRead,   // nothing moved; try again once the socket is readable
    WantWrite,  // nothing moved; try again once the socket is writable
    Closed,     // the client closed or reset the connection
    Failed,     // anything else; `error` says what
  };
  State state = State::Done;
  std::size_t bytes = 0;
  std::string error;

  /// `n` bytes moved.
  static StreamStep moved(std::size_t n) {
    StreamStep s;
    s.bytes = n;
    return s;
  }
  /// Nothing moved, for the reason `st`.
  static StreamStep of(State st) {
    StreamStep s;
    s.state = st;
    return s;
  }
  /// Failed with `why`.
  static StreamStep failed(std::string why) {
    StreamStep s;
    s.state = State::Failed;
    s.error = std::move(why);
    return s;
  }
};

/// A connection's byte stream: plain, or TLS over it.
class StreamSocket {
 public:
  virtual ~StreamSocket() = default;
  /// One step of the handshake; a plain connection has none and is Done at once.
  virtual StreamStep handshake() = 0;
  /// Reads what is there into `into`, up to its size.
  virtual StreamStep read(std::span<std::uint8_t> into) = 0;
  /// Writes what the socket takes of `from` now.
  virtual StreamStep write(ByteView from) = 0;
  /// Whether a read that returned less than it asked for took all the socket held, so the next
  /// read can wait for readiness rather than fail: true for plain TCP; TLS hands over one
  /// record at a time, so its short reads say nothing of what is left.
  virtual bool shortReadDrains() const { return false; }
  /// Says goodbye where the protocol has a way to (TLS close_notify), without waiting.
  virtual void shutdown() {}
  /// The TCP socket underneath, for readiness waits and closing.
  virtual asio::ip::tcp::socket& socket() = 0;
};

/// `socket` as a plain TCP stream; it is switched to non-blocking mode.
std::unique_ptr<StreamSocket> plainStream(asio::ip::tcp::socket socket);

/// The step a failed socket call with `ec` comes to: a reset or end of stream is Closed.
StreamStep failedStep(const std::error_code& ec);

}  // namespace turn
