#pragma once

// The relay's datagram I/O beyond what Asio offers: batched receive and send with each
// datagram's local address, and socket buffer sizes. On Linux a batch is one recvmmsg or
// sendmmsg call; elsewhere it is a loop of single calls with the same results, so callers never
// depend on the platform.

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>

namespace turn {

/// One datagram of a batch. For a receive, `data` and `capacity` are the caller's buffer and
/// `size`, `peer`, `local` and `truncated` are filled in. For a send, `size` bytes of `data` go
/// from `local` to `peer` and `error` is filled in.
struct Datagram {
  std::uint8_t* data = nullptr;
  std::size_t capacity = 0;
  std::size_t size = 0;
  asio::ip::udp::endpoint peer;
  /// Received: the address the datagram arrived at, in plain form (IPv4 never IPv4-mapped), or
  /// unspecified when the socket does not report it (see reportArrivalAddresses()). To send:
  /// the source address, IPv4 or IPv6 as `peer` is, or unspecified to let the system pick it by
  /// the route to `peer`.
  asio::ip::address local;
  bool truncated = false;  // the datagram was longer than `capacity` and was cut
  std::error_code error;
};

/// Largest batch one call moves.
inline constexpr std::size_t kMaxBatch = 64;

/// Receives up to `batch.size()` (at most kMaxBatch) datagrams that are already waiting, never
/// waiting for more. Returns how many arrived: 0 when none was waiting. `ec` is set when the
/// socket failed before the first datagram.
std::size_t receiveBatch(asio::ip::udp::socket& socket, std::span<Datagram> batch,
                         std::error_code& ec);

/// The `error` of a datagram dropped because the send buffer was full.
std::error_code sendBufferFull();

/// Sends every datagram of `batch`, in order, each in one piece, each from its `local` address
/// when one is given, and never waits: the loop that sends is the loop that serves everyone.
/// Once the send buffer is found full, that datagram and every later one of the batch are
/// dropped with sendBufferFull() at once (they would meet the same buffer; a congested path
/// drops them anyway). Any other failure is recorded in that datagram's `error` and the rest
/// still go.
void sendBatch(asio::ip::udp::socket& socket, std::span<Datagram> batch);

/// Sends one datagram as sendBatch() would, from `local` when it is given. Returns the bytes
/// sent and the error.
std::pair<std::size_t, std::error_code> sendOne(asio::ip::udp::socket& socket, const void* data,
                                                std::size_t size, const asio::ip::udp::endpoint& to,
                                                const asio::ip::address& local = {});

/// Whether a read failed because the socket itself is gone (closed here, or no socket at all):
/// the one read failure a reader ends on. Every other failure concerns one datagram or one peer
/// (an ICMP error reported for an earlier send, ENOBUFS, ENOMEM, a cut datagram) and the reader
/// reads on.
bool isClosedSocket(const std::error_code& ec);

/// Asks the open, bound `socket` to report in receiveBatch() the local address each datagram
/// arrived at, so that the answer can leave from that address on a host with several. Error:
/// the system's, or `operation_not_supported` where this platform can neither report arrival
/// addresses nor send from a chosen one; then `local` stays unspecified on receive and is
/// ignored on send, and the system picks every source by its routes.
std::error_code reportArrivalAddresses(asio::ip::udp::socket& socket);

/// What the system granted for a socket's buffers, in the system's own measure (Linux reports
/// twice the usable size).
struct BufferGrant {
  int receive = 0;
  int send = 0;
  /// The system granted less than asked for at least one of them.
  bool clamped = false;
};

/// Asks for `bytes` of receive and send buffer on `socket` and reads back what was granted.
/// Best effort: a refusal shows as a clamped grant, never as an error.
BufferGrant requestBuffers(asio::ip::udp::socket& socket, int bytes);

/// Keeps an ICMP port-unreachable, caused by a datagram this open socket sent to one peer, from
/// failing the socket's next read: a socket that serves many peers must not stop for one of
/// them. Windows reports it so unless told not to; Linux never does on an unconnected socket,
/// and this does nothing there. Error: the system's.
std::error_code ignorePeerUnreachable(asio::ip::udp::socket& socket);

/// Keeps any other socket, of this process or another, from binding the port that this open,
/// not yet bound socket will bind, even with address reuse asked for. Windows needs it asked
/// (SO_EXCLUSIVEADDRUSE); Linux refuses such a bind already, and this does nothing there.
/// Error: the system's.
std::error_code bindExclusively(asio::ip::udp::socket& socket);
/// Readies an open, not yet bound TCP listener: a restart binds its port again while the last
/// run's connections linger in TIME_WAIT (SO_REUSEADDR on Linux), and no other socket can take
/// the port meanwhile (SO_EXCLUSIVEADDRUSE on Windows, whose SO_REUSEADDR would let it).
/// Error: the system's.
std::error_code prepareListener(asio::ip::tcp::acceptor& acceptor);

/// Faults that tests inject into the calls above, on any socket. Each is taken once by the call
/// that meets it; the product never sets them.
namespace fault {
/// The next receiveBatch() fails with `ec` without reading.
void failNextReceive(std::error_code ec);
/// The next `count` send attempts of sendBatch(), sendOne() and a SendRing find the send
/// buffer full.
void fillSendBuffer(int count);
/// Takes the receive fault, if one is set. For the platform files.
bool takeReceiveFault(std::error_code& ec);
/// Takes one full-buffer fault, if one is left. For the platform files.
bool takeSendFault();
}  // namespace fault

}  // namespace turn
