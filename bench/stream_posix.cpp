/*
 * Sets up the load generator's TCP and TLS client connections and frames the bytes they receive
 * into STUN and ChannelData messages. TlsClient holds one shared SSL_CTX, and each StreamConn owns
 * a non-blocking socket plus an optional SSL session. progress() moves a connection from
 * Connecting to Handshaking (TLS only) to Ready. send() queues into out_ and flush() drains it
 * only once the connection is Ready. receive() reads into in_ and cuts messages off it with
 * streamMessageSize. connectAll opens up to options.inFlight connections at a time and drives each
 * one through epoll until it is ready, has failed, or the deadline passes.
 */
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

#include "bench/setup.hpp"
#include "bench/stream.hpp"

namespace bench {
namespace {

// The input buffer starts at 16 KiB. readSome compacts it or doubles it whenever less than 4 KiB
// is free past inEnd_, so every read offers at least that much room.
constexpr std::size_t kInitialInput = 16 << 10;
constexpr std::size_t kMinReadRoom = 4 << 10;
constexpr int kReadsPerCall = 64;  // then the next client gets its turn; epoll reports us again

std::string systemText(std::string_view call) {
  return fmt::format("{}: {}", call, std::strerror(errno));
}

std::string tlsText(std::string_view call) {
  // Only the first queued OpenSSL error is reported, and the whole queue is cleared so a later
  // call's text starts fresh. With no OpenSSL error, errno or a bare "failed" is used instead.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) {
    return fmt::format("{}: {}", call, errno != 0 ? std::strerror(errno) : "failed");
  }
  std::array<char, 256> text{};
  ERR_error_string_n(e, text.data(), text.size());
  return fmt::format("{}: {}", call, text.data());
}

SSL* sslOf(void* p) { return static_cast<SSL*>(p); }

}  // namespace

std::expected<std::shared_ptr<TlsClient>, std::string> TlsClient::create() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    return std::unexpected(tlsText("SSL_CTX_new"));
  }
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    SSL_CTX_free(ctx);
    return std::unexpected(tlsText("SSL_CTX_set_min_proto_version"));
  }
  // The targets present a throw-away certificate on loopback; what is measured is the
  // handshake's cost, which checking the chain on this side would not change for the server.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Every connection makes a full handshake: no session is offered for resumption.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Partial writes let SSL_write report part of a buffer, which flush then skips past. The
  // moving-buffer mode is needed because send's insert may reallocate out_ between a retried write
  // and the next one.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return std::shared_ptr<TlsClient>(new TlsClient(ctx));
}

TlsClient::~TlsClient() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

std::optional<std::size_t> streamMessageSize(std::span<const std::uint8_t> bytes) {
  // With fewer than 4 bytes the length is unknown, so only the first byte's top two bits decide:
  // 00 or 01 means wait (0), anything else is nullopt. Empty input also means wait.
  if (bytes.size() < 4) {
    return bytes.empty() || (bytes[0] >> 6) <= 1 ? std::optional<std::size_t>(0) : std::nullopt;
  }
  // Both formats carry a big-endian length in bytes 2 and 3.
  const std::size_t length = static_cast<std::size_t>(bytes[2] << 8 | bytes[3]);
  switch (bytes[0] >> 6) {
    case 0:  // STUN: 20-byte header, then attributes, always a multiple of 4
      // For example, length 8 gives 28, and length 6 gives nullopt.
      return length % 4 == 0 ? std::optional<std::size_t>(20 + length) : std::nullopt;
    case 1:  // ChannelData: padded on a stream
      // For example, length 5 gives 4 + 8 = 12, and length 8 also gives 12.
      return 4 + ((length + 3) & ~std::size_t{3});
    default:
      return std::nullopt;
  }
}

std::expected<std::unique_ptr<StreamConn>, std::string> StreamConn::open(
    const Endpoint& local, const Endpoint& server, std::shared_ptr<TlsClient> tls) {
  const int domain = server.address().is_v4() ? AF_INET : AF_INET6;
  const Fd fd = ::socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(systemText("socket"));
  }
  const int one = 1;
  // Each datagram goes out when it is written, as a real-time client would send it.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
    auto err = systemText("bind");
    ::close(fd);
    return std::unexpected(std::move(err));
  }
  // A non-blocking connect normally fails with EINPROGRESS. Its outcome is checked later in
  // progress().
  if (::connect(fd, server.data(), static_cast<socklen_t>(server.size())) != 0 &&
      errno != EINPROGRESS) {
    auto err = systemText("connect");
    ::close(fd);
    return std::unexpected(std::move(err));
  }
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls->context()));
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
      auto err = tlsText("SSL_new");
      SSL_free(ssl);
      ::close(fd);
      return std::unexpected(std::move(err));
    }
    // This sets the client role, so that SSL_connect in progress() drives the handshake from
    // either side's readiness.
    SSL_set_connect_state(ssl);
  }
  std::unique_ptr<StreamConn> conn(new StreamConn(fd, ssl));
  // readSome's growth doubles in_.size(), so the buffer must start non-empty.
  conn->in_.resize(kInitialInput);
  return conn;
}

