#include "turn/stream/listener.hpp"

#include <algorithm>
#include <random>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "turn/io/socket_io.hpp"
#include "turn/stream/framer.hpp"

namespace turn {
namespace {

// One read takes this much at most; a wake reads a few times before others get the loop. What
// one read's requests can make the relay build for a client that does not read its answers is
// what it holds beyond the read pause (a Binding's answer is twice its request): a TLS record
// is no longer, and a stream of media needs no more.
constexpr std::size_t kReadSize = 16 * 1024;
constexpr int kReadsPerTurn = 8;
// A write hands the socket at most this much at once, so a long queue is sent in pieces that
// a TLS record layer takes whole.
constexpr std::size_t kWriteSize = 64 * 1024;
// A drained queue that grew past this gives its memory back, so a burst leaves nothing held.
constexpr std::size_t kKeptQueue = 16 * 1024;
constexpr auto kSweepInterval = std::chrono::seconds(1);
// The TLS files are looked at every this many sweeps.
constexpr int kSweepsPerReload = 10;
// How long accepting pauses after the system refused to take a connection (out of descriptors).
constexpr auto kAcceptPause = std::chrono::milliseconds(100);


asio::ip::udp::endpoint clientOf(const asio::ip::tcp::endpoint& remote) {
  return normalize(asio::ip::udp::endpoint(remote.address(), remote.port()));
}

}  // namespace

namespace {

std::uint64_t randomSeed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

ConnectionBudget::ConnectionBudget(const StreamLimits& limits, std::shared_ptr<Holdings> holdings,
                                   std::size_t descriptors)
    : total_(limits.connections),
      perSource_(limits.perSource),
      holdings_(std::move(holdings)),
      descriptors_(descriptors),
      handshakes_(limits.handshakesPerSecond, limits.handshakeBurst),
      // Unlike answers to datagrams, a connection's source is no spoof: loopback counts too.
      handshakesBySource_(limits.handshakesPerSourcePerSecond, limits.handshakeBurstPerSource,
                          randomSeed(), /*exemptLoopback=*/false) {}

std::optional<StreamClose> ConnectionBudget::admit(const asio::ip::address& source, bool tls,
                                                   Clock::time_point now) {
  if (total_ != 0 && open_ >= total_) {
    return StreamClose::ConnectionCap;
  }
  // A connection holds a descriptor, and so would the allocation it makes: none is taken once
  // the clients hold every descriptor the server may give them.
  if (holdings_ != nullptr && descriptors_ != 0 && holdings_->descriptors() >= descriptors_) {
    return StreamClose::ConnectionCap;
  }
  const IpKey key = sourceKey(source);
  if (perSource_ != 0) {
    const auto it = bySource_.find(key);
    if (it != bySource_.end() && it->second >= perSource_) {
      return StreamClose::SourceCap;
    }
  }
  // A handshake costs the loop about a millisecond of CPU: past the rates, the connection is
  // closed before it can ask for one.
  if (tls && (!handshakesBySource_.take(source, now) || !handshakes_.take(now))) {
    return StreamClose::HandshakeBudget;
  }
  ++bySource_[key];
  ++open_;
  if (holdings_ != nullptr) {
    holdings_->addConnection();
  }
  return std::nullopt;
}

void ConnectionBudget::release(const asio::ip::address& source) {
  const auto it = bySource_.find(sourceKey(source));
  if (it == bySource_.end()) {
    return;
  }
  if (--it->second == 0) {
    bySource_.erase(it);
  }
  --open_;
  if (holdings_ != nullptr) {
    holdings_->removeConnection();
  }
}

/// One client's connection: its stream, its framer and time limits, and its output queue.
class StreamConnection : public std::enable_shared_from_this<StreamConnection> {
 public:
  StreamConnection(StreamListener& owner, std::unique_ptr<StreamSocket> stream,
                   asio::ip::udp::endpoint client, asio::ip::address local,
                   ConnectionClock::TimePoint now)
      : owner_(owner),
        stream_(std::move(stream)),
        client_(client),
        local_(std::move(local)),
        framer_(owner.messageLimit_),
        clock_(now),
        handshaking_(owner.tls_ != nullptr) {}

