// libFuzzer target over the whole client-datagram path: classification, decoding, dispatch,
// authentication (fixed nonce key, fixed clock, fixed long-term key) and the TURN handlers.
// An input is a sequence of datagrams, each preceded by its 16-bit big-endian length, all from
// one fake client whose address family the first byte picks. Answers go to a sink that keeps
// nothing; relayed sockets are real, and peers are limited to loopback so that no input can
// send traffic off this host.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <asio/io_context.hpp>

#include "turn/core/context.hpp"
#include "turn/policy/relay_policy.hpp"
#include "turn/server/reader.hpp"

namespace {

struct Fixture {
  asio::io_context io;
  std::shared_ptr<turn::Context> ctx;
  std::shared_ptr<const turn::RelayAddressPolicy> policy =
      std::make_shared<turn::PublicIpRelayPolicy>("203.0.113.7");

  Fixture() {
    turn::NonceKey key;
    key.bytes.fill(0x01);
    ctx = std::make_shared<turn::Context>(turn::Context{
        .io = io,
        .realm = "vorn.relay",
        .authHook = [](std::string_view, std::string_view, const asio::ip::udp::endpoint&,
                       turn::AuthScope) -> std::optional<turn::AuthKey> {
          return turn::AuthKey(16, 0x42);
        },
        .nonceKey = key,
        // Every line is formatted, none is written.
        .log = std::make_unique<turn::Logger>("turn", turn::Level::Trace,
                                              [](std::string_view) {}),
        .nowMillis = [] { return std::int64_t{1'700'000'000'000}; },
        .datagramLimit = 1600,
        .timing = {}});
  }
};

class DiscardSink final : public turn::ClientSink {
 public:
  std::error_code send(turn::ByteView, const asio::ip::udp::endpoint&,
                       const asio::ip::address&) override {
    return {};
  }
};

bool loopbackOnly(const asio::ip::udp::endpoint&, const asio::ip::address& peer) {
  return turn::normalize(peer).is_loopback();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* f = new Fixture();
  if (size < 1) {
    return 0;
  }
  asio::ip::udp::endpoint client;
  switch (data[0] % 3) {
    case 0: client = {asio::ip::make_address("192.0.2.1"), 40000}; break;
    case 1: client = {asio::ip::make_address("::ffff:192.0.2.1"), 40000}; break;
    default: client = {asio::ip::make_address("2001:db8::1"), 40000}; break;
  }
  {
    auto reader = std::make_shared<turn::Reader>(
        f->ctx, f->policy, loopbackOnly, std::make_shared<DiscardSink>(),
        asio::ip::udp::endpoint(asio::ip::make_address("0.0.0.0"), 3478));
    std::size_t pos = 1;
    while (pos + 2 <= size) {
      const std::size_t len = (std::size_t{data[pos]} << 8) | data[pos + 1];
      pos += 2;
      const std::size_t take = len < size - pos ? len : size - pos;
      if (take < f->ctx->datagramLimit) {
        (void)reader->handleDatagram(turn::ByteView(data + pos, take), client);
      }
      pos += take;
    }
    reader->stop();
  }
  f->io.restart();
  f->io.poll();
  return 0;
}
