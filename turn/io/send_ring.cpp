#include "turn/io/send_ring.hpp"

#include <atomic>

namespace turn {
namespace {

// Set only by tests; read once per submission.
std::atomic<int> holdFd{-1};
std::atomic<bool> refuseAny{false};

}  // namespace

void sendRuns(std::span<SendRing::Run> runs) {
  for (SendRing::Run& run : runs) {
    sendBatch(*run.socket, run.datagrams);
  }
}

namespace fault {

void holdRingSends(int fd) { holdFd.store(fd, std::memory_order_relaxed); }
void refuseCancelAny(bool refuse) { refuseAny.store(refuse, std::memory_order_relaxed); }
int ringHold() { return holdFd.load(std::memory_order_relaxed); }
bool cancelAnyRefused() { return refuseAny.load(std::memory_order_relaxed); }

}  // namespace fault

}  // namespace turn
