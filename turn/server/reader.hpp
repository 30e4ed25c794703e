#pragma once

// Where a client datagram is read: the reader of one TURN socket. It takes the datagrams that
// wait in batches, tells ChannelData from STUN, forwards client data to peers through the
// peer-send queue, hands requests to Requests and sends their answers, and logs what failed.

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

#include "turn/core/context.hpp"
#include "turn/core/refusal.hpp"
#include "turn/io/socket_io.hpp"
#include "turn/policy/relay_policy.hpp"
#include "turn/relay/allocation_table.hpp"
#include "turn/relay/peer_sends.hpp"
#include "turn/server/requests.hpp"
#include "turn/wire/message.hpp"

namespace turn {

/// The reader of one TURN socket: owns the read batches, the peer-send queue and the table of
/// the socket's allocations, and the request handling that acts on them.
class Reader : public std::enable_shared_from_this<Reader> {
 public:
  /// Serves the datagrams handed to handleDatagram(), answering through `sink`; `serverAddress`
  /// is the TURN socket's own address (a listener's, for connections). `replyBudget` as for
  /// Requests.
  Reader(std::shared_ptr<Context> ctx, std::shared_ptr<const RelayAddressPolicy> policy,
         PeerRule peerRule, std::shared_ptr<ClientSink> sink,
         asio::ip::udp::endpoint serverAddress, bool replyBudget = true);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  /// Reads `socket` (not owned) until it is closed, then closes every allocation and calls
  /// `ended` with the read's error text. A read that fails for one datagram or one peer is
  /// logged and reading goes on. The reader takes the datagrams that wait in batches; what a
  /// batch sends to peers goes out in batched writes at its end, or before the next request, so
  /// each client's order stays as it was.
  void start(asio::ip::udp::socket& socket, std::function<void(std::string)> ended = {});

  /// Handles one client datagram to completion; what goes back to the client leaves from
  /// `local`, the address the datagram arrived at (unspecified, broadcast or multicast: where
  /// the route points). Only a datagram that passes its checks (a request whose integrity
  /// verifies, ChannelData on a bound channel, a Send indication with a permission) moves the
  /// address its allocation's traffic leaves from.
  /// Error: the cause the reader logs after "Failed to handle datagram: ".
  std::expected<void, std::string> handleDatagram(ByteView datagram,
                                                  const asio::ip::udp::endpoint& client,
                                                  const asio::ip::address& local = {});

  /// handleDatagram(), and the failure logged as the read loop logs it: how messages from
  /// connections are served.
  void serve(ByteView datagram, const asio::ip::udp::endpoint& client,
             const asio::ip::address& local);
  /// From here until endBatch(), what served messages send to peers is queued, as in a batch
  /// of the read loop, and `datagram`s must stay valid until then.
  void beginBatch() { batching_ = true; }
  /// Sends what the batch queued for peers, in order, and ends the batch.
  void endBatch();

  /// Ends the service without waiting for the reader: every allocation is closed now, and
  /// a read still pending ends quietly, without calling `ended`.
  void stop();

  /// The allocations of this socket.
  AllocationTable& table() { return table_; }
  /// What this reader has counted and holds now. Runs on the loop.
  Stats stats() const;
  /// True from start() until a read fails or stop() runs.
  bool running() const { return running_; }

 private:
  using Result = std::expected<void, std::string>;

  /// Batches the reader takes from the TURN socket before it lets the loop run other work.
  static constexpr int kRoundsPerTurn = 8;

  void readNext();
  void onReadable(std::error_code ec);

  /// False for an arrival address no answer may leave from: a multicast address, the limited
  /// broadcast address or an interface's broadcast address (the system would refuse it as a
  /// source). Such answers leave from wherever the route back points.
  bool canAnswerFrom(const asio::ip::address& local) const;
  /// Decodes a STUN datagram and serves it: a request through Requests, a Send indication to
  /// its peer. Error: the cause to log.
  Result handleStun(ByteView datagram, const asio::ip::udp::endpoint& client);
  /// Sends what Requests built for the request, or the refusal's answer. Error: the cause to
  /// log after "failed to handle <method>-<class> from <client>: ".
  Result reply(std::expected<void, Refusal> handled, const asio::ip::udp::endpoint& client);
  /// Sends answer_ to `client`. Error: the write's failure (a closed socket counts as sent).
  Result send(const asio::ip::udp::endpoint& client);

  /// Forwards a Send indication's DATA to its XOR-PEER-ADDRESS. Error: the cause to log.
  Result forwardSend(const Message& indication, const asio::ip::udp::endpoint& client);
  /// Forwards ChannelData to the channel's peer. Error: the whole text to log.
  Result forwardChannelData(const ChannelData& cd, const asio::ip::udp::endpoint& client);
  /// Drops what `client` sent to `peer`, one of this host's addresses on a port that no relayed
  /// socket holds, and counts it. Error: the cause to log, when the client's log gate is open.
  Result dropHostPort(const asio::ip::udp::endpoint& client,
                      const asio::ip::udp::endpoint& peer);
  /// Sends `data` from `allocation` to `peer`: at once for a lone datagram, or queued while the
  /// reader handles a batch. Returns the bytes written and the error of a send made now.
  std::pair<std::size_t, std::error_code> toPeer(std::shared_ptr<Allocation> allocation,
                                                 ByteView data,
                                                 const asio::ip::udp::endpoint& peer,
                                                 const asio::ip::udp::endpoint& client,
                                                 bool channelData);

  std::shared_ptr<Context> ctxOwner_;
  std::shared_ptr<const RelayAddressPolicy> policy_;
  Context& ctx_;
  std::shared_ptr<ClientSink> sink_;
  AllocationTable table_;
  Requests requests_;
  PeerSendQueue peerSends_;
  asio::ip::udp::socket* socket_ = nullptr;  // not owned
  bool stopped_ = false;
  std::function<void(std::string)> ended_;
  /// The kind of the failure handleDatagram() returned, for the log's rate limit.
  Kind failure_ = Kind::FailedRequest;
  bool running_ = false;

  // The reader's buffers, reused for every batch: the datagrams read, the request decoded from
  // one and the answer built for it.
  std::size_t batchSize_ = 1;
  std::vector<std::uint8_t> buf_;  // batchSize_ slots of ctx_.datagramLimit bytes
  std::array<Datagram, kMaxBatch> in_;
  bool batching_ = false;
  /// The arrival address of the datagram handled last, as received.
  asio::ip::address lastArrival_;
  /// The IPv4 broadcast addresses of this host's interfaces, read once at construction.
  std::vector<asio::ip::address_v4> broadcasts_;
  Message request_;
  Bytes answer_;
};

}  // namespace turn
