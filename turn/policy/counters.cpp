#include "turn/policy/counters.hpp"

namespace turn {

Counters& Counters::operator+=(const Counters& o) {
  for (std::size_t m = 0; m < kCountedMethods; ++m) {
    for (std::size_t a = 0; a < kAnswers; ++a) {
      requests[m][a] += o.requests[m][a];
    }
  }
  staleNonces += o.staleNonces;
  badIntegrity += o.badIntegrity;
  toPeers += o.toPeers;
  toClients += o.toClients;
  for (std::size_t d = 0; d < kDrops; ++d) {
    drops[d] += o.drops[d];
  }
  return *this;
}

}  // namespace turn
