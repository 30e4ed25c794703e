#pragma once

// What the parts of the TURN component share: the loop, the realm and hook, the nonce key, the
// logger and the lifetimes. Written before the first datagram is read, only read afterwards.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "turn/auth.hpp"
#include "turn/diag.hpp"
#include "turn/message.hpp"
#include "turn/nonce.hpp"

namespace turn {

using Clock = std::chrono::steady_clock;

/// Lifetimes the relay applies; tests shorten them.
struct Timing {
  std::chrono::milliseconds permissionLifetime{std::chrono::seconds(300)};
  std::chrono::milliseconds channelBindingLifetime{std::chrono::minutes(10)};
  /// How long one second of a granted LIFETIME lasts.
  std::chrono::milliseconds lifetimeUnit{std::chrono::seconds(1)};
};

struct Context {
  asio::io_context& io;
  std::string realm;
  AuthHook authHook;
  NonceKey nonceKey;
  std::unique_ptr<Logger> log;
  /// Unix time in milliseconds, for nonces.
  std::function<std::int64_t()> nowMillis;
  std::size_t datagramLimit = 1600;
  Timing timing;
};

/// Sends one whole datagram to a client (address in its plain form). Returns the write error.
using ClientSink = std::function<std::error_code(ByteView datagram,
                                                 const asio::ip::udp::endpoint& client)>;

}  // namespace turn
