#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <unordered_set>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "cmd/relay-agent/metrics/metrics_server.hpp"
#include "turn/wire/address.hpp"

namespace agent {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// How long stop() waits for the server's thread to close the port.
constexpr auto kStopWait = std::chrono::seconds(2);
// After an accept fails (no descriptor left), the next try waits this long; the connection
// stays in the listen queue meanwhile, and the thread does not spin on it.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// RFC 9110 §5.6.2: tchar.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::ranges::all_of(s, isTokenChar); }

// Field values and targets: visible characters, spaces and tabs; no other control character.
bool isFieldText(std::string_view s) {
  return std::ranges::none_of(s, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

struct RequestLine {
  std::string_view method;
  std::string_view path;  // without the query
};

// The request line of `head` (every line ending in CRLF, the blank line not included), once
// every line of it is well formed (RFC 9112 §3 and §5); nothing when one is not.
std::optional<RequestLine> parseHead(std::string_view head) {
  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) {
    return std::nullopt;
  }
  RequestLine r;
  r.method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(r.method) || !target.starts_with('/') || !isFieldText(target) ||
      target.find(' ') != std::string_view::npos ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return std::nullopt;
  }
  r.path = target.substr(0, target.find('?'));
  for (std::size_t at = lineEnd + 2; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view field = head.substr(at, end - at);
    const std::size_t colon = field.find(':');
    // A name without a colon, with white space before the colon (RFC 9112 §5.1), or a line
    // folded onto the one before it is refused, as is a bare CR inside a line.
    if (colon == std::string_view::npos || !isToken(field.substr(0, colon)) ||
        !isFieldText(field.substr(colon + 1))) {
      return std::nullopt;
    }
    at = end + 2;
  }
  return r;
}

class Connection;

// What the server's thread owns: the event loop, the port, the routes and the places taken.
// Every member but `io` is touched on the server's thread only.
struct State : std::enable_shared_from_this<State> {
  State(std::vector<Route> r, MetricsServerLimits l, std::function<void()> refused)
      : routes(std::move(r)), limits(l), onRefused(std::move(refused)) {}

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::vector<Route> routes;
  MetricsServerLimits limits;
  std::function<void()> onRefused;
  bool stopping = false;
  // The connections being served (not owned: each lives as long as its pending operations)
  // and how many of them each source holds, keyed by turn::sourceKey() as the relay's own
  // listeners count them.
  std::unordered_set<Connection*> live;
  std::map<turn::IpKey, std::size_t> perSource;

  void accept();
  void admit(tcp::socket socket);
  void release(Connection* c, const turn::IpKey& source);
  void shutdown();
};

// One connection: its request head, within the head time and the head bound, then one answer,
// within the answer time, and the close.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<State> state, tcp::socket socket, turn::IpKey source)
      : state_(std::move(state)),
        socket_(std::move(socket)),
        source_(std::move(source)),
        timer_(state_->io),
        head_(state_->limits.headBytes) {}
  // A connection whose pending operation was dropped without running (an exception out of a
  // handler) still gives its place back.
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    deadline_ = Clock::now() + state_->limits.headTime;
    watchDeadline();
    read();
  }

  void close() {
    if (closed_) {
      return;
    }
    closed_ = true;
    std::error_code ec;
    socket_.close(ec);
    timer_.cancel();
    state_->release(this, source_);
  }

 private:
  void watchDeadline() {
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](std::error_code) {
      if (self->closed_) {
        return;
      }
      if (self->deadline_ > Clock::now()) {
        return self->watchDeadline();  // the answer moved it
      }
      self->close();
    });
  }

  void read() {
    socket_.async_read_some(asio::buffer(head_.data() + got_, head_.size() - got_),
                            [self = shared_from_this()](std::error_code ec, std::size_t n) {
                              if (self->closed_) {
                                return;
                              }
                              if (ec) {
                                return self->close();
                              }
                              // The blank line may straddle two reads.
                              const std::size_t from = self->got_ >= 3 ? self->got_ - 3 : 0;
                              self->got_ += n;
                              const std::string_view seen(self->head_.data(), self->got_);
                              const std::size_t blank = seen.find("\r\n\r\n", from);
                              if (blank != std::string_view::npos) {
                                return self->serve(seen.substr(0, blank + 2));
                              }
                              if (self->got_ == self->head_.size()) {
                                return self->answer(400, kTextType, "request head too large\n",
                                                    false);
                              }
                              self->read();
                            });
  }

  void serve(std::string_view head) {
    const auto request = parseHead(head);
    if (!request) {
      return answer(400, kTextType, "bad request\n", false);
    }
    const bool headOnly = request->method == "HEAD";
    if (request->method != "GET" && !headOnly) {
      return answer(405, kTextType, "method not allowed\n", false, "Allow: GET, HEAD\r\n");
    }
    const auto route = std::ranges::find(state_->routes, request->path, &Route::path);
    if (route == state_->routes.end()) {
      return answer(404, kTextType, "not found\n", headOnly);
    }
    HttpAnswer a;
    try {
      a = route->answer();
    } catch (const std::exception&) {
      a = HttpAnswer{500, std::string(kTextType), "internal error\n"};
    }
    answer(a.status, a.contentType, std::move(a.body), headOnly);
  }

  void answer(int status, std::string_view type, std::string body, bool headOnly,
              std::string_view extra = {}) {
    out_ = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
    if (!type.empty()) {
      out_ += fmt::format("Content-Type: {}\r\n", type);
    }
    out_ += fmt::format("Content-Length: {}\r\nConnection: close\r\n{}\r\n", body.size(), extra);
    if (!headOnly) {
      out_ += body;
    }
    deadline_ = Clock::now() + state_->limits.answerTime;
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](std::error_code ec, std::size_t) {
                        if (self->closed_) {
                          return;
                        }
                        if (!ec) {
                          self->socket_.shutdown(tcp::socket::shutdown_send, ec);
                        }
                        self->close();
                      });
  }

  std::shared_ptr<State> state_;
  tcp::socket socket_;
  turn::IpKey source_;  // turn::sourceKey() of the client
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  std::vector<char> head_;
  std::size_t got_ = 0;
  std::string out_;
  bool closed_ = false;
};

