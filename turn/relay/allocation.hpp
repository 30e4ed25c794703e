#pragma once

// One client's allocation: its relayed socket and relay reader (peer datagrams to the client),
// its sends to peers, expiry, permissions and channel bindings. Everything runs on the
// component's loop, so nothing here takes a lock.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

#include "turn/core/deadline.hpp"
#include "turn/io/ready_set.hpp"
#include "turn/io/send_ring.hpp"
#include "turn/relay/relay_context.hpp"
#include "turn/wire/address.hpp"
#include "turn/wire/message.hpp"

namespace turn {

/// The client 5-tuple over UDP. The client address is kept in its plain form.
struct FiveTuple {
  asio::ip::udp::endpoint client;
  asio::ip::udp::endpoint server;
};
/// "&{0 <client> <server>}" as log lines print it.
std::string formatFiveTuple(const FiveTuple& t);

inline constexpr std::string_view kChannelConflict =
    "you cannot use the same channel number with different peer";

class Allocation : public ReadyTarget, public std::enable_shared_from_this<Allocation> {
 public:
  /// Read size of the relay reader; a longer peer datagram is dropped rather than cut.
  static constexpr std::size_t kRelayBufferSize = turn::kRelayBufferSize;
  /// Batches a relay reader takes from its socket before it lets the loop run other work; what
  /// is left is reported again.
  static constexpr int kRelayRoundsPerTurn = 4;

  /// An allocation for `tuple` relaying through `relayed`, made under `username`; `relay` is
  /// not owned, and whoever owns it closes this allocation before it goes away.
  Allocation(RelayContext& relay, FiveTuple tuple, asio::ip::udp::socket relayed,
             asio::ip::udp::endpoint relayedAddress, std::string username = {});
  Allocation(const Allocation&) = delete;
  Allocation& operator=(const Allocation&) = delete;

  /// Arms the expiry and starts the relay reader. Error: the relayed socket cannot be watched.
  std::expected<void, std::string> start(Clock::duration lifetime);
  /// Moves the expiry to `lifetime` from now.
  void refresh(Clock::duration lifetime);
  /// Takes this allocation out of its table and closes it, as its expiry does.
  void expire();
  /// Sets the closed flag, cancels every timer and closes the relayed socket. A second call
  /// does nothing. Error: the relayed socket's close error.
  std::expected<void, std::string> close();
  /// True once close() ran.
  bool closed() const { return closed_; }

  /// The client and server addresses this allocation belongs to.
  const FiveTuple& fiveTuple() const { return tuple_; }
  /// The address advertised to the client for the relayed socket.
  const asio::ip::udp::endpoint& relayedAddress() const { return relayedAddress_; }
  /// The USERNAME of the Allocate that made this allocation; only it may act on it.
  const std::string& username() const { return username_; }

  /// Everything for the client leaves from `local` from now on: the local address its latest
  /// datagram arrived at, so a client that moves to another address of this host is answered
  /// from there. Unspecified: from where the route to the client points.
  void answerFrom(const asio::ip::address& local) { clientLocal_ = local; }
  /// The address everything for the client leaves from.
  const asio::ip::address& clientLocal() const { return clientLocal_; }
  /// Every datagram to a peer leaves the relayed socket from `source` (the relayed address's
  /// IP, when it is this host's), however the route to the peer points. Unspecified: from
  /// where the route points.
  void sendToPeersFrom(const asio::ip::address& source) { peerSource_ = source; }

  /// The success answer of the Allocate that made this allocation, as it was sent but without
  /// MESSAGE-INTEGRITY, so that a retransmission gets the same answer under its own key. Empty
  /// until the first answer is recorded.
  const Bytes& allocateAnswer() const { return allocateAnswer_; }
  /// Records that answer.
  void recordAllocateAnswer(Bytes answer) { allocateAnswer_ = std::move(answer); }

