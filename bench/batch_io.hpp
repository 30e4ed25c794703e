#pragma once

// The benchmark's socket layer: non-blocking UDP sockets, batched receive and send (recvmmsg and
// sendmmsg on Linux), a readiness poller with a periodic tick, and the file-descriptor limit.
// The load generator, the echo peer and the bare forwarder move every datagram through here, so
// that none of them pays one system call per datagram where the kernel can take a batch.

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>

namespace bench {

using Endpoint = asio::ip::udp::endpoint;
using Fd = int;
inline constexpr Fd kNoFd = -1;

/// One datagram of a batch. For a receive, `data` and `capacity` are the caller's buffer and
/// `size` and `peer` are filled in; for a send, `size` bytes of `data` go to `peer` (or to the
/// connected address when `peer` is left unset, i.e. port 0).
struct Packet {
  std::uint8_t* data = nullptr;
  std::size_t capacity = 0;
  std::size_t size = 0;
  Endpoint peer;
  bool truncated = false;  // the datagram was longer than `capacity`
};

/// A slot to receive into `data` (`capacity` bytes).
inline Packet receiveSlot(std::uint8_t* data, std::size_t capacity) {
  Packet p;
  p.data = data;
  p.capacity = capacity;
  return p;
}
/// `size` bytes of `data` to send to `to` (unset: the connected address).
inline Packet outgoing(std::uint8_t* data, std::size_t size, const Endpoint& to = {}) {
  Packet p;
  p.data = data;
  p.capacity = size;
  p.size = size;
  p.peer = to;
  return p;
}

/// Opens a non-blocking UDP socket bound to `local`, asking for `bufferBytes` of receive and
/// send buffer (0: the system's default). Error: the failing call and the system's text.
std::expected<Fd, std::string> openUdp(const Endpoint& local, int bufferBytes);
/// Connects `fd` to `remote`, so that it only receives from there. Error: the system's text.
std::expected<void, std::string> connectUdp(Fd fd, const Endpoint& remote);
/// The address `fd` is bound to, or an unset endpoint.
Endpoint localEndpoint(Fd fd);
/// The receive buffer size the system granted (what it reports, often twice the request).
int receiveBufferSize(Fd fd);
void closeFd(Fd fd);

/// Receives up to `packets.size()` datagrams without waiting. Returns how many arrived (0 when
/// none was waiting). Error: the system's error (a code, as this runs per datagram batch).
std::expected<std::size_t, std::error_code> receiveBatch(Fd fd, std::span<Packet> packets);
/// Sends `packets` in as few calls as the system allows. Returns how many went out; a full
/// socket buffer ends the batch early. Error: the system's error for a failure other than that.
std::expected<std::size_t, std::error_code> sendBatch(Fd fd, std::span<Packet> packets);

/// Readiness of many sockets and an optional periodic tick, each reported by the caller's tag.
class Poller {
 public:
  /// Error: the system's text.
  static std::expected<Poller, std::string> create();
  Poller(Poller&& other) noexcept;
  Poller& operator=(Poller&&) = delete;
  Poller(const Poller&) = delete;
  ~Poller();

  /// Reports `tag` whenever `fd` has data to read. Error: the system's text.
  std::expected<void, std::string> watch(Fd fd, std::uint64_t tag);
  void unwatch(Fd fd);
  /// Reports `tag` every `interval` from now (the first after one interval). Error: the
  /// system's text.
  std::expected<void, std::string> tick(std::chrono::nanoseconds interval, std::uint64_t tag);
  /// Waits up to `timeout` for readiness and fills `tags`; returns how many. A tick's expiries
  /// are consumed here, so each is reported once however many intervals passed.
  std::size_t wait(std::span<std::uint64_t> tags, std::chrono::milliseconds timeout);

 private:
  explicit Poller(int epoll) : epoll_(epoll) {}
  int epoll_ = -1;
  int timer_ = -1;
  std::uint64_t timerTag_ = 0;
};

/// Raises this process's open-file limit to at least `wanted` where the hard limit allows.
/// Returns the soft limit now in force.
std::uint64_t raiseFileLimit(std::uint64_t wanted);

/// Monotonic time in nanoseconds, the clock that send times in payloads use.
inline std::uint64_t monotonicNanos() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace bench