StreamConn::~StreamConn() {
  SSL_free(sslOf(ssl_));
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Only the first reason is kept. fail always returns false so callers can write return fail(...).
bool StreamConn::fail(std::string why) {
  if (state_ != State::Failed) {
    state_ = State::Failed;
    error_ = std::move(why);
  }
  return false;
}

bool StreamConn::progress() {
  if (state_ == State::Connecting) {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR carries the outcome of the asynchronous connect, for example a refusal.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      errno = err;
      return fail(systemText("connect"));
    }
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    // A zero SO_ERROR alone does not mean connected: getpeername keeps failing while the connect
    // is still pending.
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
      return false;  // still connecting
    }
    state_ = ssl_ != nullptr ? State::Handshaking : State::Ready;
  }
  if (state_ == State::Handshaking) {
    // A non-blocking SSL_connect resumes where it stopped. WANT_READ or WANT_WRITE just means it
    // must wait for the socket.
    const int r = SSL_connect(sslOf(ssl_));
    if (r == 1) {
      state_ = State::Ready;
    } else {
      const int e = SSL_get_error(sslOf(ssl_), r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        return fail(tlsText("TLS handshake"));
      }
    }
  }
  if (state_ == State::Ready) {
    // Bytes queued by send before readiness go out here. The result is true unless that write
    // fails.
    return flush();
  }
  return false;
}

long StreamConn::writeSome(const std::uint8_t* data, std::size_t size) {
  if (ssl_ == nullptr) {
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      return n;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    fail(systemText("send"));
    return -1;
  }
  // SSL_write takes an int length, so the size is clamped to 1 GiB. A partial write covers the
  // rest.
  const int r =
      SSL_write(sslOf(ssl_), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
  if (r > 0) {
    return r;
  }
  const int e = SSL_get_error(sslOf(ssl_), r);
  if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
    return 0;
  }
  fail(tlsText("SSL_write"));
  return -1;
}

bool StreamConn::flush() {
  if (state_ == State::Failed) {
    return false;
  }
  // Before Ready, bytes stay queued and success is reported, which lets send be called during
  // set-up.
  if (state_ != State::Ready) {
    return true;
  }
  while (outStart_ < out_.size()) {
    const long n = writeSome(out_.data() + outStart_, out_.size() - outStart_);
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    outStart_ += static_cast<std::size_t>(n);
  }
  // out_ is reset only when fully drained. Until then queued() subtracts the already-written
  // prefix at outStart_.
  out_.clear();
  outStart_ = 0;
  return true;
}

bool StreamConn::send(std::span<const std::uint8_t> bytes, std::size_t maxQueued) {
  // The cap counts only unsent bytes. On refusal nothing is appended.
  if (state_ == State::Failed || queued() + bytes.size() > maxQueued) {
    return false;
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return flush();
}

long StreamConn::readSome() {
  // Once everything is consumed, rewinding to the start avoids a memmove.
  if (inStart_ == inEnd_) {
    inStart_ = inEnd_ = 0;
  }
  if (in_.size() - inEnd_ < kMinReadRoom) {
    // Compaction moves the unconsumed partial message to the front before any growth is
    // considered.
    std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
    if (in_.size() - inEnd_ < kMinReadRoom) {
      in_.resize(in_.size() * 2);  // a message longer than the buffer: bounded by 64 KiB
    }
  }
  std::uint8_t* room = in_.data() + inEnd_;
  const std::size_t space = in_.size() - inEnd_;
  if (ssl_ == nullptr) {
    const ssize_t n = ::recv(fd_, room, space, 0);
    if (n > 0) {
      return n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return 0;
    }
    fail(n == 0 ? std::string("closed by the server") : systemText("recv"));
    return -1;
  }
  const int r = SSL_read(sslOf(ssl_), room, static_cast<int>(space));
  if (r > 0) {
    return r;
  }
  const int e = SSL_get_error(sslOf(ssl_), r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    return 0;
  }
  // ZERO_RETURN is the server's orderly TLS close.
  fail(e == SSL_ERROR_ZERO_RETURN ? std::string("closed by the server") : tlsText("SSL_read"));
  return -1;
}

bool StreamConn::receive(const std::function<void(std::span<const std::uint8_t>)>& onMessage) {
  // Until Ready, receive only drives set-up and reports true while it is still pending.
  if (state_ != State::Ready) {
    (void)progress();
    return state_ != State::Failed;
  }
  // Past the cap the socket's readiness brings us back, but not for what TLS already holds
  // decrypted: that is read now.
  for (int reads = 0; reads < kReadsPerCall || (ssl_ != nullptr && SSL_pending(sslOf(ssl_)) > 0);
       ++reads) {
    const long n = readSome();
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      break;
    }
    // Messages are cut after each read. A trailing partial message stays in in_ for the next read.
    inEnd_ += static_cast<std::size_t>(n);
    for (;;) {
      const std::span<const std::uint8_t> held(in_.data() + inStart_, inEnd_ - inStart_);
      const auto size = streamMessageSize(held);
      if (!size) {
        broken_ = true;
        // held cannot be empty here, because an empty span yields 0, not nullopt, so held[0]
        // exists.
        return fail(fmt::format("bytes that begin no message (0x{:02x})", held[0]));
      }
      // 0 means the header is incomplete. A size past held means the body is incomplete.
      if (*size == 0 || *size > held.size()) {
        break;
      }
      // The span points into in_ and is valid only during the call, since a later readSome may
      // move or resize the buffer.
      onMessage(held.first(*size));
      inStart_ += *size;
    }
  }
  // A write that waited for the socket may go now, and a TLS write may have waited for a read.
  return flush();
}