void State::accept() {
  acceptor.async_accept([self = shared_from_this()](std::error_code ec, tcp::socket socket) {
    if (self->stopping) {
      return;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted) {
        return;
      }
      self->retry.expires_after(kAcceptRetry);
      self->retry.async_wait([self](std::error_code waited) {
        if (!waited && !self->stopping) {
          self->accept();
        }
      });
      return;
    }
    // The next accept is waiting before this one is admitted, so nothing that goes wrong in
    // admitting it can stop the accepting.
    self->accept();
    self->admit(std::move(socket));
  });
}

void State::admit(tcp::socket socket) {
  std::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) {
    return;  // already gone; the socket closes here
  }
  const turn::IpKey source = turn::sourceKey(peer.address());
  const auto held = perSource.find(source);
  const std::size_t fromSource = held == perSource.end() ? 0 : held->second;
  if (live.size() >= limits.connections || fromSource >= limits.connectionsPerSource) {
    // Taken from the listen queue and closed at once, so a flood holds no descriptor here and
    // the queue never fills with connections that wait for a place. Counted first, so that
    // whoever sees the close sees it counted.
    if (onRefused) {
      onRefused();
    }
    socket.close(ec);
    return;
  }
  auto c = std::make_shared<Connection>(shared_from_this(), std::move(socket), source);
  live.insert(c.get());
  ++perSource[source];
  c->start();
}

void State::release(Connection* c, const turn::IpKey& source) {
  live.erase(c);
  const auto held = perSource.find(source);
  if (held != perSource.end() && --held->second == 0) {
    perSource.erase(held);
  }
}

void State::shutdown() {
  stopping = true;
  std::error_code ec;
  acceptor.close(ec);
  retry.cancel();
  // close() takes each out of `live`.
  const std::vector<Connection*> open(live.begin(), live.end());
  for (Connection* c : open) {
    c->close();
  }
}

class AsioMetricsServer final : public MetricsServer {
 public:
  AsioMetricsServer(std::shared_ptr<State> state, ListenAddress bound)
      : state_(std::move(state)), bound_(std::move(bound)) {}
  ~AsioMetricsServer() override { stop(); }

  ListenAddress address() const override { return bound_; }

  void stop() override {
    if (stopped_.exchange(true)) {
      return;
    }
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(state_->io, [state = state_, closed] {
      state->shutdown();
      closed->set_value();
    });
    // Bounded: a thread that has already ended never runs it.
    done.wait_for(kStopWait);
  }

 private:
  std::shared_ptr<State> state_;  // shared with the server's thread
  ListenAddress bound_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::expected<std::unique_ptr<MetricsServer>, std::string> startMetricsServer(
    const ListenAddress& address, std::vector<Route> routes, MetricsServerLimits limits,
    std::function<void()> onRefused) {
  std::error_code ec;
  const auto ip = asio::ip::make_address(address.host, ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  limits.headBytes = std::max<std::size_t>(limits.headBytes, 4);
  auto state = std::make_shared<State>(std::move(routes), limits, std::move(onRefused));
  const tcp::endpoint endpoint(ip, address.port);
  tcp::acceptor& acceptor = state->acceptor;
  // SO_REUSEADDR alone, so a restart binds while old connections linger in TIME_WAIT; never
  // SO_REUSEPORT, which would let a second process bind the same port and take half the scrapes
  // instead of failing at start-up.
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    return std::unexpected(ec.message());
  }
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    return std::unexpected(ec.message());
  }
  if (acceptor.bind(endpoint, ec); ec) {
    return std::unexpected(ec.message());
  }
  if (acceptor.listen(tcp::acceptor::max_listen_connections, ec); ec) {
    return std::unexpected(ec.message());
  }
  ListenAddress bound = address;
  bound.port = acceptor.local_endpoint(ec).port();
  if (ec) {
    return std::unexpected(ec.message());
  }
  state->accept();
  try {
    std::thread([state] {
      // An answer that throws is caught where it is built; anything else that escapes a
      // handler ends that handler alone, and the server goes on.
      for (;;) {
        try {
          state->io.run();
          return;
        } catch (const std::exception&) {
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::make_unique<AsioMetricsServer>(std::move(state), std::move(bound));
}

}  // namespace agent
