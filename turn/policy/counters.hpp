#pragma once

// What the data path and request handling count: plain integers that only the loop thread
// writes, one set per TURN socket. Every label is one of a fixed set, so nothing a client sends
// can add a series. Whoever wants the numbers elsewhere copies them on the loop (Server::stats)
// and hands the copy over.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "turn/wire/message.hpp"

namespace turn {

/// The request methods that are counted, in the order of RequestCounts.
enum class CountedMethod : std::uint8_t {
  Binding,
  Allocate,
  Refresh,
  CreatePermission,
  ChannelBind
};
inline constexpr std::size_t kCountedMethods = 5;

/// What a request got back: success, one of the error codes this relay answers with, no answer
/// at all, or any other error code.
enum class Answer : std::uint8_t {
  Success,
  E400,
  E401,
  E403,
  E420,
  E437,
  E438,
  E441,
  E442,
  E486,
  E508,
  Other,
  None,
};
inline constexpr std::size_t kAnswers = 13;

/// Why authentication refused a request, as far as the TURN component can tell; the hook's own
/// reasons (expired username, wrong realm, draining) are counted by whoever wrote the hook.
enum class AuthFailure : std::uint8_t {
  None,
  StaleNonce,    // answered with a 438 challenge
  BadIntegrity,  // MESSAGE-INTEGRITY did not verify under the hook's key
};

/// Why a datagram that a client or a peer sent was not relayed.
enum class Drop : std::uint8_t {
  NoPermission,  // Send indication or peer datagram without a permission (or channel)
  NoChannel,     // ChannelData on a channel number that is not bound
  NoAllocation,  // Send indication or ChannelData from a client without an allocation
  TooLarge,      // longer than the read buffer, so possibly cut
  HostPort,      // to this host on a port that is no relayed socket's
};
inline constexpr std::size_t kDrops = 5;

/// The slot of `m` in RequestCounts, or nothing for a method that is not counted.
constexpr std::size_t countedMethodIndex(Method m) {
  switch (m) {
    case Method::Binding:
      return 0;
    case Method::Allocate:
      return 1;
    case Method::Refresh:
      return 2;
    case Method::CreatePermission:
      return 3;
    case Method::ChannelBind:
      return 4;
    default:
      return kCountedMethods;
  }
}

/// The Answer of an error `code`.
constexpr Answer answerOfCode(int code) {
  switch (code) {
    case 400:
      return Answer::E400;
    case 401:
      return Answer::E401;
    case 403:
      return Answer::E403;
    case 420:
      return Answer::E420;
    case 437:
      return Answer::E437;
    case 438:
      return Answer::E438;
    case 441:
      return Answer::E441;
    case 442:
      return Answer::E442;
    case 486:
      return Answer::E486;
    case 508:
      return Answer::E508;
    default:
      return Answer::Other;
  }
}

/// Datagrams and payload bytes relayed in one direction.
struct Traffic {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;

  void add(std::size_t payload) {
    ++datagrams;
    bytes += payload;
  }
  Traffic& operator+=(const Traffic& o) {
    datagrams += o.datagrams;
    bytes += o.bytes;
    return *this;
  }
  bool operator==(const Traffic&) const = default;
};

/// What a client reaches the relay over besides UDP.
enum class StreamTransport : std::uint8_t { Tcp, Tls };
inline constexpr std::size_t kStreamTransports = 2;
/// "tcp" or "tls", as the metrics label it.
std::string_view streamTransportName(StreamTransport t);

/// Why a TURN connection over TCP or TLS was closed.
enum class StreamClose : std::uint8_t {
  ClientClosed,         // the client closed or reset it
  IoError,              // a read or write failed otherwise
  Garbage,              // bytes that begin neither a STUN message nor ChannelData
  TooLarge,             // a message longer than the datagram limit
  Handshake,            // the TLS handshake failed
  FirstMessageTimeout,  // no handshake and whole first message in time
  PartialTimeout,       // part of a message waited too long for the rest
  NoAllocation,         // open too long without an allocation
  ConnectionCap,        // at accept: the relay holds as many connections as it may
  SourceCap,            // at accept: the client's address holds as many as it may
  Shutdown,             // the relay stopped serving
  HandshakeBudget,      // at accept: TLS handshakes from the client's address, or in all,
                        // are past their rate
  Duplicate,            // at accept: the client's address and port already hold a connection
};
inline constexpr std::size_t kStreamCloses = 13;
/// The reason's metrics label: "client_closed", "io_error", "garbage", ...
std::string_view streamCloseName(StreamClose c);

/// The counters of one TURN socket, written on the loop only and never reset.
struct Counters {
  /// Requests answered, by method and answer.
  std::array<std::array<std::uint64_t, kAnswers>, kCountedMethods> requests{};
  /// Requests refused by the credential check for a reason of its own.
  std::uint64_t staleNonces = 0;
  std::uint64_t badIntegrity = 0;
  /// Payload relayed from clients to peers, and from peers to clients.
  Traffic toPeers;
  Traffic toClients;
  /// Datagrams dropped, by reason.
  std::array<std::uint64_t, kDrops> drops{};

  /// Counts one request of `m` answered with `a`; methods that are not counted are ignored.
  void request(Method m, Answer a) {
    if (const std::size_t i = countedMethodIndex(m); i < kCountedMethods) {
      ++requests[i][static_cast<std::size_t>(a)];
    }
  }
  /// Counts one datagram dropped for `why`.
  void drop(Drop why) { ++drops[static_cast<std::size_t>(why)]; }
  /// Counts the credential check's own refusal `f`, if any.
  void authFailure(AuthFailure f) {
    if (f == AuthFailure::StaleNonce) {
      ++staleNonces;
    } else if (f == AuthFailure::BadIntegrity) {
      ++badIntegrity;
    }
  }

  /// Adds `o` in, for a total over several TURN sockets.
  Counters& operator+=(const Counters& o);
  bool operator==(const Counters&) const = default;
};

/// What a TURN server holds and has counted, copied on the loop at one moment.
struct Stats {
  Counters counters;
  /// What the limits refused, by turn::Refused.
  std::array<std::uint64_t, 6> limitRefusals{};
  /// Unauthenticated requests dropped unanswered because their source's reply budget was spent.
  std::uint64_t budgetDrops = 0;
  std::uint64_t allocations = 0;
  std::uint64_t permissions = 0;
  std::uint64_t channels = 0;
  /// True while every TURN socket's reader still reads.
  bool readersRunning = false;
  /// TURN connections open now, by StreamTransport.
  std::array<std::uint64_t, kStreamTransports> streamOpen{};
  /// TURN connections closed since start, by StreamTransport and StreamClose.
  std::array<std::array<std::uint64_t, kStreamCloses>, kStreamTransports> streamClosed{};
};

}  // namespace turn
