#include "turn/io/send_ring.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace turn {
namespace {

using udp = asio::ip::udp;
using namespace std::chrono_literals;

// Both ways of sending runs take the same cases: the ring where this system has one, and a
// batched write per run.
class SendRingTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      auto ring = openSendRing();
      if (!ring) {
        GTEST_SKIP() << "no ring here: " << ring.error().message();
      }
      ring_ = std::move(*ring);
    }
    for (auto& s : senders_) {
      s.open(udp::v4());
      s.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }
    for (auto& r : receivers_) {
      r.open(udp::v4());
      r.set_option(asio::socket_base::receive_buffer_size(1 << 20));
      r.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      r.non_blocking(true);
    }
  }

  void send(std::span<SendRing::Run> runs) {
    if (ring_) {
      ring_->send(runs);
    } else {
      sendRuns(runs);
    }
  }

  /// A datagram with text `t` from sender `from` to receiver `to`, its bytes kept by the test.
  Datagram make(std::size_t to, const std::string& t) {
    texts_.push_back(std::make_unique<std::string>(t));
    Datagram d;
    d.data = reinterpret_cast<std::uint8_t*>(texts_.back()->data());
    d.size = t.size();
    d.peer = receivers_[to].local_endpoint();
    d.error = std::make_error_code(std::errc::io_error);  // stale: every send must clear it
    return d;
  }

  /// What receiver `r` got, in order, with the sender of each.
  std::vector<std::pair<std::string, std::uint16_t>> drain(std::size_t r) {
    std::vector<std::pair<std::string, std::uint16_t>> got;
    std::array<char, 65536> buf;
    for (;;) {
      udp::endpoint from;
      std::error_code ec;
      const std::size_t n = receivers_[r].receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) {
        return got;
      }
      got.emplace_back(std::string(buf.data(), n), from.port());
    }
  }

  /// Every text receiver `r` gets until none has come for 100 ms (2 s at most), sorted.
  std::vector<std::string> collect(std::size_t r) {
    std::vector<std::string> got;
    for (int round = 0; round < 20; ++round) {
      bool ready = false;
      receivers_[r].async_wait(udp::socket::wait_read, [&](std::error_code ec) { ready = !ec; });
      io_.restart();
      io_.run_for(100ms);
      if (!ready) {
        std::error_code ec;
        receivers_[r].cancel(ec);
        io_.restart();
        io_.run();
        break;
      }
      for (auto& [text, port] : drain(r)) {
        got.push_back(std::move(text));
      }
    }
    std::ranges::sort(got);
    return got;
  }

  asio::io_context io_;
  std::array<udp::socket, 3> senders_{udp::socket(io_), udp::socket(io_), udp::socket(io_)};
  std::array<udp::socket, 3> receivers_{udp::socket(io_), udp::socket(io_), udp::socket(io_)};
  std::vector<std::unique_ptr<std::string>> texts_;
  std::unique_ptr<SendRing> ring_;
};

// Runs of several sockets, one socket named by two runs and more datagrams than one submission
// holds: each socket's datagrams leave in the order given, every error is cleared.
TEST_P(SendRingTest, EachSocketsDatagramsLeaveInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, int>> runs;  // socket, datagrams
  };
  const std::vector<Case> cases = {
      {"three sockets", {{0, 3}, {1, 2}, {2, 1}}},
      {"a socket named twice", {{0, 1}, {1, 2}, {0, 2}, {2, 1}, {1, 1}}},
      {"a socket named twice, one with a call of its own", {{0, 3}, {1, 2}, {0, 4}, {2, 1}}},
      {"more than one submission", {{0, 50}, {1, 40}, {0, 30}, {2, 45}}},
      {"one long run", {{1, 150}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<Datagram>> storage;
    std::array<int, 3> counts{};
    for (const auto& [socket, n] : c.runs) {
      storage.emplace_back();
      for (int i = 0; i < n; ++i) {
        // Socket s sends to receiver s, numbering its datagrams across its runs.
        storage.back().push_back(make(socket, fmt::format("{}:{}", socket, counts[socket]++)));
      }
    }
    std::vector<SendRing::Run> runs;
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      runs.push_back({&senders_[c.runs[i].first], storage[i]});
    }
    send(runs);
    for (const auto& run : storage) {
      for (const Datagram& d : run) {
        EXPECT_FALSE(d.error) << d.error.message();
      }
    }
    // Every send completed as it was submitted: the ring never had to wait, so it goes on.
    if (ring_) {
      EXPECT_FALSE(ring_->retired());
    }
    for (std::size_t s = 0; s < 3; ++s) {
      const auto got = drain(s);
      ASSERT_EQ(got.size(), static_cast<std::size_t>(counts[s])) << "socket " << s;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, fmt::format("{}:{}", s, i));
        EXPECT_EQ(got[i].second, senders_[s].local_endpoint().port());
      }
    }
  }
}

