#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "turn/stream/tls.hpp"

namespace turn {
namespace {

// Mozilla's "intermediate" TLS 1.2 suites, less the finite-field DHE ones: ECDHE only. TLS 1.3
// keeps OpenSSL's own list, which is the same three AEAD suites.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:prime256v1:secp384r1";
// RFC 7443: the ALPN protocol ID of TURN, as a length-prefixed list.
constexpr unsigned char kAlpn[] = {9, 's', 't', 'u', 'n', '.', 't', 'u', 'r', 'n'};

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using Ssl = std::unique_ptr<SSL, SslFree>;

// The library's text for the first error it queued, and the queue emptied.
std::string lastError(std::string_view fallback) {
  // The first error queued is the one that says what was wrong ("no start line"); the later
  // ones only say which layer gave up ("PEM lib").
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) {
    return std::string(fallback);
  }
  char text[256];
  ERR_error_string_n(first, text, sizeof(text));
  return text;
}

// Which version of a file was read: a renewal replaces or rewrites it, so one of these moves.
struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const Stamp& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

std::optional<Stamp> stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// Whether `path` can be opened for reading; the system's text when not, so that a missing file
// is named as missing rather than as a PEM error.
std::expected<void, std::string> readable(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kAlpn, sizeof(kAlpn), in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    // A client that offers other protocols only is served all the same, without ALPN.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::expected<Ctx, TlsLoadError> buildContext(const std::string& certFile,
                                              const std::string& keyFile) {
  ERR_clear_error();
  if (auto r = readable(certFile); !r) {
    return std::unexpected(TlsLoadError{TlsFile::Certificate, r.error()});
  }
  if (auto r = readable(keyFile); !r) {
    return std::unexpected(TlsLoadError{TlsFile::Key, r.error()});
  }
  Ctx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    return std::unexpected(TlsLoadError{TlsFile::Pair, lastError("cannot make a TLS context")});
  }
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // A client that ends the connection without a close_notify, as many do, has closed it: the
  // stream is framed by lengths, so a cut loses at most the message in flight.
  SSL_CTX_set_options(
      c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Idle connections give their record buffers back; a write may stop part way and go on from
  // wherever the output queue has moved its bytes to.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                          SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  // Resumption by ticket only: a server-side cache would grow with every stranger's handshake.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_set_cipher_list(c, kCiphers) != 1 || SSL_CTX_set1_groups_list(c, kGroups) != 1) {
    return std::unexpected(TlsLoadError{TlsFile::Pair, lastError("cannot set the ciphers")});
  }
  SSL_CTX_set_alpn_select_cb(c, selectAlpn, nullptr);
  if (SSL_CTX_use_certificate_chain_file(c, certFile.c_str()) != 1) {
    return std::unexpected(TlsLoadError{TlsFile::Certificate, lastError("not a PEM certificate")});
  }
  if (SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The library checks the key against the certificate as it takes it: a key of its own
    // that belongs to another certificate is the pair's fault, not the key file's.
    const unsigned long code = ERR_peek_last_error();
    const bool mismatch =
        ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH;
    return std::unexpected(
        TlsLoadError{mismatch ? TlsFile::Pair : TlsFile::Key, lastError("not a PEM private key")});
  }
  if (SSL_CTX_check_private_key(c) != 1) {
    return std::unexpected(
        TlsLoadError{TlsFile::Pair, lastError("the key does not match the certificate")});
  }
  return ctx;
}

// The session's socket layer: reads and writes on the connection's descriptor as OpenSSL's own
// socket layer does, except that a write sends with MSG_NOSIGNAL, so a write to a connection
// the client reset fails with EPIPE instead of raising SIGPIPE, whose default ends the process.
struct SocketEnd {
  int fd = -1;
  bool eof = false;  // a read saw the end of the stream
};

SocketEnd* endOf(BIO* b) { return static_cast<SocketEnd*>(BIO_get_data(b)); }

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

int socketWrite(BIO* b, const char* from, int n) {
  BIO_clear_retry_flags(b);
  const ssize_t r = ::send(endOf(b)->fd, from, static_cast<std::size_t>(n), MSG_NOSIGNAL);
  if (r < 0) {
    if (wouldBlock(errno)) {
      BIO_set_retry_write(b);
    }
    return -1;
  }
  return static_cast<int>(r);
}

int socketRead(BIO* b, char* into, int n) {
  BIO_clear_retry_flags(b);
  if (into == nullptr || n <= 0) {
    return 0;
  }
  const ssize_t r = ::recv(endOf(b)->fd, into, static_cast<std::size_t>(n), 0);
  if (r < 0) {
    if (wouldBlock(errno)) {
      BIO_set_retry_read(b);
    }
    return -1;
  }
  if (r == 0) {
    // What the record layer asks to tell a client's plain close from a read that would block.
    endOf(b)->eof = true;
  }
  return static_cast<int>(r);
}

long socketCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return endOf(b) != nullptr && endOf(b)->eof ? 1 : 0;
    default:
      return 0;
  }
}