  /// Installs the permission for the peer's IP, or moves its expiry. `hostPeer`: the IP is
  /// this host's, so what is sent to it must be aimed at a relayed socket; a refresh takes the
  /// new judgement, since the host's addresses change.
  void addPermission(const asio::ip::udp::endpoint& peer, bool hostPeer = false);
  /// True when a permission for the peer's IP is installed; `hostPeer`, when given, is set to
  /// whether it was installed for one of this host's addresses.
  bool hasPermission(const asio::ip::address& peer, bool* hostPeer = nullptr) const;
  /// How many permissions are installed.
  std::size_t permissionCount() const { return permissions_.size(); }

  /// Binds `number` to `peer` or refreshes that binding, and adds or refreshes the permission
  /// for the peer; `hostPeer` as for addPermission(). Error: kChannelConflict when either is
  /// bound otherwise.
  std::expected<void, std::string> bindChannel(std::uint16_t number,
                                               const asio::ip::udp::endpoint& peer,
                                               bool hostPeer = false);
  /// The peer bound to `number`, or nothing; `hostPeer` as for hasPermission().
  std::optional<asio::ip::udp::endpoint> channelPeer(std::uint16_t number,
                                                     bool* hostPeer = nullptr) const;
  /// How many channels are bound.
  std::size_t channelCount() const { return channelsByNumber_.size(); }

  /// Writes one datagram from the relayed socket to `peer`. Returns bytes written and error.
  std::pair<std::size_t, std::error_code> sendToPeer(ByteView data,
                                                     const asio::ip::udp::endpoint& peer);
  /// `batch` as a run for a SendRing (or sendRuns()): from the relayed socket, each datagram
  /// from the source this allocation sends to peers from.
  SendRing::Run peerRun(std::span<Datagram> batch);

  /// Expires the permission at once, as its timer does. For tests.
  void expirePermission(const asio::ip::address& peer);
  /// Expires the channel binding at once, as its timer does. For tests.
  void expireChannel(std::uint16_t number);

 private:
  struct Permission {
    explicit Permission(RelayContext& relay) : expiry(relay.executor, relay.clock) {}
    asio::ip::udp::endpoint peer;
    Deadline expiry;
    bool hostPeer = false;
  };
  struct Channel {
    explicit Channel(RelayContext& relay) : expiry(relay.executor, relay.clock) {}
    std::uint16_t number = 0;
    asio::ip::udp::endpoint peer;
    Deadline expiry;
    bool hostPeer = false;
  };

  /// The relay reader: drains a few batches from the relayed socket into the shared slots and
  /// queues what goes to the client for the wake's flush.
  void onReadable() override;
  /// Turns the datagram the relay reader got in `in` into what goes to the client, in place in
  /// its slot, and sets `peer` to its sender. Returns what was built ("ChannelData" or
  /// "DataIndication", as the send failure's log line names it), or nullptr when nothing goes.
  const char* relay(Datagram& in, Datagram& out, asio::ip::udp::endpoint& peer);
  void removePermission(const IpKey& key, const Permission* which);
  void removeChannel(std::uint16_t number, const Channel* which);

  RelayContext& relay_;  // not owned; its owner closes this allocation before it goes away
  FiveTuple tuple_;
  asio::ip::udp::socket relayed_;
  asio::ip::udp::endpoint relayedAddress_;
  std::string username_;
  asio::ip::address clientLocal_;  // where the client's datagrams arrive
  asio::ip::address peerSource_;   // where datagrams to peers leave from
  std::optional<ReadySet::Token> watched_;
  Deadline expiry_;
  bool closed_ = false;
  Bytes allocateAnswer_;

  std::unordered_map<IpKey, std::shared_ptr<Permission>, IpKeyHash> permissions_;
  std::unordered_map<std::uint16_t, std::shared_ptr<Channel>> channelsByNumber_;
  std::unordered_map<EndpointKey, std::shared_ptr<Channel>, EndpointKeyHash> channelsByPeer_;
};

}  // namespace turn