  const asio::ip::udp::endpoint& client() const { return client_; }
  ConnectionClock& clock() { return clock_; }
  bool closed() const { return closed_; }

  /// Begins with the handshake (TLS) or the first read.
  void start() { pump(); }

  /// Queues `datagram`, ChannelData padded to a multiple of 4 as a stream needs. False when
  /// the queue has no room for it.
  bool queue(ByteView datagram) {
    const std::size_t padding =
        (!datagram.empty() && (datagram[0] >> 6) == 1) ? ((4 - datagram.size() % 4) % 4) : 0;
    const std::size_t waiting = out_.size() - sent_;
    if (waiting + datagram.size() + padding > owner_.limits_.outputQueue) {
      return false;
    }
    if (sent_ > 0 && sent_ >= out_.size() / 2) {
      out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(sent_));
      sent_ = 0;
    }
    out_.insert(out_.end(), datagram.begin(), datagram.end());
    out_.insert(out_.end(), padding, std::uint8_t{0});
    return true;
  }

  /// Writes what the socket takes now, unless a write already waits for writability.
  void flush() {
    if (closed_ || closing_ || handshaking_ || writeWaits_ || owner_.dispatching_ == this) {
      return;
    }
    write();
    arm();
  }

  /// Closes the connection for `why` and takes it out of the listener's books.
  void close(StreamClose why) {
    if (closed_) {
      return;
    }
    closed_ = true;
    stream_->shutdown();
    std::error_code ec;
    stream_->socket().close(ec);
    out_ = {};
    owner_.forget(*this, why);
  }

 private:
  // Runs whatever can go on now: the handshake, then reads and writes; then waits for what
  // the stream said it needs.
  void pump() {
    if (closed_ || closing_) {
      return;
    }
    if (handshaking_) {
      const StreamStep step = stream_->handshake();
      switch (step.state) {
        case StreamStep::State::Done:
          handshaking_ = false;
          break;
        case StreamStep::State::WantRead:
          readWants_ = Want::Read;
          return arm();
        case StreamStep::State::WantWrite:
          readWants_ = Want::Write;
          return arm();
        case StreamStep::State::Closed:
          return close(StreamClose::ClientClosed);
        case StreamStep::State::Failed:
          return fail(StreamClose::Handshake, step.error);
      }
    }
    // What waits goes first: it may be what keeps the connection from being read.
    if (backlogged()) {
      write();
      if (closed_ || closing_) {
        return;
      }
    }
    if (!read()) {
      return;
    }
    if (!closed_ && sent_ < out_.size()) {
      write();
    }
    arm();
  }

  // Whether more waits for the client than it may have before its connection is read again.
  bool backlogged() const {
    return owner_.limits_.readPause != 0 && out_.size() - sent_ > owner_.limits_.readPause;
  }