int socketCreate(BIO* b) {
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

int socketDestroy(BIO* b) {
  delete endOf(b);
  BIO_set_data(b, nullptr);
  return 1;
}

// Made once, for the life of the process; null when the library cannot make it.
const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                     "relay stream socket");
    if (m == nullptr || BIO_meth_set_write(m, socketWrite) != 1 ||
        BIO_meth_set_read(m, socketRead) != 1 || BIO_meth_set_ctrl(m, socketCtrl) != 1 ||
        BIO_meth_set_create(m, socketCreate) != 1 ||
        BIO_meth_set_destroy(m, socketDestroy) != 1) {
      BIO_meth_free(m);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

// A socket layer over `fd` (not owned: the connection closes it). Null when the library fails.
BIO* socketBio(int fd) {
  const BIO_METHOD* method = socketMethod();
  if (method == nullptr) {
    return nullptr;
  }
  BIO* b = BIO_new(method);
  if (b == nullptr) {
    return nullptr;
  }
  BIO_set_data(b, new SocketEnd{.fd = fd});
  BIO_set_init(b, 1);
  return b;
}

StreamStep stepOf(SSL* ssl, int ret) {
  const int err = SSL_get_error(ssl, ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return StreamStep::of(StreamStep::State::WantRead);
    case SSL_ERROR_WANT_WRITE:
      return StreamStep::of(StreamStep::State::WantWrite);
    case SSL_ERROR_ZERO_RETURN:
      return StreamStep::of(StreamStep::State::Closed);
    case SSL_ERROR_SYSCALL: {
      const int e = errno;
      ERR_clear_error();
      if (e == 0 || e == ECONNRESET || e == EPIPE) {
        return StreamStep::of(StreamStep::State::Closed);
      }
      return StreamStep::failed(std::strerror(e));
    }
    default:
      return StreamStep::failed(lastError("TLS error"));
  }
}

class TlsStream final : public StreamSocket {
 public:
  TlsStream(asio::ip::tcp::socket socket, Ssl ssl) : socket_(std::move(socket)), ssl_(std::move(ssl)) {}

  StreamStep handshake() override {
    ERR_clear_error();
    const int r = SSL_accept(ssl_.get());
    if (r == 1) {
      return {};
    }
    return stepOf(ssl_.get(), r);
  }

  StreamStep read(std::span<std::uint8_t> into) override {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_.get(), into.data(), into.size(), &n);
    if (r == 1) {
      return StreamStep::moved(n);
    }
    return stepOf(ssl_.get(), r);
  }

  StreamStep write(ByteView from) override {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_write_ex(ssl_.get(), from.data(), from.size(), &n);
    if (r == 1) {
      return StreamStep::moved(n);
    }
    return stepOf(ssl_.get(), r);
  }

  void shutdown() override {
    ERR_clear_error();
    if (SSL_is_init_finished(ssl_.get()) == 1) {
      (void)SSL_shutdown(ssl_.get());
    }
    ERR_clear_error();
  }

  asio::ip::tcp::socket& socket() override { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  Ssl ssl_;
};

class OpenSslServer final : public TlsServer {
 public:
  OpenSslServer(std::string certFile, std::string keyFile, Ctx ctx, Stamp cert, Stamp key)
      : certFile_(std::move(certFile)),
        keyFile_(std::move(keyFile)),
        ctx_(std::move(ctx)),
        certStamp_(cert),
        keyStamp_(key) {}

  std::optional<TlsReload> reload() override {
    const auto cert = stampOf(certFile_);
    const auto key = stampOf(keyFile_);
    if (cert == certStamp_ && key == keyStamp_) {
      return std::nullopt;
    }
    certStamp_ = cert;
    keyStamp_ = key;
    auto ctx = buildContext(certFile_, keyFile_);
    if (!ctx) {
      return TlsReload{
          .refused = true,
          .line = fmt::format("TLS certificate {} and key {} changed but cannot be loaded, "
                              "serving the previous pair: {}",
                              certFile_, keyFile_, ctx.error().text)};
    }
    ctx_ = std::move(*ctx);
    return TlsReload{.line = fmt::format("TLS certificate {} and key {} reloaded", certFile_,
                                         keyFile_)};
  }

  std::expected<std::unique_ptr<StreamSocket>, std::string> accept(
      asio::ip::tcp::socket socket) override {
    ERR_clear_error();
    std::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) {
      return std::unexpected(ec.message());
    }
    // The session holds its own reference to the context, so a reload never pulls the pair
    // from under a live connection.
    Ssl ssl(SSL_new(ctx_.get()));
    if (!ssl) {
      return std::unexpected(lastError("cannot make a TLS session"));
    }
    BIO* bio = socketBio(static_cast<int>(socket.native_handle()));
    if (bio == nullptr) {
      return std::unexpected(lastError("cannot make a TLS session's socket layer"));
    }
    // The session owns the socket layer from here on, for reading and writing alike.
    SSL_set_bio(ssl.get(), bio, bio);
    SSL_set_accept_state(ssl.get());
    return std::make_unique<TlsStream>(std::move(socket), std::move(ssl));
  }

 private:
  std::string certFile_;
  std::string keyFile_;
  Ctx ctx_;
  std::optional<Stamp> certStamp_;
  std::optional<Stamp> keyStamp_;
};

}  // namespace

std::expected<std::shared_ptr<TlsServer>, TlsLoadError> loadTlsServer(const std::string& certFile,
                                                                      const std::string& keyFile) {
  const auto cert = stampOf(certFile);
  const auto key = stampOf(keyFile);
  auto ctx = buildContext(certFile, keyFile);
  if (!ctx) {
    return std::unexpected(std::move(ctx.error()));
  }
  return std::make_shared<OpenSslServer>(certFile, keyFile, std::move(*ctx), cert.value_or(Stamp{}),
                                         key.value_or(Stamp{}));
}

}  // namespace turn