// A datagram that fails on its own (an IPv6 destination on an IPv4 socket) carries its error;
// the ones after it in the same run still go, in order.
// (Few datagrams per socket, as the ring takes them; a socket with many gets a call of its own.)
TEST_P(SendRingTest, AFailureStopsOnlyItsOwnDatagram) {
  std::vector<Datagram> a{make(0, "a0"), make(0, "a1"), make(0, "a2")};
  a[1].peer = udp::endpoint(asio::ip::make_address("::1"), 9);
  std::vector<Datagram> b{make(1, "b0"), make(1, "b1")};
  std::vector<SendRing::Run> runs{{&senders_[0], a}, {&senders_[1], b}};
  send(runs);
  EXPECT_FALSE(a[0].error);
  EXPECT_TRUE(a[1].error);
  EXPECT_FALSE(a[2].error);
  EXPECT_FALSE(b[0].error);
  EXPECT_FALSE(b[1].error);
  const auto got = drain(0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "a0");
  EXPECT_EQ(got[1].first, "a2");
  EXPECT_EQ(drain(1).size(), 2u);
}

// A full send buffer is never waited for: the datagram that finds it full and the rest of its
// socket's datagrams are dropped at once with sendBufferFull(), while another socket's still
// leave. Whichever socket meets it, the other is untouched.
TEST_P(SendRingTest, AFullBufferDropsTheRestOfItsSocketOnly) {
  struct Case {
    const char* name;
    std::size_t fullSocket;  // the socket whose first send finds the buffer full
  };
  for (const Case c : {Case{"first socket full", 0}, Case{"second socket full", 1}}) {
    SCOPED_TRACE(c.name);
    std::vector<Datagram> a{make(0, "a0"), make(0, "a1"), make(0, "a2")};
    std::vector<Datagram> b{make(1, "b0"), make(1, "b1")};
    // The first send attempted is that of the first run: the full socket's.
    std::vector<SendRing::Run> runs{{&senders_[0], a}, {&senders_[1], b}};
    if (c.fullSocket == 1) {
      std::swap(runs[0], runs[1]);
    }
    fault::fillSendBuffer(1);
    send(runs);
    fault::fillSendBuffer(0);
    const std::vector<Datagram>& full = c.fullSocket == 0 ? a : b;
    const std::vector<Datagram>& other = c.fullSocket == 0 ? b : a;
    for (const Datagram& d : full) {
      EXPECT_EQ(d.error, sendBufferFull());
    }
    for (const Datagram& d : other) {
      EXPECT_FALSE(d.error) << d.error.message();
    }
    EXPECT_TRUE(drain(c.fullSocket).empty());
    EXPECT_EQ(drain(1 - c.fullSocket).size(), other.size());
    if (ring_) {
      EXPECT_FALSE(ring_->retired());
    }
  }
}