  // Reads a few times. False when the connection closed or a continuation was posted.
  bool read() {
    std::vector<std::uint8_t>& buf = owner_.scratch_;
    for (int round = 0; round < kReadsPerTurn; ++round) {
      if (backlogged()) {
        // Not read until the client has taken enough: its requests wait in its own socket
        // buffers (small, see socketBuffer), then in its own, and cost the relay nothing more.
        readWants_ = Want::None;
        paused_ = true;
        return true;
      }
      const StreamStep step = stream_->read(std::span(buf.data(), buf.size()));
      switch (step.state) {
        case StreamStep::State::Done:
          break;
        case StreamStep::State::WantRead:
          readWants_ = Want::Read;
          return true;
        case StreamStep::State::WantWrite:
          readWants_ = Want::Write;
          return true;
        case StreamStep::State::Closed:
          close(StreamClose::ClientClosed);
          return false;
        case StreamStep::State::Failed:
          close(StreamClose::IoError);
          return false;
      }
      if (step.bytes == 0) {
        close(StreamClose::ClientClosed);
        return false;
      }
      // While its messages are handled, answers for this connection only queue: they are
      // written below, once nothing up the stack still acts on its allocation.
      owner_.dispatching_ = this;
      const StreamHandler& h = owner_.handler_;
      if (h.batch) {
        h.batch(true);
      }
      const auto status = framer_.feed(ByteView(buf.data(), step.bytes), [this](ByteView m) {
        if (closed_) {
          return;
        }
        clock_.message();
        owner_.handler_.message(m, client_, local_);
      });
      if (h.batch) {
        h.batch(false);
      }
      framer_.settle();
      owner_.dispatching_ = nullptr;
      if (closed_) {
        return false;
      }
      if (sent_ < out_.size() && !writeWaits_) {
        write();
        if (closed_ || closing_) {
          return false;
        }
      }
      if (status != StreamFramer::Status::Ok) {
        fail(status == StreamFramer::Status::Garbage ? StreamClose::Garbage
                                                     : StreamClose::TooLarge,
             status == StreamFramer::Status::Garbage
                 ? "bytes that are neither STUN nor ChannelData"
                 : "a message longer than the datagram limit");
        return false;
      }
      clock_.partial(framer_.partial(), owner_.clock_->now());
      if (step.bytes < buf.size() && stream_->shortReadDrains()) {
        // The socket is empty: wait for readiness instead of a read that would only fail.
        readWants_ = Want::Read;
        return true;
      }
    }
    // More may wait (in the socket or in the TLS layer): come back after the others' turn.
    readWants_ = Want::None;
    asio::post(owner_.io_, [self = shared_from_this()] { self->pump(); });
    return false;
  }

  void write() {
    while (sent_ < out_.size()) {
      const std::size_t n = std::min(out_.size() - sent_, kWriteSize);
      const StreamStep step = stream_->write(ByteView(out_.data() + sent_, n));
      switch (step.state) {
        case StreamStep::State::Done:
          sent_ += step.bytes;
          continue;
        case StreamStep::State::WantRead:
          writeWants_ = Want::Read;
          return resume();
        case StreamStep::State::WantWrite:
          writeWants_ = Want::Write;
          return resume();
        case StreamStep::State::Closed:
          return closeSoon(StreamClose::ClientClosed);
        case StreamStep::State::Failed:
          return closeSoon(StreamClose::IoError);
      }
    }
    writeWants_ = Want::None;
    sent_ = 0;
    out_.clear();
    if (out_.capacity() > kKeptQueue) {
      std::vector<std::uint8_t>().swap(out_);
    }
    resume();
  }

  // Reads again once a paused connection's client has taken what held it back.
  void resume() {
    if (paused_ && !backlogged()) {
      paused_ = false;
      readWants_ = Want::Read;
    }
  }

  // Waits for the readiness the stream asked for, once each.
  void arm() {
    if (closed_ || closing_) {
      return;
    }
    const bool pending = sent_ < out_.size();
    const bool wantRead = readWants_ == Want::Read || (pending && writeWants_ == Want::Read);
    const bool wantWrite = readWants_ == Want::Write || (pending && writeWants_ == Want::Write);
    asio::ip::tcp::socket& s = stream_->socket();
    if (wantRead && !readWaits_) {
      readWaits_ = true;
      s.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](std::error_code) {
        self->readWaits_ = false;
        self->pump();
      });
    }
    if (wantWrite && !writeWaits_) {
      writeWaits_ = true;
      s.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](std::error_code) {
        self->writeWaits_ = false;
        self->pump();
      });
    }
  }

  // A write can fail while the relay is in the middle of a batch for this client: the close,
  // which ends the client's allocation, waits for the loop's next turn.
  void closeSoon(StreamClose why) {
    if (closing_) {
      return;
    }
    closing_ = true;
    asio::post(owner_.io_, [self = shared_from_this(), why] { self->close(why); });
  }

  void fail(StreamClose why, std::string_view cause) {
    if (owner_.log_.admit(Level::Info, Kind::StreamClosed)) {
      owner_.log_.info(fmt::format("Closed TURN connection from {}: {}", formatAddress(client_),
                                   cause));
    }
    close(why);
  }

  enum class Want : std::uint8_t { None, Read, Write };

  StreamListener& owner_;  // not owned; closes every connection before it goes
  std::unique_ptr<StreamSocket> stream_;
  asio::ip::udp::endpoint client_;
  asio::ip::address local_;
  StreamFramer framer_;
  ConnectionClock clock_;
  std::vector<std::uint8_t> out_;
  std::size_t sent_ = 0;  // bytes of out_ written
  Want readWants_ = Want::Read;
  Want writeWants_ = Want::None;
  bool readWaits_ = false;
  bool writeWaits_ = false;
  bool handshaking_;
  bool paused_ = false;   // not read while its output waits; see backlogged()
  bool closing_ = false;  // a close is posted
  bool closed_ = false;
};

