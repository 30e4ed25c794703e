#pragma once

// The bare forwarder: the benchmark's measure of what this machine's UDP stack allows. It does
// the socket work of a relay (one listening socket, one relayed socket per client, a header
// added or taken off per datagram) with batched receives and sends, and nothing else: it checks
// no credentials, keeps no timers, and answers set-up requests only so far as the load
// generator needs to learn its relayed address (the challenge, then success with the address
// and a MESSAGE-INTEGRITY under the one configured user's key).

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "bench/batch_io.hpp"

namespace bench {

struct ForwarderOptions {
  Endpoint listen;               // the socket clients send to
  asio::ip::address advertised;  // the address relayed sockets are reached on
  std::string username;          // whose key signs the answers
  std::string password;
  std::string realm = "vorn.relay";
  int bufferBytes = 4 << 20;
  std::chrono::seconds maxRun{900};  // it ends by itself after this
};

/// Serves until `options.maxRun` has passed. Prints "ready <port>" on standard output once the
/// listening socket is bound. Error: a socket that cannot be opened.
std::expected<void, std::string> runForwarder(const ForwarderOptions& options);

}  // namespace bench
