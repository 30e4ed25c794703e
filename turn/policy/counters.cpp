/*
 * Sums per-socket counter sets into a total, and maps stream transports and close reasons to their
 * metrics labels.
 */
#include "turn/policy/counters.hpp"

namespace turn {

// Adds field by field, covering every method-by-answer cell and every drop reason; unsigned
// counters wrap on overflow.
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

// Every value other than Tls, Tcp included, is labeled "tcp".
std::string_view streamTransportName(StreamTransport t) {
  return t == StreamTransport::Tls ? "tls" : "tcp";
}

std::string_view streamCloseName(StreamClose c) {
  switch (c) {
    case StreamClose::ClientClosed:
      return "client_closed";
    case StreamClose::IoError:
      return "io_error";
    case StreamClose::Garbage:
      return "garbage";
    case StreamClose::TooLarge:
      return "too_large";
    case StreamClose::Handshake:
      return "tls_handshake";
    case StreamClose::FirstMessageTimeout:
      return "first_message_timeout";
    case StreamClose::PartialTimeout:
      return "partial_timeout";
    case StreamClose::NoAllocation:
      return "no_allocation";
    case StreamClose::ConnectionCap:
      return "connection_cap";
    case StreamClose::SourceCap:
      return "source_cap";
    case StreamClose::Shutdown:
      return "shutdown";
    case StreamClose::HandshakeBudget:
      return "handshake_budget";
    case StreamClose::Duplicate:
      return "duplicate";
  }
  // Reached only by a value outside the listed enumerators, since every case returns.
  return "unknown";
}

}  // namespace turn
