#pragma once

// Sends for many sockets in one system call. What a reader batch sends to peers goes out on as
// many relayed sockets as it has clients; a send per socket costs a system call per socket. On
// Linux an io_uring takes the sends of a whole flush in one submission; elsewhere, or where the
// system refuses a ring, each socket's run goes in a batched call of its own (sendBatch()).

#include <expected>
#include <memory>
#include <span>
#include <system_error>

#include <asio/ip/udp.hpp>

#include "turn/io/socket_io.hpp"

namespace turn {

class SendRing {
 public:
  /// Datagrams for one socket, sent in order, each from its `local`.
  struct Run {
    asio::ip::udp::socket* socket = nullptr;
    std::span<Datagram> datagrams;
  };

  virtual ~SendRing() = default;
  /// Sends every run as sendBatch() sends it, without waiting: in order per socket, each
  /// failure in that datagram's `error` while the rest still go, and once a socket's buffer is
  /// found full, the rest of its datagrams dropped with sendBufferFull(). The runs' buffers are
  /// read during the call only. A send that the system took and has not reported done when the
  /// call returns, cancel or not, carries std::errc::operation_canceled, as do the rest of its
  /// socket's datagrams: none of them is sent again, and one the system still sends leaves once,
  /// with its own bytes, perhaps after later datagrams of its socket. Runs on the loop that
  /// opened the ring.
  virtual void send(std::span<Run> runs) = 0;
  /// Whether the ring gave up (a submission the system did not take whole) and every send since
  /// has gone through sendRuns().
  virtual bool retired() const = 0;
  /// Sends the system has taken and not yet reported done. The memory it reads for them stays
  /// out of use until it does; later calls to send() collect those reports without waiting.
  virtual std::size_t pending() const = 0;
};

/// A ring for kMaxBatch sends at a time. Error: why this system offers none
/// (`operation_not_supported` where the build has no io_uring).
std::expected<std::unique_ptr<SendRing>, std::error_code> openSendRing();

/// Whether this build can open a ring at all (Linux); elsewhere its absence is no news.
bool sendRingBuilt();

/// Sends each run with its own sendBatch(): what the agent does without a ring.
void sendRuns(std::span<SendRing::Run> runs);

/// Faults that tests inject into a ring; the product never sets them.
namespace fault {
/// While `fd` is not -1, each socket's sends in a ring's submission wait in the system until
/// `fd` turns readable, as sends the system completes late do. A cancel of every request in the
/// ring releases them (as cancelled); a cancel of the sends themselves does not reach them.
void holdRingSends(int fd);
/// While set, the system refuses a ring's cancel of every request, as kernels before 5.19 do.
void refuseCancelAny(bool refuse);
/// The descriptor holdRingSends() set, or -1. For the platform files.
int ringHold();
/// Whether refuseCancelAny() is set. For the platform files.
bool cancelAnyRefused();
}  // namespace fault

}  // namespace turn