// Each datagram leaves from its `local`, whatever the socket is bound to: a wildcard socket
// sends from 127.0.0.2 and from 127.0.0.3 in one run, and from the route's pick when unset.
TEST_P(SendRingTest, EachDatagramLeavesFromItsSource) {
  udp::socket wildcard(io_);
  wildcard.open(udp::v4());
  wildcard.bind(udp::endpoint(asio::ip::address_v4::any(), 0));
  std::vector<Datagram> a{make(0, "x"), make(0, "y"), make(0, "z")};
  a[0].local = asio::ip::make_address("127.0.0.2");
  a[1].local = asio::ip::make_address("127.0.0.3");
  std::vector<SendRing::Run> runs{{&wildcard, a}};
  send(runs);
  std::vector<std::string> sources;
  std::array<char, 64> buf;
  for (int i = 0; i < 3; ++i) {
    udp::endpoint from;
    std::error_code ec;
    receivers_[0].receive_from(asio::buffer(buf), from, 0, ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
    sources.push_back(from.address().to_string());
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.1"}));
}

// A datagram longer than the ring copies for a send still leaves, in order among its socket's.
TEST_P(SendRingTest, ALongDatagramLeavesInOrder) {
  const std::string longText(3000, 'l');
  std::vector<Datagram> a{make(0, "a0"), make(0, longText), make(0, "a2")};
  std::vector<Datagram> b{make(1, "b0")};
  std::vector<SendRing::Run> runs{{&senders_[0], a}, {&senders_[1], b}};
  send(runs);
  for (const Datagram& d : a) {
    EXPECT_FALSE(d.error) << d.error.message();
  }
  const auto got = drain(0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "a0");
  EXPECT_EQ(got[1].first, longText);
  EXPECT_EQ(got[2].first, "a2");
  EXPECT_EQ(drain(1).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Both, SendRingTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Ring" : "Runs"; });

// The ring alone, with sends that the system completes only after send() returns: they wait
// behind a gate, a socket that turns readable when the test sends it a datagram.
class LateSendTest : public SendRingTest {
 protected:
  void TearDown() override {
    fault::holdRingSends(-1);
    fault::refuseCancelAny(false);
  }
};

// A send the system has not reported done when send() returns is never sent again and keeps its
// memory until the system reports it: it leaves once, with its own bytes, although the caller's
// buffer holds other bytes by then and a later flush took other sends, and the ring goes on
// without waiting. The system may refuse the cancel of everything (kernels before 5.19), and
// cancelling the sends themselves does not reach them behind the gate; where it honours it, the
// cancelled sends go at once by other means and nothing more leaves when the gate opens.
TEST_P(LateSendTest, ALateSendLeavesOnceWithItsOwnBytes) {
  struct Case {
    const char* name;
    bool refuseCancelAny;
    std::size_t pending;  // sends the system still holds when send() returns
  };
  for (const Case c : {Case{"cancel of everything refused", true, 3},
                       Case{"cancel of everything honoured", false, 0}}) {
    SCOPED_TRACE(c.name);
    auto ring = openSendRing();
    ASSERT_TRUE(ring) << ring.error().message();
    ring_ = std::move(*ring);
    udp::socket gate(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    fault::refuseCancelAny(c.refuseCancelAny);
    fault::holdRingSends(static_cast<int>(gate.native_handle()));
    std::vector<Datagram> a{make(0, "a0"), make(0, "a1")};
    std::vector<Datagram> b{make(1, "b0")};
    std::vector<SendRing::Run> runs{{&senders_[0], a}, {&senders_[1], b}};
    send(runs);
    fault::holdRingSends(-1);
    EXPECT_EQ(ring_->pending(), c.pending);
    for (const Datagram& d : {a[0], a[1], b[0]}) {
      if (c.pending != 0) {
        EXPECT_EQ(d.error, std::make_error_code(std::errc::operation_canceled));
      } else {
        EXPECT_FALSE(d.error) << d.error.message();
      }
    }

    // The caller's buffers take another client's bytes, and a second flush goes out meanwhile.
    for (auto& text : texts_) {
      std::ranges::fill(*text, 'X');
    }
    std::vector<Datagram> more0{make(0, "c0")};
    std::vector<Datagram> more2{make(2, "d0")};
    std::vector<SendRing::Run> more{{&senders_[0], more0}, {&senders_[2], more2}};
    send(more);
    EXPECT_FALSE(more0[0].error) << more0[0].error.message();
    EXPECT_FALSE(more2[0].error) << more2[0].error.message();

    // The gate opens: what the system held leaves now, once and as it was given.
    std::error_code ec;
    gate.send_to(asio::buffer("g", 1), gate.local_endpoint(), 0, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(collect(0), (std::vector<std::string>{"a0", "a1", "c0"}));
    EXPECT_EQ(collect(1), (std::vector<std::string>{"b0"}));
    EXPECT_EQ(collect(2), (std::vector<std::string>{"d0"}));

    // The next flush collects the late reports, and the ring goes on.
    std::vector<Datagram> last1{make(1, "e0")};
    std::vector<Datagram> last2{make(2, "f0")};
    std::vector<SendRing::Run> last{{&senders_[1], last1}, {&senders_[2], last2}};
    send(last);
    EXPECT_EQ(ring_->pending(), 0u);
    EXPECT_FALSE(ring_->retired());
    EXPECT_EQ(collect(1), (std::vector<std::string>{"e0"}));
    EXPECT_EQ(collect(2), (std::vector<std::string>{"f0"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Ring, LateSendTest, ::testing::Values(true),
                         [](const auto&) { return "Ring"; });

}  // namespace
}  // namespace turn
