// A TURN server on 127.0.0.1 with one fixed credential, for the real-client checks: prints
// "port <n>" and serves until its standard input closes or 60 seconds pass.

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "turn/server/server.hpp"
#include "turn/wire/message.hpp"

int main() {
  asio::io_context io;
  // Port 0 lets the system pick; the port is printed below once the server exists.
  asio::ip::udp::socket socket(io, {asio::ip::make_address("127.0.0.1"), 0});
  turn::Config config;
  config.sockets.push_back(
      {&socket, std::make_shared<turn::PublicIpRelayPolicy>("203.0.113.7"), turn::permitPeer});
  config.realm = "vorn.relay";
  config.authHook = [](std::string_view user, std::string_view realm,
                       const asio::ip::udp::endpoint&,
                       turn::AuthScope) -> std::optional<turn::AuthKey> {
    // Only this exact username and realm get a key; any other pair, or a failed derivation, gets
    // none.
    if (user != "v1|9999999999|probe" || realm != "vorn.relay") {
      return std::nullopt;
    }
    auto key = turn::longTermKey(user, realm, "probe-pass");
    if (!key) {
      return std::nullopt;
    }
    return std::move(*key);
  };
  auto server = turn::Server::create(io, std::move(config));
  if (!server) {
    std::fprintf(stderr, "stun_server: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(socket.local_endpoint().port()));
  std::fflush(stdout);
  // Drains standard input to its end, then posts the stop onto io; without that, run_for stops
  // serving after 60 seconds.
  std::thread([&io] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    asio::post(io, [&io] { io.stop(); });
  }).detach();
  io.run_for(std::chrono::seconds(60));
  (void)(*server)->close();
  std::fflush(stdout);
  // _Exit runs no destructors, so io is not destroyed while the detached reader holding a
  // reference to it may still block on input.
  std::_Exit(0);
}
