#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fixture {

/// One request as the server received it, byte for byte.
struct Request {
  int connection = 0;  // number of the TCP connection it came on, from 1
  std::string requestLine;
  std::vector<std::string> headerLines;  // in order, without CRLF
  std::string body;
  std::chrono::steady_clock::time_point received;

  std::string method() const;
  std::string target() const;
  /// The first value of a header (name in any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

/// How the server answers one request.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;                   // send the body gzip-encoded
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hang = false;                   // never answer (until the server stops)
  std::optional<std::string> raw;      // bytes sent instead of a formed answer
  bool close = false;                  // close the connection after the answer
  std::size_t bodyRepeat = 1;          // the body sent this many times (big answers)
};

/// A local HTTP (or HTTPS) server on 127.0.0.1 and a port the system picks. It records every
/// request and answers each one through the handler, on a thread per connection.
class Server {
 public:
  using Handler = std::function<Reply(const Request&)>;
  struct Tls {
    std::string certFile;
    std::string keyFile;
  };

  explicit Server(Handler handler, std::optional<Tls> tls = std::nullopt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:<port>" (or https).
  std::string base() const;
  std::vector<Request> requests() const;
  /// Waits until `n` requests have arrived or `limit` has passed; true when they have.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const;
  /// TLS only: the ALPN protocols each client offered, and the server names (SNI) it sent.
  std::vector<std::vector<std::string>> alpnOffers() const;
  std::vector<std::string> serverNames() const;
  int connections() const { return connectionCount_.load(); }

 private:
  void acceptLoop();
  void serve(int fd, int number);

  Handler handler_;
  std::optional<Tls> tls_;
  void* sslCtx_ = nullptr;  // SSL_CTX*, owned
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connectionCount_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
  std::vector<int> openFds_;
  std::vector<std::vector<std::string>> alpnOffers_;
  std::vector<std::string> serverNames_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

/// gzip-encodes `data`.
std::string gzip(std::string_view data);

/// A scratch directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// Runs a shell command; true when it exits with status 0.
bool run(const std::string& command);

/// A test CA and two server certificates it signed, made with openssl in `dir`: one for
/// "localhost" and 127.0.0.1, one for "other.example" only.
struct TestPki {
  std::string caFile;
  Server::Tls localhost;
  Server::Tls otherHost;
};
std::optional<TestPki> makeTestPki(const std::string& dir);

/// A port that was free a moment ago on 127.0.0.1, picked by the system.
std::uint16_t freePort();

}  // namespace fixture
