#pragma once

// The load generator's clients over TCP and TLS: one non-blocking connection per client, with
// the messages on it framed as a TURN server frames them on a stream (a STUN message by its
// header's length, ChannelData by its length padded to a multiple of 4). Bytes that begin
// neither end the connection's framing: what follows cannot be told apart any more, so the
// connection counts as broken rather than guessing where the next message starts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench/batch_io.hpp"

namespace bench {

enum class Transport { Udp, Tcp, Tls };

/// The TLS client side shared by all connections of a run: TLS 1.2 or 1.3, no certificate
/// check (the benchmark talks to its own targets on loopback, with a throw-away certificate).
class TlsClient {
 public:
  /// Error: OpenSSL's text.
  static std::expected<std::shared_ptr<TlsClient>, std::string> create();
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  void* context() const { return ctx_; }

 private:
  explicit TlsClient(void* ctx) : ctx_(ctx) {}
  void* ctx_ = nullptr;  // SSL_CTX, kept out of this header
};

/// One client's connection. Owns its socket (and its TLS session).
class StreamConn {
 public:
  /// Starts a non-blocking connect from `local` (port 0) to `server`; TLS when `tls` is given.
  /// Error: the failing call and the system's text.
  static std::expected<std::unique_ptr<StreamConn>, std::string> open(
      const Endpoint& local, const Endpoint& server, std::shared_ptr<TlsClient> tls);
  ~StreamConn();
  StreamConn(const StreamConn&) = delete;
  StreamConn& operator=(const StreamConn&) = delete;

  Fd fd() const { return fd_; }
  bool ready() const { return state_ == State::Ready; }
  bool failed() const { return state_ == State::Failed; }
  const std::string& error() const { return error_; }

  /// Moves the connect and the TLS handshake on as far as they go without waiting. Returns
  /// true once the connection is ready for messages.
  bool progress();

  /// Queues `bytes` and writes what the socket takes now. False when the connection failed
  /// or `bytes` would take the queue past `maxQueued` (then nothing of them is queued).
  bool send(std::span<const std::uint8_t> bytes, std::size_t maxQueued = 1 << 20);
  /// Writes what is queued, as far as the socket takes it. False when the connection failed.
  bool flush();
  std::size_t queued() const { return out_.size() - outStart_; }

  /// Reads everything the socket has and hands each complete message, padding included, to
  /// `onMessage` in order. False when the connection failed or closed, or its bytes stopped
  /// making sense as messages (`broken()` tells that case).
  bool receive(const std::function<void(std::span<const std::uint8_t>)>& onMessage);
  bool broken() const { return broken_; }

 private:
  enum class State { Connecting, Handshaking, Ready, Failed };
  StreamConn(Fd fd, void* ssl) : fd_(fd), ssl_(ssl) {}
  bool fail(std::string why);
  // Reads into in_; returns the bytes read, 0 when nothing waits, or -1 on failure or close.
  long readSome();
  long writeSome(const std::uint8_t* data, std::size_t size);

  Fd fd_ = kNoFd;
  void* ssl_ = nullptr;  // SSL, or null for plain TCP
  State state_ = State::Connecting;
  std::string error_;
  std::vector<std::uint8_t> in_;
  std::size_t inStart_ = 0, inEnd_ = 0;
  std::vector<std::uint8_t> out_;
  std::size_t outStart_ = 0;
  bool broken_ = false;
};

/// The size of the message that `bytes` begins with, padding included, once its header is
/// there: 0 when more bytes are needed to tell, and nothing when they begin neither a STUN
/// message nor ChannelData.
std::optional<std::size_t> streamMessageSize(std::span<const std::uint8_t> bytes);

}  // namespace bench