StreamListener::StreamListener(asio::io_context& io, asio::ip::tcp::acceptor& acceptor,
                               std::shared_ptr<TlsServer> tls, StreamLimits limits,
                               std::shared_ptr<ConnectionBudget> budget,
                               std::size_t messageLimit, Logger& log,
                               std::shared_ptr<DeadlineClock> clock)
    : io_(io),
      acceptor_(acceptor),
      tls_(std::move(tls)),
      transport_(tls_ ? StreamTransport::Tls : StreamTransport::Tcp),
      limits_(limits),
      budget_(budget ? std::move(budget) : std::make_shared<ConnectionBudget>(limits)),
      messageLimit_(messageLimit),
      log_(log),
      clock_(std::move(clock)),
      sweepTimer_(io),
      acceptRetry_(io),
      scratch_(kReadSize) {}

StreamListener::~StreamListener() { close(); }

void StreamListener::start(StreamHandler handler) {
  handler_ = std::move(handler);
  std::error_code ec;
  acceptor_.non_blocking(true, ec);
  // Taken by each connection as it is accepted, so its window is sized from the start.
  if (limits_.socketBuffer > 0) {
    acceptor_.set_option(asio::socket_base::receive_buffer_size(limits_.socketBuffer), ec);
    acceptor_.set_option(asio::socket_base::send_buffer_size(limits_.socketBuffer), ec);
  }
  asio::post(io_, [self = shared_from_this()] {
    self->acceptNext();
    self->armSweep();
  });
}

void StreamListener::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  std::error_code ec;
  acceptor_.close(ec);
  sweepTimer_.cancel();
  acceptRetry_.cancel();
  // Each close takes its connection out of the map.
  while (!connections_.empty()) {
    const auto c = connections_.begin()->second;
    c->close(StreamClose::Shutdown);
  }
  touched_.clear();
}

void StreamListener::acceptNext() {
  if (closed_) {
    return;
  }
  acceptor_.async_accept([self = shared_from_this()](std::error_code ec,
                                                     asio::ip::tcp::socket socket) {
    self->onAccept(ec, std::move(socket));
  });
}

void StreamListener::onAccept(std::error_code ec, asio::ip::tcp::socket socket) {
  if (closed_ || ec == asio::error::operation_aborted) {
    return;
  }
  if (ec) {
    // Out of descriptors or memory, or a connection reset before it was taken: try again
    // shortly rather than at once, so a full table does not spin the loop.
    if (log_.admit(Level::Error, Kind::StreamAccept)) {
      log_.error(fmt::format("Accept error on the TURN {} listener, accepting on: {}",
                             streamTransportName(transport_), ec.message()));
    }
    acceptRetry_.expires_after(kAcceptPause);
    acceptRetry_.async_wait([self = shared_from_this()](std::error_code e) {
      if (!e) {
        self->acceptNext();
      }
    });
    return;
  }
  std::error_code e;
  const auto remote = socket.remote_endpoint(e);
  const auto local = socket.local_endpoint(e);
  if (e) {
    // Gone before it could be looked at.
    acceptNext();
    return;
  }
  const auto client = clientOf(remote);
  // A client is known by its address and port alone, as a UDP client is: a second connection
  // from them (to another of this host's addresses) would take the first one's place.
  std::optional<StreamClose> refused;
  if (connections_.contains(endpointKey(client))) {
    refused = StreamClose::Duplicate;
  } else {
    refused = budget_->admit(client.address(), tls_ != nullptr, clock_->now());
  }
  if (refused) {
    ++closes_[static_cast<std::size_t>(*refused)];
    // A reset, not a close: a flood of refused connections leaves no TIME_WAIT on this side
    // and no FIN exchange to carry out.
    socket.set_option(asio::socket_base::linger(true, 0), e);
    socket.close(e);
    acceptNext();
    return;
  }
  socket.set_option(asio::ip::tcp::no_delay(true), e);
  if (limits_.socketBuffer > 0) {
    socket.set_option(asio::socket_base::send_buffer_size(limits_.socketBuffer), e);
    socket.set_option(asio::socket_base::receive_buffer_size(limits_.socketBuffer), e);
  }
  std::unique_ptr<StreamSocket> stream;
  if (tls_) {
    auto wrapped = tls_->accept(std::move(socket));
    if (!wrapped) {
      budget_->release(client.address());
      ++closes_[static_cast<std::size_t>(StreamClose::Handshake)];
      acceptNext();
      return;
    }
    stream = std::move(*wrapped);
  } else {
    stream = plainStream(std::move(socket));
  }
  auto c = std::make_shared<StreamConnection>(*this, std::move(stream), client,
                                              normalize(local.address()), clock_->now());
  connections_[endpointKey(client)] = c;
  c->start();
  acceptNext();
}

