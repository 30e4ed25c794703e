// bench-echo: the benchmark's UDP echo peer. Every datagram goes back to its sender, a batch of
// them per receive and per send, so that the peer is never what limits a run.
//
//   bench-echo --bind IP:PORT [--max-seconds N]
//
// Prints "ready <port>" once bound, then serves until N seconds (default 900) have passed.

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/batch_io.hpp"
#include "bench/cli.hpp"

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  const auto bind = bench::parseEndpoint(args.text("bind", "0.0.0.0:0"));
  const auto maxSeconds = args.number("max-seconds", 900);
  if (!bind || !args.ok()) {
    std::fprintf(stderr, "usage: bench-echo --bind IP:PORT [--max-seconds N]\n%s\n",
                 args.error().c_str());
    return 2;
  }
  auto fd = bench::openUdp(*bind, 4 << 20);
  if (!fd) {
    std::fprintf(stderr, "bench-echo: %s\n", fd.error().c_str());
    return 1;
  }
  auto poller = bench::Poller::create();
  if (!poller || !poller->watch(*fd, 0)) {
    std::fprintf(stderr, "bench-echo: cannot poll\n");
    return 1;
  }
  std::printf("ready %u\n", bench::localEndpoint(*fd).port());
  std::fflush(stdout);

  constexpr std::size_t kBatch = 64;
  std::vector<std::vector<std::uint8_t>> bufs(kBatch, std::vector<std::uint8_t>(65536));
  std::array<bench::Packet, kBatch> packets;
  std::array<std::uint64_t, 4> tags{};
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<long>(maxSeconds));
  while (std::chrono::steady_clock::now() < end) {
    if (poller->wait(tags, std::chrono::milliseconds(200)) == 0) {
      continue;
    }
    for (;;) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        packets[i] = bench::receiveSlot(bufs[i].data(), bufs[i].size());
      }
      auto got = bench::receiveBatch(*fd, packets);
      if (!got || *got == 0) {
        break;
      }
      // Back to each sender as it came: size and address are those received.
      (void)bench::sendBatch(*fd, std::span(packets.data(), *got));
      if (*got < kBatch) {
        break;
      }
    }
  }
  bench::closeFd(*fd);
  return 0;
}
