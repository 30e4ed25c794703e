#include "turn/io/send_ring.hpp"

namespace turn {

void sendRuns(std::span<SendRing::Run> runs) {
  for (SendRing::Run& run : runs) {
    sendBatch(*run.socket, run.datagrams);
  }
}

}  // namespace turn