void StreamListener::armSweep() {
  if (closed_) {
    return;
  }
  sweepTimer_.expires_after(kSweepInterval);
  sweepTimer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec || self->closed_) {
      return;
    }
    self->sweep();
    self->armSweep();
  });
}

void StreamListener::sweep() {
  const auto now = clock_->now();
  std::vector<std::pair<std::shared_ptr<StreamConnection>, StreamClose>> overdue;
  for (const auto& [key, c] : connections_) {
    c->clock().allocation(handler_.holdsAllocation && handler_.holdsAllocation(c->client()), now);
    if (const auto why = c->clock().overdue(now, limits_.timeouts)) {
      overdue.emplace_back(c, *why);
    }
  }
  for (auto& [c, why] : overdue) {
    c->close(why);
  }
  if (tls_ && ++sweeps_ % kSweepsPerReload == 0) {
    if (const auto change = tls_->reload()) {
      if (change->refused) {
        log_.error(change->line);
      } else {
        log_.warning(change->line);
      }
    }
  }
}

void StreamListener::forget(StreamConnection& c, StreamClose why) {
  ++closes_[static_cast<std::size_t>(why)];
  budget_->release(c.client().address());
  const auto it = connections_.find(endpointKey(c.client()));
  if (it == connections_.end() || it->second.get() != &c) {
    return;
  }
  // Held until the handler is done, since the map's reference goes first.
  const auto keep = it->second;
  connections_.erase(it);
  if (handler_.closed) {
    handler_.closed(c.client());
  }
}

StreamConnection* StreamListener::find(const asio::ip::udp::endpoint& client) {
  const auto it = connections_.find(endpointKey(client));
  return it == connections_.end() ? nullptr : it->second.get();
}

std::error_code StreamListener::send(ByteView datagram, const asio::ip::udp::endpoint& client,
                                     const asio::ip::address&) {
  StreamConnection* c = find(client);
  if (c == nullptr) {
    return asio::error::not_connected;
  }
  if (!c->queue(datagram)) {
    return sendBufferFull();
  }
  c->flush();
  return {};
}

void StreamListener::sendBatch(std::span<Datagram> batch) {
  for (Datagram& d : batch) {
    const auto it = connections_.find(endpointKey(d.peer));
    if (it == connections_.end()) {
      d.error = asio::error::not_connected;
      continue;
    }
    if (!it->second->queue(ByteView(d.data, d.size))) {
      d.error = sendBufferFull();
      continue;
    }
    d.error = {};
    if (touched_.empty() || touched_.back() != it->second) {
      touched_.push_back(it->second);
    }
  }
  for (const auto& c : touched_) {
    c->flush();
  }
  touched_.clear();
}

void StreamListener::count(Stats& into) const {
  const auto t = static_cast<std::size_t>(transport_);
  into.streamOpen[t] += connections_.size();
  for (std::size_t i = 0; i < kStreamCloses; ++i) {
    into.streamClosed[t][i] += closes_[i];
  }
}

}  // namespace turn
