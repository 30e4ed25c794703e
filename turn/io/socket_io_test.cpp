#include "turn/io/socket_io.hpp"

#include <gtest/gtest.h>

#include <array>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace turn {
namespace {

using udp = asio::ip::udp;

struct Pair {
  asio::io_context io;
  udp::socket a{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket b{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

// A batch takes what waits and no more, with each sender, size and cut flag; an empty socket
// gives 0 and no error instead of waiting.
TEST(SocketIo, ReceiveBatchTakesWhatWaits) {
  Pair p;
  std::array<std::vector<std::uint8_t>, 4> bufs;
  std::array<Datagram, 4> batch;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    bufs[i].assign(8, 0);
    batch[i].data = bufs[i].data();
    batch[i].capacity = bufs[i].size();
  }
  std::error_code ec;
  EXPECT_EQ(receiveBatch(p.b, batch, ec), 0u);
  EXPECT_FALSE(ec);

  const std::string sent[] = {"one", "", "exactly8", "longer than eight"};
  for (const auto& s : sent) {
    p.a.send_to(asio::buffer(s), p.b.local_endpoint());
  }
  std::size_t got = 0;
  for (int tries = 0; tries < 100 && got == 0; ++tries) {
    got = receiveBatch(p.b, batch, ec);
  }
  ASSERT_FALSE(ec);
  ASSERT_EQ(got, 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(batch[i].peer, p.a.local_endpoint()) << i;
  }
  EXPECT_EQ(std::string(batch[0].data, batch[0].data + batch[0].size), "one");
  EXPECT_EQ(batch[1].size, 0u);
  EXPECT_FALSE(batch[2].truncated);
  EXPECT_EQ(batch[2].size, 8u);
  EXPECT_TRUE(batch[3].truncated);
  EXPECT_EQ(receiveBatch(p.b, batch, ec), 0u);
}

// Every datagram of a send batch goes, in order; one that cannot go carries its own error and
// does not stop the ones after it.
TEST(SocketIo, SendBatchReportsEachFailureAndGoesOn) {
  Pair p;
  std::string texts[] = {"first", "unroutable", "third"};
  std::array<Datagram, 3> batch;
  for (std::size_t i = 0; i < 3; ++i) {
    batch[i].data = reinterpret_cast<std::uint8_t*>(texts[i].data());
    batch[i].size = texts[i].size();
    batch[i].peer = p.b.local_endpoint();
  }
  // An IPv6 destination on an IPv4 socket fails on its own.
  batch[1].peer = udp::endpoint(asio::ip::make_address("::1"), 9);
  sendBatch(p.a, batch);
  EXPECT_FALSE(batch[0].error);
  EXPECT_TRUE(batch[1].error);
  EXPECT_FALSE(batch[2].error);

  std::array<char, 32> buf;
  udp::endpoint from;
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    const std::size_t n = p.b.receive_from(asio::buffer(buf), from);
    got.emplace_back(buf.data(), n);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "third"}));
}

// The two kinds of wildcard socket a TURN socket can be: IPv4 alone, or dual-stack IPv6 that
// carries IPv4 as IPv4-mapped addresses.
enum class Wildcard { V4, DualStack };

udp::socket wildcardSocket(asio::io_context& io, Wildcard kind) {
  udp::socket s(io);
  if (kind == Wildcard::V4) {
    s.open(udp::v4());
    s.bind({asio::ip::address_v4::any(), 0});
  } else {
    s.open(udp::v6());
    s.set_option(asio::ip::v6_only(false));
    s.bind({asio::ip::address_v6::any(), 0});
  }
  return s;
}

// The wire form of `to` on a socket of `kind`.
udp::endpoint wire(Wildcard kind, const udp::endpoint& to) {
  if (kind == Wildcard::DualStack && to.address().is_v4()) {
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port()};
  }
  return to;
}

