#pragma once

// Shared by the component's tests: a server on loopback with captured diagnostics, clients
// that send real UDP datagrams, and request builders with long-term credentials.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

#include "internal/crypto/crypto.hpp"
#include "turn/server/reader.hpp"
#include "turn/server/server.hpp"
#include "turn/wire/message.hpp"

// Tests name only the options they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace turn::testing {

using asio::ip::udp;
using namespace std::chrono_literals;

inline constexpr std::string_view kRealm = "vorn.relay";
inline constexpr std::string_view kUser = "v1|9999999999|alice";
inline constexpr std::string_view kPass = "secret";

inline TransactionId newId() {
  TransactionId id{};
  EXPECT_TRUE(crypto::randomBytes(id));
  return id;
}

inline ByteView textBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

/// The long-term key of `user` in `realm` under `pass`, failing the test when it cannot be made.
inline Bytes keyOf(std::string_view user, std::string_view realm, std::string_view pass) {
  auto key = longTermKey(user, realm, pass);
  EXPECT_TRUE(key) << key.error();
  return key.value_or(Bytes{});
}

/// Accepts kUser in kRealm (with kPass) and refuses everyone else, like the agent's hook.
inline AuthHook testHook(std::shared_ptr<bool> drain = std::make_shared<bool>(false)) {
  return [drain](std::string_view user, std::string_view realm, const udp::endpoint&,
                 AuthScope) -> std::optional<AuthKey> {
    if (*drain || realm != kRealm || user != kUser) {
      return std::nullopt;
    }
    auto key = longTermKey(user, realm, kPass);
    if (!key) {
      return std::nullopt;
    }
    return std::move(*key);
  };
}

