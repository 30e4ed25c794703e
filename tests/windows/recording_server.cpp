/*
 * Implements the recording server and the stored-gzip encoder. acceptLoop runs on its own thread
 * and starts one serve thread per connection; serve parses requests off a byte buffer in turn,
 * records each under mutex_, then answers through the handler. The destructor unblocks every
 * thread with stopping_, stopped_ and socket closes before joining them.
 */
#include "tests/windows/recording_server.hpp"

#include <algorithm>
#include <cstdlib>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "internal/textutil/textutil.hpp"
#include "turn/wire/crc32.hpp"

namespace wintest {

// Names compare ASCII-case-insensitively and the first match wins; the value is trimmed, so
// "content-length:  5 " gives "5".
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& line : headerLines) {
    const auto colon = line.find(':');
    if (colon != std::string::npos &&
        textutil::lowerAscii(line.substr(0, colon)) == textutil::lowerAscii(name)) {
      return std::string(textutil::trimAscii(std::string_view(line).substr(colon + 1)));
    }
  }
  return std::nullopt;
}

std::string gzipStored(std::string_view data) {
  // Header: magic, deflate, no flags, no time, no extra flags, unknown OS.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t at = 0;
  // A do-while, so empty data still yields one final block of LEN 0; 70000 bytes give blocks of
  // 65535 and 4465, only the second marked final.
  do {
    const std::size_t n = std::min<std::size_t>(data.size() - at, 0xffff);
    const bool last = at + n == data.size();
    // Stored block (RFC 1951 §3.2.4): BFINAL and BTYPE 00, then LEN and its complement.
    out.push_back(last ? '\x01' : '\x00');
    const auto len = static_cast<std::uint16_t>(n);
    // NLEN is LEN's one's complement, both little-endian: LEN 5 goes out as 05 00 fa ff.
    const auto nlen = static_cast<std::uint16_t>(~len);
    out.push_back(static_cast<char>(len & 0xff));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(nlen & 0xff));
    out.push_back(static_cast<char>(nlen >> 8));
    out.append(data.substr(at, n));
    at += n;
  } while (at < data.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const std::uint32_t crc = turn::crc32({turn::ByteView(bytes, data.size())});
  const auto size = static_cast<std::uint32_t>(data.size());
  // Trailer: the CRC-32 of the data, then its size modulo 2^32, each little-endian.
  for (std::uint32_t v : {crc, size}) {
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
  }
  return out;
}

Server::Server(Handler handler) : handler_(std::move(handler)) {
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(at.protocol());
  acceptor_.bind(at);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// stopping_ goes first so the errors caused by the closes below end acceptLoop and serve rather
// than being retried; the accept thread is joined first because it alone grows threads_.
Server::~Server() {
  stopping_ = true;
  {
    std::lock_guard lock(mutex_);
    std::error_code ignored;
    acceptor_.close(ignored);
    for (auto& s : sockets_) {
      s->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
  }
  stopped_.notify_all();
  acceptThread_.join();
  for (auto& t : threads_) {
    t.join();
  }
}

std::string Server::base() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<Request> Server::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void Server::acceptLoop() {
  while (!stopping_) {
    auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
    std::error_code ec;
    acceptor_.accept(*socket, ec);
    if (ec) {
      if (stopping_) {
        return;
      }
      continue;
    }
    std::lock_guard lock(mutex_);
    sockets_.push_back(socket);
    const int number = ++connections_;
    threads_.emplace_back([this, socket, number] { serve(socket, number); });
  }
}

void Server::serve(std::shared_ptr<asio::ip::tcp::socket> socket, int number) {
  std::string buffer;
  char chunk[16384];
  std::error_code ec;
  const auto readMore = [&] {
    const std::size_t n = socket->read_some(asio::buffer(chunk), ec);
    buffer.append(chunk, n);
    return !ec;
  };
  // Several requests may come on one connection; bytes left in buffer after one request begin the
  // next.
  while (!stopping_) {
    auto headEnd = buffer.find("\r\n\r\n");
    while (headEnd == std::string::npos) {
      if (!readMore()) {
        return;
      }
      headEnd = buffer.find("\r\n\r\n");
    }
    Request req;
    req.connection = number;
    std::string_view head(buffer.data(), headEnd);
    bool first = true;
    while (!head.empty() || first) {
      const auto eol = head.find("\r\n");
      const std::string line(head.substr(0, eol));
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      if (first) {
        req.requestLine = line;
        first = false;
      } else {
        req.headerLines.push_back(line);
      }
    }
    buffer.erase(0, headEnd + 4);
    std::size_t length = 0;
    // Without a Content-Length the body is empty; an unreadable value parses as 0.
    if (auto cl = req.header("Content-Length")) {
      length = static_cast<std::size_t>(std::strtoull(cl->c_str(), nullptr, 10));
    }
    while (buffer.size() < length) {
      if (!readMore()) {
        return;
      }
    }
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);
    {
      // Recorded before the handler runs, so a hanging reply still shows in requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    Reply reply = handler_(req);
    if (reply.hang) {
      std::unique_lock lock(mutex_);
      // The destructor sets stopping_ before taking mutex_ to notify, so this wait cannot miss the
      // wake-up; the request then stays unanswered.
      stopped_.wait(lock, [this] { return stopping_.load(); });
      return;
    }
    const std::string body = reply.gzip ? gzipStored(reply.body) : reply.body;
    std::string out = fmt::format("HTTP/1.1 {} Status\r\n", reply.status);
    for (const auto& [name, value] : reply.headers) {
      out += fmt::format("{}: {}\r\n", name, value);
    }
    if (reply.gzip) {
      out += "Content-Encoding: gzip\r\n";
    }
    // Content-Length is always sent, counting the possibly gzipped body, so the client knows where
    // the reply ends and can reuse the connection.
    out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    out += body;
    asio::write(*socket, asio::buffer(out), ec);
    if (ec) {
      return;
    }
  }
}

}  // namespace wintest