PhaseReport connectAll(std::span<LoadClient> clients, const Endpoint& local, const Endpoint& server,
                       const std::shared_ptr<TlsClient>& tls, const SetupOptions& options) {
  using Clock = std::chrono::steady_clock;
  PhaseReport report;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    report.failed = clients.size();
    report.firstError = systemText("epoll_create1");
    return report;
  }
  // Dropping the stream and leaving fd at kNoFd marks the client as failed. Only the first error
  // text is kept.
  const auto failOne = [&](std::size_t i, const std::string& why) {
    if (report.firstError.empty()) {
      report.firstError = fmt::format("client {}: {}", i, why);
    }
    ++report.failed;
    clients[i].stream.reset();
    clients[i].fd = kNoFd;
  };
  // next indexes the next client to open. active counts opened connections not yet settled.
  std::size_t next = 0, active = 0;
  const auto start = Clock::now();
  const auto deadline = start + options.deadline;
  std::array<epoll_event, 256> events{};
  // Ends one connection's set-up: ready, failed, or still under way.
  const auto settle = [&](std::size_t i) {
    StreamConn& conn = *clients[i].stream;
    if (conn.progress()) {
      (void)::epoll_ctl(ep, EPOLL_CTL_DEL, conn.fd(), nullptr);
      // fd is set only on success. So a stream with kNoFd means set-up is still under way, which
      // is the test used below.
      clients[i].fd = conn.fd();
      ++report.done;
      --active;
    } else if (conn.failed()) {
      (void)::epoll_ctl(ep, EPOLL_CTL_DEL, conn.fd(), nullptr);
      failOne(i, conn.error());
      --active;
    }
  };
  while (next < clients.size() || active > 0) {
    while (active < options.inFlight && next < clients.size()) {
      const std::size_t i = next++;
      auto conn = StreamConn::open(local, server, tls);
      if (!conn) {
        failOne(i, conn.error());
        continue;
      }
      clients[i].stream = std::move(*conn);
      epoll_event ev{};
      // Edge-triggered both ways: the handshake waits now for one, now for the other.
      ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
      ev.data.u64 = i;
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].stream->fd(), &ev) != 0) {
        failOne(i, systemText("epoll_ctl"));
        continue;
      }
      ++active;
      // Settling at once catches a connect that has already completed.
      settle(i);
    }
    // Past the deadline, every opened client still setting up fails with a reason. Unopened
    // clients are only counted.
    if (Clock::now() > deadline) {
      for (std::size_t i = 0; i < next; ++i) {
        if (clients[i].stream && clients[i].fd == kNoFd) {
          failOne(i, "not connected before the set-up deadline");
        }
      }
      report.failed += clients.size() - next;
      break;
    }
    // The 5 ms timeout keeps the deadline check and the opening loop running even without events.
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 5);
    for (int k = 0; k < n; ++k) {
      const auto i = static_cast<std::size_t>(events[static_cast<std::size_t>(k)].data.u64);
      // Events for clients already settled or failed in this batch are skipped.
      if (clients[i].stream && clients[i].fd == kNoFd) {
        settle(i);
      }
    }
  }
  ::close(ep);
  report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return report;
}

}  // namespace bench