/// Lines the server logged, captured at the given level.
struct LogCapture {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  LoggerFactory factory(Level level) {
    auto l = lines;
    return [l, level](std::string_view scope) {
      return std::make_unique<Logger>(std::string(scope), level,
                                      [l](std::string_view line) { l->emplace_back(line); });
    };
  }
  /// True when some line contains `text`.
  bool contains(std::string_view text) const {
    for (const auto& l : *lines) {
      if (l.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::string all() const {
    std::string s;
    for (const auto& l : *lines) {
      s += l;
    }
    return s;
  }
};

/// A component context on `io` without a server, for tests of its parts: kRealm, testHook(),
/// a fixed nonce key and clock, and diagnostics captured by `log`.
inline std::shared_ptr<Context> testContext(asio::io_context& io, LogCapture& log,
                                            Level level = Level::Debug) {
  NonceKey key;
  key.bytes.fill(0x01);
  return std::make_shared<Context>(Context{
      .io = io,
      .realm = std::string(kRealm),
      .authHook = testHook(),
      .nonceKey = key,
      .log = log.factory(level)("turn"),
      .nowMillis = [] { return std::int64_t{1'700'000'000'000}; },
      .datagramLimit = 1600,
      .timing = {}});
}

/// A sink that keeps what it is given instead of sending it.
class RecordingSink final : public ClientSink {
 public:
  std::error_code send(ByteView datagram, const udp::endpoint& client,
                       const asio::ip::address& local) override {
    sent.emplace_back(Bytes(datagram.begin(), datagram.end()), client);
    locals.push_back(local);
    return {};
  }
  std::vector<std::pair<Bytes, udp::endpoint>> sent;
  std::vector<asio::ip::address> locals;  // the source of each datagram of `sent`
};

/// A decoded answer that owns its bytes.
struct Answer {
  Bytes bytes;
  Message msg;
  explicit Answer(Bytes b) : bytes(std::move(b)) {
    auto r = decode(bytes, msg);
    EXPECT_TRUE(r) << r.error();
  }
  Answer(const Answer& o) : Answer(o.bytes) {}
  std::optional<int> errorCode() const {
    const AttributeView* a = msg.find(Attr::ErrorCode);
    if (a == nullptr) {
      return std::nullopt;
    }
    return decodeErrorCode(a->value)->code;
  }
  std::vector<std::uint16_t> types() const {
    std::vector<std::uint16_t> t;
    for (const auto& a : msg.attributes) {
      t.push_back(a.type);
    }
    return t;
  }
  udp::endpoint address(Attr type) const {
    const AttributeView* a = msg.find(type);
    EXPECT_NE(a, nullptr) << attrName(static_cast<std::uint16_t>(type));
    if (a == nullptr) {
      return {};
    }
    return *decodeXorAddress(a->value, msg.transactionId);
  }
  std::optional<std::uint32_t> lifetime() const {
    const AttributeView* a = msg.find(Attr::Lifetime);
    return a == nullptr ? std::nullopt : decodeU32(a->value);
  }
};

/// A client socket on the test's loop.
class Client {
 public:
  Client(asio::io_context& io, udp::endpoint server, udp::endpoint local)
      : io_(io), server_(server), socket_(io, local) {}

  udp::endpoint local() const { return socket_.local_endpoint(); }
  udp::socket& socket() { return socket_; }

  void send(ByteView datagram) {
    socket_.send_to(asio::buffer(datagram.data(), datagram.size()), server_);
  }

  /// Runs the loop until a datagram arrives or `wait` passes; `sender`, when given, is set to
  /// where it came from.
  std::optional<Bytes> receive(std::chrono::milliseconds wait = 2000ms,
                               udp::endpoint* sender = nullptr) {
    Bytes buf(4096);
    bool done = false;
    std::size_t got = 0;
    std::error_code err;
    udp::endpoint from;
    socket_.async_receive_from(asio::buffer(buf), from, [&](std::error_code ec, std::size_t n) {
      done = true;
      err = ec;
      got = n;
    });
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      if (io_.stopped()) {
        io_.restart();  // a loop that ran out of work stays stopped until restarted
      }
      io_.run_one_for(deadline - std::chrono::steady_clock::now());
    }
    if (!done) {
      socket_.cancel();
      while (!done) {
        if (io_.stopped()) {
          io_.restart();
        }
        io_.run_one();
      }
      return std::nullopt;
    }
    if (err) {
      return std::nullopt;
    }
    if (sender != nullptr) {
      *sender = from;
    }
    buf.resize(got);
    return buf;
  }

  std::optional<Answer> exchange(ByteView request) {
    send(request);
    auto bytes = receive();
    if (!bytes) {
      return std::nullopt;
    }
    return Answer(std::move(*bytes));
  }

  /// Sends `datagram`, then a Binding request; true when the first thing back is the Binding
  /// answer, which proves `datagram` got none (the server answers in arrival order).
  bool unanswered(ByteView datagram) {
    send(datagram);
    Bytes binding;
    const TransactionId id = newId();
    MessageBuilder(binding, Method::Binding, Class::Request, id);
    send(binding);
    auto first = receive();
    if (!first) {
      return false;
    }
    auto m = decode(*first);
    return m && m->method == Method::Binding && m->transactionId == id;
  }

  /// The nonce of a fresh 401 challenge.
  std::string nonce() {
    Bytes req;
    MessageBuilder(req, Method::Allocate, Class::Request, newId()).addRequestedTransport(17);
    auto a = exchange(req);
    EXPECT_TRUE(a);
    if (!a) {
      return {};
    }
    return std::string(a->msg.text(Attr::Nonce).value_or(""));
  }

  /// Builds an authenticated request: `attrs`, then USERNAME, REALM, NONCE and
  /// MESSAGE-INTEGRITY under kUser's key.
  Bytes signedRequest(Method m, Class c, const TransactionId& id,
                      const std::function<void(MessageBuilder&)>& attrs,
                      std::string_view user = kUser, std::string_view realm = kRealm,
                      std::string_view pass = kPass) {
    if (nonce_.empty()) {
      nonce_ = nonce();
    }
    Bytes out;
    MessageBuilder b(out, m, c, id);
    if (attrs) {
      attrs(b);
    }
    b.addText(Attr::Username, user).addText(Attr::Realm, realm).addText(Attr::Nonce, nonce_);
    EXPECT_TRUE(b.addIntegrity(keyOf(user, realm, pass)));
    return out;
  }

  /// An authenticated request answered by the server.
  std::optional<Answer> call(Method m, const std::function<void(MessageBuilder&)>& attrs,
                             const TransactionId& id = newId()) {
    return exchange(signedRequest(m, Class::Request, id, attrs));
  }

  /// An Allocate for UDP with optional extra attributes; returns the answer.
  std::optional<Answer> allocate(const std::function<void(MessageBuilder&)>& extra = {},
                                 const TransactionId& id = newId()) {
    return call(Method::Allocate,
                [&](MessageBuilder& b) {
                  b.addRequestedTransport(17);
                  if (extra) {
                    extra(b);
                  }
                },
                id);
  }

 private:
  asio::io_context& io_;
  udp::endpoint server_;
  udp::socket socket_;
  std::string nonce_;
};

struct HarnessOptions {
  udp::endpoint listen{asio::ip::make_address("127.0.0.1"), 0};
  std::string publicIp = "203.0.113.7";
  Level level = Level::Debug;
  std::shared_ptr<bool> drain = std::make_shared<bool>(false);
  std::function<void(Config&)> adjust;
  /// The product's rule unless a test needs loopback peers.
  PeerRule peerRule = permitPeer;
};

/// The server on a loopback (or dual-stack wildcard) socket with captured diagnostics.
struct Harness {
  using Options = HarnessOptions;

  asio::io_context io;
  udp::socket socket{io};
  LogCapture log;
  std::unique_ptr<Server> server;
  udp::endpoint address;

  explicit Harness(Options o = {}) {
    socket.open(o.listen.protocol());
    if (o.listen.address().is_v6()) {
      socket.set_option(asio::ip::v6_only(false));
    }
    socket.bind(o.listen);
    address = socket.local_endpoint();
    Config c;
    c.sockets.push_back({&socket, std::make_shared<PublicIpRelayPolicy>(o.publicIp), o.peerRule});
    c.realm = std::string(kRealm);
    c.authHook = testHook(o.drain);
    c.loggerFactory = log.factory(o.level);
    // Tests here look at single lines, many of one kind in a second; the tests of the rate
    // limit turn it on.
    c.logRateLimit.lines = 0;
    if (o.adjust) {
      o.adjust(c);
    }
    start(std::move(c));
  }

  /// A client on loopback of the server's family (or `local`), aimed at the server.
  /// A new client on its own port. The harness keeps every client it made until it ends, so
  /// the system never hands a later client the port of one whose allocation still exists.
  Client* client(std::optional<udp::endpoint> local = std::nullopt) {
    udp::endpoint target = address;
    if (target.address().is_unspecified()) {
      target.address(local ? local->address() : asio::ip::make_address("127.0.0.1"));
    }
    clients_.push_back(std::make_unique<Client>(
        io, target, local.value_or(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))));
    return clients_.back().get();
  }

  AllocationTable& table() { return server->reader(0).table(); }

 private:
  void start(Config c) {
    auto s = Server::create(io, std::move(c));
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }

  std::vector<std::unique_ptr<Client>> clients_;  // last, so they go before the loop
};

}  // namespace turn::testing
