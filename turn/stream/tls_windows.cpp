#include "turn/stream/tls.hpp"

namespace turn {

std::expected<std::shared_ptr<TlsServer>, TlsLoadError> loadTlsServer(const std::string&,
                                                                      const std::string&) {
  return std::unexpected(TlsLoadError{.file = TlsFile::Pair, .text = std::string(kNoTls)});
}

}  // namespace turn
