#pragma once

// The reader of one TURN socket and everything it does with a client datagram: classification,
// decoding, dispatch, authentication, Binding and the TURN methods.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

#include "turn/allocation_table.hpp"
#include "turn/context.hpp"
#include "turn/message.hpp"
#include "turn/relay_policy.hpp"

namespace turn {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  /// Serves the datagrams handed to handleDatagram(), answering through `sink`.
  Listener(std::shared_ptr<Context> ctx, std::shared_ptr<const RelayAddressPolicy> policy,
           PeerRule peerRule, std::shared_ptr<ClientSink> sink,
           asio::ip::udp::endpoint serverAddress);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Reads `socket` (not owned) until a read fails, then closes every allocation. The reader
  /// takes the datagrams that wait in batches; what a batch sends to peers goes out in batched
  /// writes at its end, or before the next request, so each client's order stays as it was.
  void startReader(asio::ip::udp::socket& socket);

  /// Handles one client datagram to completion. Error: the cause the reader logs after
  /// "Failed to handle datagram: ".
  std::expected<void, std::string> handleDatagram(ByteView datagram,
                                                  const asio::ip::udp::endpoint& client);

  /// Ends the service without waiting for the reader: every allocation is closed now, and
  /// a read still pending ends quietly.
  void stop();

  AllocationTable& table() { return table_; }

 private:
  using Result = std::expected<void, std::string>;
  /// The key of an accepted request, or the refusal's cause (nothing when none is logged).
  using Auth = std::expected<AuthKey, std::optional<std::string>>;

  /// Batches the reader takes from the TURN socket before it lets the loop run other work.
  static constexpr int kRoundsPerTurn = 8;

  /// A datagram for a peer that waits for the end of the batch, and what its failure logs.
  struct PeerSend {
    Allocation* allocation = nullptr;  // alive until the flush: nothing closes one in between
    asio::ip::udp::endpoint client;
    bool channelData = false;
  };

  void readNext();
  void onReadable(std::error_code ec);
  /// Sends `data` from `allocation` to `peer`: at once for a lone datagram, or queued while the
  /// reader handles a batch. Returns the bytes written and the error of a send made now.
  std::pair<std::size_t, std::error_code> toPeer(Allocation& allocation, ByteView data,
                                                 const asio::ip::udp::endpoint& peer,
                                                 const asio::ip::udp::endpoint& client,
                                                 bool channelData);
  /// Sends what the batch queued for peers, one batched write per run of one allocation.
  void flushPeerSends();

  Result handleStun(ByteView datagram, const asio::ip::udp::endpoint& client);
  Result handleChannelData(const ChannelData& cd, const asio::ip::udp::endpoint& client);
  std::optional<std::string> dispatch(const asio::ip::udp::endpoint& client);

  Auth authenticate(const asio::ip::udp::endpoint& client);
  std::optional<std::string> handleBinding(const asio::ip::udp::endpoint& client);
  std::optional<std::string> handleAllocate(const asio::ip::udp::endpoint& client);
  std::optional<std::string> handleRefresh(const asio::ip::udp::endpoint& client);
  std::optional<std::string> handleCreatePermission(const asio::ip::udp::endpoint& client);
  std::optional<std::string> handleChannelBind(const asio::ip::udp::endpoint& client);
  std::optional<std::string> handleSend(const asio::ip::udp::endpoint& client);

  /// Sends the message built in out_. Nothing on success (a closed socket counts as one).
  std::optional<std::string> send(const asio::ip::udp::endpoint& client);
  /// Sends an error response with `code`, then `extra` attributes; returns `cause` for the
  /// log, or the send failure wrapped around it.
  std::optional<std::string> sendError(const asio::ip::udp::endpoint& client, int code,
                                       std::optional<std::string> cause);
  std::optional<std::string> sendChallenge(const asio::ip::udp::endpoint& client, int code);
  std::string noAllocation(const asio::ip::udp::endpoint& client) const;

  std::shared_ptr<Context> ctxOwner_;
  std::shared_ptr<const RelayAddressPolicy> policy_;
  Context& ctx_;
  PeerRule peerRule_;
  std::shared_ptr<ClientSink> sink_;
  AllocationTable table_;
  asio::ip::udp::socket* socket_ = nullptr;  // not owned
  bool stopped_ = false;

  // The reader's buffers and the request being handled; all reused for every batch.
  std::size_t batchSize_ = 1;
  std::vector<std::uint8_t> buf_;  // batchSize_ slots of ctx_.datagramLimit bytes
  std::array<Datagram, kMaxBatch> in_;
  bool batching_ = false;
  std::array<Datagram, kMaxBatch> peerOut_;
  std::array<PeerSend, kMaxBatch> peerMeta_;
  std::size_t peerQueued_ = 0;
  Message request_;
  Bytes out_;
};

}  // namespace turn
