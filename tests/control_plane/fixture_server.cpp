/*
 * Runs a small HTTP/1.1 server on loopback for the control-plane tests, optionally over TLS,
 * alongside helpers for gzip, scratch directories, a test PKI and free ports. The constructor
 * binds a port the system picks and starts an accept thread, and each accepted connection gets its
 * own thread running serve. serve reads request heads and Content-Length bodies, records every
 * Request, asks the handler for a Reply and writes the answer in the form that Reply describes.
 * One mutex guards the recorded requests, ALPN offers, server names and open descriptors; one
 * condition variable wakes waitForRequests and replies that delay or hang. The destructor sets the
 * stopping flag and shuts every socket down so blocked calls return, then joins all threads before
 * it closes the listener and frees the TLS context.
 */
#include "tests/control_plane/fixture_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zlib.h>

namespace fixture {
namespace {

// Goes through unsigned char because tolower on a negative char is undefined; used for comparing
// header names without regard to case.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Gives only the reason phrase for the status line; any unlisted code, such as 401 or 502, gets
// the word "Status".
std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// A connection's byte stream, plain or TLS.
class Stream {
 public:
  // Takes ownership of the SSL object but not of the fd, which serve closes itself.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
    }
  }
  // Returns the byte count, or -1 for both end of stream and error; serve treats either as the
  // connection closing.
  long read(char* buf, std::size_t n) {
    if (ssl_ != nullptr) {
      const int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r <= 0 ? -1 : r;
    }
    const ssize_t r = ::recv(fd_, buf, n, 0);
    return r <= 0 ? -1 : r;
  }
  // Loops because send and SSL_write may write only part of the data; MSG_NOSIGNAL stops a closed
  // peer from raising SIGPIPE on the plain path. Returns false at the first failed write.
  bool write(std::string_view data) {
    while (!data.empty()) {
      long w;
      if (ssl_ != nullptr) {
        w = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      } else {
        w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (w <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// ALPN callback. The client's list is a series of entries, each a length byte followed by that
// many bytes; every protocol is recorded into the vector serve attached, and http/1.1 is chosen if
// it appears. For the list 2 "h2" 8 "http/1.1", both names are recorded and the second is
// selected.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // Null outside the SSL_accept in serve, in which case nothing is recorded.
  auto* offers = static_cast<std::vector<std::string>*>(SSL_get_app_data(ssl));
  bool http11 = false;
  for (unsigned int i = 0; i < inlen;) {
    const unsigned len = in[i];
    std::string proto(reinterpret_cast<const char*>(in + i + 1), len);
    if (offers != nullptr) {
      offers->push_back(proto);
    }
    if (proto == "http/1.1") {
      http11 = true;
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
    }
    // Steps over the length byte and then the name.
    i += 1 + len;
  }
  // This server speaks HTTP/1.1 only.
  return http11 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// Text up to the first space, or the whole line if there is no space.
std::string Request::method() const { return requestLine.substr(0, requestLine.find(' ')); }

// The text between the first and last spaces: "POST /api HTTP/1.1" gives "/api".
std::string Request::target() const {
  const auto a = requestLine.find(' ');
  const auto b = requestLine.rfind(' ');
  return requestLine.substr(a + 1, b - a - 1);
}

// Names are compared without regard to case, and the first match is returned with leading blanks
// and tabs removed; trailing blanks stay. Lines with no colon are skipped.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& line : headerLines) {
    const auto colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == lower(name)) {
      auto v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return std::nullopt;
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // windowBits of 15 plus 16 makes zlib write a gzip wrapper instead of a zlib one.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Sized from deflateBound plus 32 spare bytes, so a single Z_FINISH call writes the whole
  // stream; the string is then cut to total_out.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Server::Server(Handler handler, std::optional<Tls> tls)
    : handler_(std::move(handler)), tls_(std::move(tls)) {
  // Loads the certificate chain and key from the given files; ALPN selection goes through
  // selectAlpn.
  if (tls_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, tls_->certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, tls_->keyFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
    sslCtx_ = ctx;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] {
    // A client that goes away while the server writes must not end the test process: the
    // server's threads (which inherit this mask) get EPIPE instead of SIGPIPE. The client's own
    // threads keep the default, so a SIGPIPE from the agent's code would still show.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    acceptLoop();
  });
}

Server::~Server() {
  // stopping_ is set before the sockets are shut down, so the accept and serve loops see it as
  // soon as their blocked calls return.
  stopping_ = true;
  {
    std::lock_guard lock(mutex_);
    // Shutting the sockets down ends every blocked accept, read and write at once.
    ::shutdown(listenFd_, SHUT_RDWR);
    for (int fd : openFds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  // Wakes replies that are waiting on a delay or a hang.
  changed_.notify_all();
  // The accept thread is joined first, so threads_ stops growing before it is walked and joined.
  acceptThread_.join();
  for (auto& t : threads_) {
    t.join();
  }
  ::close(listenFd_);
  if (sslCtx_ != nullptr) {
    SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
  }
}

std::string Server::base() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

// Returns a copy made under the lock, so the caller can read it while connections keep adding to
// the list.
std::vector<Request> Server::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool Server::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // serve notifies after recording each request, so the predicate is checked again on every
  // arrival.
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::vector<std::vector<std::string>> Server::alpnOffers() const {
  std::lock_guard lock(mutex_);
  return alpnOffers_;
}

std::vector<std::string> Server::serverNames() const {
  std::lock_guard lock(mutex_);
  return serverNames_;
}

void Server::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // While running, a failed accept is retried; once the destructor has shut the listener down,
    // accept fails and stopping_ ends the loop.
    if (fd < 0) {
      if (stopping_) {
        return;
      }
      continue;
    }
    std::lock_guard lock(mutex_);
    // Checked under the same lock the destructor holds while it shuts descriptors down, so a
    // connection accepted just then is closed here rather than missed by that shutdown.
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    // Connection numbers start at 1 and follow the order of accept.
    const int number = ++connectionCount_;
    threads_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void Server::serve(int fd, int number) {
  SSL* ssl = nullptr;
  std::vector<std::string> offers;
  if (sslCtx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
    SSL_set_fd(ssl, fd);
    // offers lives on this stack only during SSL_accept; the pointer is cleared right afterwards
    // so the callback never sees a vector that is gone.
    SSL_set_app_data(ssl, &offers);
    const bool ok = SSL_accept(ssl) == 1;
    SSL_set_app_data(ssl, nullptr);
    {
      std::lock_guard lock(mutex_);
      // Every handshake, failed or not, adds one entry to each list, so index i in alpnOffers and
      // serverNames refers to the same connection; a missing SNI is recorded as an empty string.
      alpnOffers_.push_back(offers);
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      serverNames_.push_back(name != nullptr ? name : "");
    }
    if (!ok) {
      ERR_clear_error();
      SSL_free(ssl);
      ssl = nullptr;
      std::lock_guard lock(mutex_);
      // Removed from openFds_ and closed under the lock, so the destructor cannot shut down a
      // descriptor number that has since been reused.
      std::erase(openFds_, fd);
      ::close(fd);
      return;
    }
  }
  Stream stream(fd, ssl);
  std::string buffer;
  char chunk[16384];
  bool open = true;
  // Keep-alive: requests are handled in order on one connection until the peer closes, a reply
  // ends the connection, or the server stops.
  while (open && !stopping_) {
    // Reads until the blank line that ends the head; bytes past it stay in buffer as the start of
    // the body or of the next request.
    auto headEnd = buffer.find("\r\n\r\n");
    while (headEnd == std::string::npos) {
      const long n = stream.read(chunk, sizeof chunk);
      if (n <= 0) {
        open = false;
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      headEnd = buffer.find("\r\n\r\n");
    }
    if (!open) {
      break;
    }
    Request req;
    req.connection = number;
    std::string head = buffer.substr(0, headEnd);
    buffer.erase(0, headEnd + 4);
    std::size_t pos = 0;
    bool first = true;
    // The head has no trailing CRLF, so the last line ends at head.size(): for "A\r\nB", pos goes
    // 0, 3, 6, giving lines "A" and "B" and then the loop stops.
    while (pos <= head.size()) {
      auto eol = head.find("\r\n", pos);
      if (eol == std::string::npos) {
        eol = head.size();
      }
      std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      if (first) {
        req.requestLine = line;
        first = false;
      } else {
        req.headerLines.push_back(line);
      }
    }
    // Without Content-Length the body is empty, and strtoull of text that is not a number gives 0;
    // only Content-Length framing is read.
    std::size_t length = 0;
    if (auto cl = req.header("Content-Length")) {
      length = static_cast<std::size_t>(std::strtoull(cl->c_str(), nullptr, 10));
    }
    while (buffer.size() < length) {
      const long n = stream.read(chunk, sizeof chunk);
      if (n <= 0) {
        open = false;
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (!open) {
      break;
    }
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);
    req.received = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      // Recorded, and waiters woken, before the handler runs, so a test sees the request even when
      // its reply hangs.
      requests_.push_back(req);
    }
    changed_.notify_all();

    // The handler is called outside the lock, so it may call requests() itself.
    Reply reply = handler_(req);
    // A hang waits until the server stops; a delay waits that long but ends early on stop, and in
    // either case a stopping server sends no reply.
    if (reply.hang || reply.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      if (reply.hang) {
        changed_.wait(lock, [&] { return stopping_.load(); });
      } else {
        changed_.wait_for(lock, reply.delay, [&] { return stopping_.load(); });
      }
      if (stopping_) {
        break;
      }
    }
    std::string out;
    if (reply.raw) {
      out = *reply.raw;
    } else {
      std::string body;
      // The repeated body is built in memory before sending; 65536 bytes times 256 gives 16 MiB.
      for (std::size_t i = 0; i < reply.bodyRepeat; ++i) {
        body += reply.body;
      }
      // Compression runs after repetition, and Content-Encoding is added to whatever headers the
      // reply already has.
      if (reply.gzip) {
        body = gzip(body);
        reply.headers.emplace_back("Content-Encoding", "gzip");
      }
      out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
      bool hasLength = false;
      for (const auto& [n, v] : reply.headers) {
        out += fmt::format("{}: {}\r\n", n, v);
        hasLength = hasLength || lower(n) == "content-length";
      }
      // Content-Length is added only when the reply sets none, so a reply can declare its own
      // length.
      if (!hasLength) {
        out += fmt::format("Content-Length: {}\r\n", body.size());
      }
      out += "\r\n";
      out += body;
    }
    // A failed write, a close request or a raw reply ends the connection.
    if (!stream.write(out) || reply.close || reply.raw) {
      open = false;
    }
  }
  // Removed from openFds_ under the lock before closing, so the destructor never shuts down a
  // closed or reused descriptor.
  std::lock_guard lock(mutex_);
  std::erase(openFds_, fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "cp-test-XXXXXX").string();
  // mkdtemp replaces the six X characters and creates the directory with mode 0700; on failure
  // path_ stays empty and the destructor removes nothing.
  if (::mkdtemp(tmpl.data()) != nullptr) {
    path_ = tmpl;
  }
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ec);
  }
}

// std::system returns the raw wait status, which is 0 only when the shell exits with status 0.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Makes a self-signed P-256 CA, then two server-auth leaf certificates it signs, each with the
// given subjectAltName; everything is valid for 2 days and written in dir. The && chain stops at
// the first step that fails, and then nullopt is returned.
std::optional<TestPki> makeTestPki(const std::string& dir) {
  // Appended to each openssl command to silence its output.
  const std::string q = " >/dev/null 2>&1";
  auto leaf = [&](const std::string& name, const std::string& san) -> bool {
    std::ofstream(dir + "/" + name + ".ext")
        << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n"
        << "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    // {0} is the directory, {1} the leaf name used for its key, request, extension and certificate
    // files, and {2} the redirect.
    return run(
        fmt::format("cd {0} && openssl req -new -newkey ec -pkeyopt "
                    "ec_paramgen_curve:P-256 -nodes -subj /CN={1} -keyout {1}.key "
                    "-out {1}.csr{2} && openssl x509 -req -in {1}.csr -CA ca.pem -CAkey "
                    "ca.key -CAcreateserial -days 2 -extfile {1}.ext -out {1}.pem{2}",
                    dir, name, q));
  };
  const bool ok =
      run(fmt::format("cd {} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                      "-nodes -subj /CN=relay-agent-test-ca -days 2 -keyout ca.key -out ca.pem "
                      "-addext basicConstraints=critical,CA:TRUE "
                      "-addext keyUsage=critical,keyCertSign,cRLSign{}",
                      dir, q)) &&
      leaf("localhost", "DNS:localhost,IP:127.0.0.1") && leaf("other.example", "DNS:other.example");
  if (!ok) {
    return std::nullopt;
  }
  return TestPki{dir + "/ca.pem",
                 {dir + "/localhost.pem", dir + "/localhost.key"},
                 {dir + "/other.example.pem", dir + "/other.example.key"}};
}

std::uint16_t freePort() {
  // Binds port 0 on loopback, reads back the port the system chose, and closes the socket without
  // listening on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace fixture
