#pragma once

// TURN over TLS (RFC 5766 section 2.1, RFC 7443 for ALPN "stun.turn"): the server's certificate
// and key, re-read when their files change so that a renewal needs no restart, and the TLS
// session of each connection. Linux builds it on OpenSSL; a build without it refuses.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "turn/stream/stream_socket.hpp"

namespace turn {

/// The text a build without TLS refuses with.
inline constexpr std::string_view kNoTls = "TLS is not available in this build";

/// What a look at changed TLS files came to: the line to log, and whether the new pair was
/// refused, which an operator must see even when warnings are not written.
struct TlsReload {
  bool refused = false;
  std::string line;
};

/// A TLS server's certificate chain and key: TLS 1.2 and 1.3 only, ECDHE key exchange, no
/// client certificates, ALPN "stun.turn" taken when offered and never required.
class TlsServer {
 public:
  virtual ~TlsServer() = default;

  /// Re-reads the two files when either changed since the last look. A new pair that loads
  /// serves new connections from now on (live ones keep theirs); one that does not keeps the
  /// previous pair. Returns what to log about a change, once per change; nothing when the
  /// files are as they were.
  virtual std::optional<TlsReload> reload() = 0;
  /// A TLS session over `socket` with the current pair, its handshake still to come. Error:
  /// the library's text.
  virtual std::expected<std::unique_ptr<StreamSocket>, std::string> accept(
      asio::ip::tcp::socket socket) = 0;
};

/// Which file a loading error is about.
enum class TlsFile { Certificate, Key, Pair };

/// Why a pair could not be loaded: the file it is about and the library's or the system's text.
struct TlsLoadError {
  TlsFile file = TlsFile::Pair;
  std::string text;
};

/// Loads `certFile` (PEM: the certificate, then its chain) and `keyFile` (PEM private key).
/// Error: a file that cannot be read, is not PEM of its kind, or a key that does not match the
/// certificate; kNoTls in a build without TLS.
std::expected<std::shared_ptr<TlsServer>, TlsLoadError> loadTlsServer(const std::string& certFile,
                                                                      const std::string& keyFile);

}  // namespace turn
