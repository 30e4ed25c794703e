#pragma once

// A plain-HTTP server on 127.0.0.1 for the Windows tests of the HTTP transport, on Asio alone
// (the Linux tests' server needs OpenSSL and zlib, which the Windows build does not have). It
// records every request and answers each through the handler, one thread per connection.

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

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace wintest {

/// One request as received.
struct Request {
  int connection = 0;  // number of the TCP connection it came on, from 1
  std::string requestLine;
  std::vector<std::string> headerLines;  // in order, without CRLF
  std::string body;

  /// The first value of a header (name in any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

/// How the server answers one request.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;  // send the body gzip-encoded
  bool hang = false;  // never answer (until the server stops)
};

class Server {
 public:
  using Handler = std::function<Reply(const Request&)>;

  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:<port>".
  std::string base() const;
  std::vector<Request> requests() const;
  int connections() const { return connections_.load(); }

 private:
  void acceptLoop();
  void serve(std::shared_ptr<asio::ip::tcp::socket> socket, int number);

  Handler handler_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

/// `data` as a gzip member (RFC 1952) of stored deflate blocks: valid gzip that any decoder
/// must read, made without a compressor.
std::string gzipStored(std::string_view data);

}  // namespace wintest
