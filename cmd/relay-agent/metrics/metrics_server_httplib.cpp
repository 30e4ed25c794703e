#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <httplib.h>

#include "cmd/relay-agent/metrics/metrics_server.hpp"

namespace agent {
namespace {

// Two workers: a scrape and a health probe at once, and no more threads than that.
constexpr std::size_t kWorkers = 2;
constexpr std::time_t kIoTimeoutSeconds = 5;
// How long start-up waits for the listening thread to take over the bound socket.
constexpr auto kStartWait = std::chrono::seconds(2);

// Why `address` cannot be bound, found by binding it once more: cpp-httplib reports only that
// the bind failed.
std::string bindFailure(const ListenAddress& address) {
  asio::io_context io;
  std::error_code ec;
  const auto ip = asio::ip::make_address(address.host, ec);
  if (ec) {
    return ec.message();
  }
  const asio::ip::tcp::endpoint endpoint(ip, address.port);
  asio::ip::tcp::acceptor probe(io);
  if (probe.open(endpoint.protocol(), ec); ec) {
    return ec.message();
  }
  if (probe.bind(endpoint, ec); ec) {
    return ec.message();
  }
  return "cannot bind";
}

class HttplibMetricsServer final : public MetricsServer {
 public:
  HttplibMetricsServer(std::shared_ptr<httplib::Server> server, ListenAddress bound)
      : server_(std::move(server)), bound_(std::move(bound)) {}
  ~HttplibMetricsServer() override { stop(); }

  ListenAddress address() const override { return bound_; }

  void stop() override {
    if (stopped_.exchange(true)) {
      return;
    }
    try {
      server_->stop();
    } catch (const std::exception&) {
      // Stopping is best effort at shutdown; the process ends right after.
    }
  }

 private:
  std::shared_ptr<httplib::Server> server_;  // shared with the listening thread
  ListenAddress bound_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::expected<std::unique_ptr<MetricsServer>, std::string> startMetricsServer(
    const ListenAddress& address, std::vector<Route> routes) {
  try {
    auto server = std::make_shared<httplib::Server>();
    server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server->set_read_timeout(kIoTimeoutSeconds, 0);
    server->set_write_timeout(kIoTimeoutSeconds, 0);
    server->set_keep_alive_timeout(kIoTimeoutSeconds);
    // SO_REUSEADDR alone: cpp-httplib's default adds SO_REUSEPORT, which would let a second
    // process bind the same port and take half the scrapes instead of failing at start-up.
    server->set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes),
                 sizeof(yes));
    });
    for (Route& route : routes) {
      server->Get(route.path, [answer = std::move(route.answer)](const httplib::Request&,
                                                                 httplib::Response& res) {
        HttpAnswer a = answer();
        res.status = a.status;
        res.set_content(std::move(a.body), a.contentType.c_str());
      });
    }
    server->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          res.status = 500;
          res.set_content("internal error\n", "text/plain");
        });

    ListenAddress bound = address;
    if (address.port == 0) {
      const int port = server->bind_to_any_port(address.host);
      if (port <= 0) {
        return std::unexpected(bindFailure(address));
      }
      bound.port = static_cast<std::uint16_t>(port);
    } else if (!server->bind_to_port(address.host, address.port)) {
      return std::unexpected(bindFailure(address));
    }
    std::thread([server] {
      try {
        server->listen_after_bind();
      } catch (const std::exception&) {
        // The metrics end; the relay goes on.
      }
    }).detach();
    // stop() only acts on a server that listens, so start-up returns once it does.
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (!server->is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::make_unique<HttplibMetricsServer>(std::move(server), std::move(bound));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace agent