// Waits up to 2 s for one datagram on `s`; an empty text when none came.
std::string receiveWithin(udp::socket& s, udp::endpoint& from) {
  s.non_blocking(true);
  std::array<char, 64> buf;
  for (int tries = 0; tries < 400; ++tries) {
    std::error_code ec;
    const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) {
      return std::string(buf.data(), n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

// True where this platform reports arrival addresses and sends from a chosen one.
bool addressesSupported(udp::socket& s) {
  return reportArrivalAddresses(s) != std::errc::operation_not_supported;
}

std::vector<Datagram> slots(std::vector<std::vector<std::uint8_t>>& bufs, std::size_t n) {
  bufs.assign(n, std::vector<std::uint8_t>(16));
  std::vector<Datagram> batch(n);
  for (std::size_t i = 0; i < n; ++i) {
    batch[i].data = bufs[i].data();
    batch[i].capacity = bufs[i].size();
  }
  return batch;
}

// Every datagram reports the local address it was sent to, in plain form: 127.0.0.1 and
// 127.0.0.2 on both kinds of wildcard socket, ::1 on the dual-stack one. A socket not asked
// to report leaves it unspecified.
TEST(SocketIo, ReceiveBatchReportsArrivalAddresses) {
  for (Wildcard kind : {Wildcard::V4, Wildcard::DualStack}) {
    SCOPED_TRACE(kind == Wildcard::V4 ? "IPv4 wildcard" : "dual-stack wildcard");
    asio::io_context io;
    udp::socket server = wildcardSocket(io, kind);
    const auto port = server.local_endpoint().port();
    {
      udp::socket probe = wildcardSocket(io, kind);
      if (!addressesSupported(probe)) {
        GTEST_SKIP() << "this platform does not report arrival addresses";
      }
    }
    std::vector<asio::ip::address> targets = {asio::ip::make_address("127.0.0.2"),
                                              asio::ip::make_address("127.0.0.1")};
    if (kind == Wildcard::DualStack) {
      targets.push_back(asio::ip::make_address("::1"));
    }
    std::vector<std::vector<std::uint8_t>> bufs;
    auto batch = slots(bufs, targets.size());

    udp::socket quiet(io, {asio::ip::make_address("127.0.0.1"), 0});
    quiet.send_to(asio::buffer("x", 1), udp::endpoint(targets[0], port));
    std::error_code ec;
    std::size_t got = 0;
    for (int tries = 0; tries < 100 && got == 0; ++tries) {
      got = receiveBatch(server, std::span(batch.data(), 1), ec);
    }
    ASSERT_EQ(got, 1u);
    EXPECT_TRUE(batch[0].local.is_unspecified()) << batch[0].local;

    ASSERT_FALSE(reportArrivalAddresses(server));
    std::vector<std::unique_ptr<udp::socket>> senders;
    for (const auto& to : targets) {
      const auto from = asio::ip::make_address(to.is_v4() ? "127.0.0.1" : "::1");
      senders.push_back(std::make_unique<udp::socket>(io, udp::endpoint(from, 0)));
      senders.back()->send_to(asio::buffer("y", 1), udp::endpoint(to, port));
    }
    got = 0;
    for (int tries = 0; tries < 100 && got < targets.size(); ++tries) {
      got += receiveBatch(server, std::span(batch.data() + got, targets.size() - got), ec);
    }
    ASSERT_FALSE(ec);
    ASSERT_EQ(got, targets.size());
    for (std::size_t i = 0; i < got; ++i) {
      EXPECT_EQ(batch[i].local, targets[i]) << i;
    }
  }
}

// Each datagram leaves from its own `local`, a run of one source sharing it and a change of
// source taking effect at once; an unspecified one leaves from where the route points (here
// 127.0.0.1, the client's own address, whichever address the other datagrams came from).
TEST(SocketIo, SendBatchSendsFromEachLocal) {
  const auto one = asio::ip::make_address("127.0.0.1");
  const auto two = asio::ip::make_address("127.0.0.2");
  for (Wildcard kind : {Wildcard::V4, Wildcard::DualStack}) {
    SCOPED_TRACE(kind == Wildcard::V4 ? "IPv4 wildcard" : "dual-stack wildcard");
    asio::io_context io;
    udp::socket server = wildcardSocket(io, kind);
    if (!addressesSupported(server)) {
      GTEST_SKIP() << "this platform does not send from a chosen address";
    }
    const auto port = server.local_endpoint().port();
    udp::socket client(io, {one, 0});
    const std::vector<asio::ip::address> sources = {two, two, one, two, {}};
    std::vector<std::string> texts;
    std::vector<Datagram> batch(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
      texts.push_back(std::to_string(i));
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
      batch[i].data = reinterpret_cast<std::uint8_t*>(texts[i].data());
      batch[i].size = texts[i].size();
      batch[i].peer = wire(kind, client.local_endpoint());
      batch[i].local = sources[i];
    }
    sendBatch(server, batch);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      EXPECT_FALSE(batch[i].error) << i << ": " << batch[i].error.message();
      udp::endpoint from;
      EXPECT_EQ(receiveWithin(client, from), texts[i]);
      const auto expected = sources[i].is_unspecified() ? one : sources[i];
      EXPECT_EQ(from, udp::endpoint(expected, port)) << i;
    }
  }
}

// A request within the system's limit is granted in full; one beyond it reads as clamped.
TEST(SocketIo, BufferGrantIsReadBack) {
  Pair p;
  const BufferGrant small = requestBuffers(p.a, 64 * 1024);
  EXPECT_FALSE(small.clamped);
  EXPECT_GE(small.receive, 64 * 1024);
  EXPECT_GE(small.send, 64 * 1024);
  const BufferGrant huge = requestBuffers(p.b, 1 << 30);
  EXPECT_TRUE(huge.clamped);
  EXPECT_LT(huge.receive, 1 << 30);
}

// A full send buffer is never waited for: the datagram that finds it full and every later one
// of the call are dropped with sendBufferFull() after that one attempt, and the next call sends
// again once the buffer has room.
TEST(SocketIo, FullSendBufferDropsTheRestAtOnce) {
  struct Case {
    const char* name;
    int fullAt;  // the datagram whose send finds the buffer full
  };
  for (const Case c : {Case{"first", 0}, Case{"second", 1}, Case{"last", 2}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::string texts[] = {"one", "two", "three"};
    std::array<Datagram, 3> batch;
    for (std::size_t i = 0; i < 3; ++i) {
      batch[i].data = reinterpret_cast<std::uint8_t*>(texts[i].data());
      batch[i].size = texts[i].size();
      batch[i].peer = p.b.local_endpoint();
    }
    // The datagrams before it go in a call of their own, since sendmmsg takes a batch at once.
    if (c.fullAt > 0) {
      sendBatch(p.a, std::span(batch.data(), static_cast<std::size_t>(c.fullAt)));
    }
    // Two attempts may find the buffer full; only one is made.
    fault::fillSendBuffer(2);
    sendBatch(p.a, std::span(batch).subspan(static_cast<std::size_t>(c.fullAt)));
    const auto [n, ec] = sendOne(p.a, texts[0].data(), texts[0].size(), p.b.local_endpoint());
    fault::fillSendBuffer(0);
    for (int i = 0; i < 3; ++i) {
      if (i < c.fullAt) {
        EXPECT_FALSE(batch[i].error) << i;
      } else {
        EXPECT_EQ(batch[i].error, sendBufferFull()) << i;
      }
    }
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ec, sendBufferFull());
    EXPECT_EQ(sendBufferFull().message(), "send buffer full, datagram dropped");

    // With room again, everything goes.
    sendBatch(p.a, batch);
    for (const Datagram& d : batch) {
      EXPECT_FALSE(d.error) << d.error.message();
    }
    std::array<char, 32> buf;
    udp::endpoint from;
    std::vector<std::string> got;
    p.b.non_blocking(true);
    for (;;) {
      std::error_code rc;
      const std::size_t m = p.b.receive_from(asio::buffer(buf), from, 0, rc);
      if (rc) {
        break;
      }
      got.emplace_back(buf.data(), m);
    }
    std::vector<std::string> want(texts, texts + c.fullAt);
    want.insert(want.end(), {"one", "two", "three"});
    EXPECT_EQ(got, want);
  }
}

// An injected read fault is met by exactly one receive, which reads nothing; the next reads
// what waits.
TEST(SocketIo, ReceiveFaultIsTakenOnce) {
  Pair p;
  std::array<std::uint8_t, 16> buf{};
  std::array<Datagram, 1> batch;
  batch[0].data = buf.data();
  batch[0].capacity = buf.size();
  p.a.send_to(asio::buffer(std::string("x")), p.b.local_endpoint());
  fault::failNextReceive(std::make_error_code(std::errc::no_buffer_space));
  std::error_code ec;
  EXPECT_EQ(receiveBatch(p.b, batch, ec), 0u);
  EXPECT_EQ(ec, std::errc::no_buffer_space);
  ec.clear();
  std::size_t got = 0;
  for (int tries = 0; tries < 100 && got == 0 && !ec; ++tries) {
    got = receiveBatch(p.b, batch, ec);
  }
  EXPECT_FALSE(ec);
  EXPECT_EQ(got, 1u);
}

// Only a socket that is gone ends a reader; what one datagram or one peer caused does not.
TEST(SocketIo, ClosedSocketIsTheOnlyEnd) {
  const std::pair<std::error_code, bool> cases[] = {
      {asio::error::bad_descriptor, true},       {asio::error::operation_aborted, true},
      {asio::error::not_socket, true},           {asio::error::connection_refused, false},
      {asio::error::connection_reset, false},    {asio::error::no_buffer_space, false},
      {asio::error::no_memory, false},           {asio::error::message_size, false},
      {asio::error::network_unreachable, false}, {sendBufferFull(), false},
  };
  for (const auto& [ec, closed] : cases) {
    EXPECT_EQ(isClosedSocket(ec), closed) << ec.message();
  }
}

}  // namespace
}  // namespace turn
