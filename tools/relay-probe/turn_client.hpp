#pragma once

// A TURN client over UDP (RFC 5766 on STUN, RFC 5389) as an operator's probe or a load
// generator needs it: one relay, one allocation, requests with retransmission and a timeout,
// the long-term credential challenge, permissions, channels and data both ways. Single-threaded:
// every call runs the caller's io_context until its answer or its deadline, so other work on
// that io_context (an echo peer, other clients) goes on meanwhile.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "turn/wire/message.hpp"

namespace probe {

using Clock = std::chrono::steady_clock;
using Endpoint = asio::ip::udp::endpoint;

/// Why a call failed.
struct TurnError {
  enum class Kind {
    Timeout,   // no answer after every transmission
    Refused,   // the relay's host reported that nothing listens on the port (ICMP)
    Network,   // the socket failed otherwise
    Response,  // the relay answered with an error response (code 0 when it carried none)
    Protocol,  // the relay's answer made no sense (missing attribute, bad integrity, ...)
  };
  Kind kind = Kind::Protocol;
  int code = 0;      // the relay's error code for Response
  std::string text;  // what happened, in plain words
  int attempts = 0;  // transmissions made
};

/// Retransmission (RFC 5389 §7.2.1): the request goes out up to `transmissions` times; the
/// wait after the first is `rto` and doubles after each one.
struct Timing {
  std::chrono::milliseconds rto{500};
  int transmissions = 5;
};

/// Long-term credentials (RFC 5389 §10.2).
struct Credentials {
  std::string username;
  std::string password;
};

/// A response the caller may want to look at beyond its outcome.
struct Answer {
  turn::Bytes bytes;  // the whole datagram; message's views point here
  turn::Message message;
  Clock::duration rtt{};  // from the last transmission to the answer
  int attempts = 0;
};

struct Challenge {
  int code = 0;       // 401 as a rule
  std::string realm;  // the REALM of the challenge
};

struct Allocation {
  Endpoint relayed;
  Endpoint mapped;
  std::uint32_t lifetime = 0;
};

/// Data that arrived from a peer through the relay.
struct PeerData {
  Endpoint peer;
  turn::Bytes data;
  std::optional<std::uint16_t> channel;  // set for ChannelData, empty for a Data indication
};

class TurnClient {
 public:
  /// Opens a UDP socket connected to `relay` (so an ICMP port unreachable is reported).
  /// Error: the system's text.
  static std::expected<TurnClient, std::string> open(asio::io_context& io, const Endpoint& relay,
                                                     Credentials creds, Timing timing);

  TurnClient(TurnClient&&) = default;
  TurnClient(const TurnClient&) = delete;
  TurnClient& operator=(const TurnClient&) = delete;

  const Endpoint& relay() const { return relay_; }
  Endpoint localEndpoint() const;

  /// Binding request: the client's address as the relay sees it.
  std::expected<Endpoint, TurnError> binding();
  /// Allocate without credentials, to learn the realm and a nonce. A relay that allocates
  /// without asking is a Protocol error.
  std::expected<Challenge, TurnError> challenge();
  /// Authenticated Allocate for UDP (challenge() first, or this asks for it itself), with
  /// `lifetime` when given. A stale nonce (438) is renewed and the request sent again once.
  std::expected<Allocation, TurnError> allocate(std::optional<std::uint32_t> lifetime = {});
  /// CreatePermission for `peer`'s IP.
  std::expected<void, TurnError> createPermission(const Endpoint& peer);
  /// ChannelBind of `channel` (0x4000..0x7FFF) to `peer`.
  std::expected<void, TurnError> channelBind(std::uint16_t channel, const Endpoint& peer);
  /// Refresh with `lifetime` (0 releases the allocation). Returns the granted lifetime.
  std::expected<std::uint32_t, TurnError> refresh(std::uint32_t lifetime);

  /// Send indication with `data` for `peer`. Error: the system's text.
  std::expected<void, std::string> sendIndication(const Endpoint& peer, turn::ByteView data);
  /// ChannelData on `channel`. Error: the system's text.
  std::expected<void, std::string> sendChannelData(std::uint16_t channel, turn::ByteView data);
  /// The next data from a peer (Data indication or ChannelData), waiting until `deadline`.
  /// Nothing when none came in time. Error: the socket's failure.
  std::expected<std::optional<PeerData>, TurnError> receiveData(Clock::time_point deadline);

  /// The last answer of a request, for diagnostics and timing.
  const Answer& lastAnswer() const { return last_; }
  /// The allocation's relayed address once allocate() succeeded.
  const std::optional<Endpoint>& relayed() const { return relayed_; }

 private:
  TurnClient(asio::io_context& io, asio::ip::udp::socket socket, const Endpoint& relay,
             Credentials creds, Timing timing);

  enum class Received { Datagram, Timeout, Failed };
  /// Waits for one datagram until `deadline`, running the io_context meanwhile.
  Received receiveOne(Clock::time_point deadline, turn::Bytes& out, std::error_code& ec);
  /// Keeps ChannelData and Data indications for receiveData(); true when `dgram` was one.
  bool keepPeerData(turn::ByteView dgram);
  /// Sends `request` until the answer with its transaction ID arrives; fills last_.
  std::expected<void, TurnError> transact(const turn::Bytes& request,
                                          const turn::TransactionId& id);
  /// Builds a request of `method` with `addAttrs`, authenticated when `auth`, and transacts it;
  /// renews a stale nonce once. Error responses become Response errors.
  template <typename AddAttrs>
  std::expected<void, TurnError> request(turn::Method method, bool auth, AddAttrs addAttrs);
  std::expected<void, TurnError> checkSuccess(turn::Method method, bool auth);

  asio::io_context* io_;  // not owned
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  Endpoint relay_;
  Credentials creds_;
  Timing timing_;
  std::string realm_;
  std::string nonce_;
  turn::Bytes key_;
  Answer last_;
  std::optional<Endpoint> relayed_;
  std::deque<PeerData> inbox_;
  turn::Bytes rxbuf_;
};

/// A fresh transaction ID from the cryptographic random source.
turn::TransactionId newTransactionId();

/// The usual reason phrase of a STUN/TURN error code ("Bad Request"), or empty.
std::string_view reasonPhrase(int code);

}  // namespace probe
