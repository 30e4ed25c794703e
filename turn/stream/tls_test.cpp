#include "turn/stream/tls.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <openssl/ssl.h>

#include "turn/core/deadline.hpp"
#include "turn/core/diag.hpp"
#include "turn/stream/listener.hpp"
#include "turn/wire/message.hpp"

namespace turn {
namespace {

namespace fs = std::filesystem;

// Two self-signed P-256 pairs, made for these tests only (valid until 2126).
constexpr std::string_view kCertA = R"pem(-----BEGIN CERTIFICATE-----
MIIBeTCCAR+gAwIBAgIUOZjKIXUWfqJEfK6gNG+LerYI6OUwCgYIKoZIzj0EAwIw
ETEPMA0GA1UEAwwGYS50ZXN0MCAXDTI2MTIxNzIzMzMyNVoYDzIxMjYxMTIzMjMz
MzI1WjARMQ8wDQYDVQQDDAZhLnRlc3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC
AAQcflg5A7ftRLqP+AYTIX6C15bG4f+IIAFWDAgn6AziAuaTitLXknWp2JqVhBGc
TsGv5RPayzme/xvTKcQmzmrxo1MwUTAdBgNVHQ4EFgQUedWJaCoDboomqchH+yW9
9W8WMS4wHwYDVR0jBBgwFoAUedWJaCoDboomqchH+yW99W8WMS4wDwYDVR0TAQH/
BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiA1QjUIwxNUqiWipFEVR9n3AREbiQPU
JMUy9PYxZLkHBgIhAIoqiDJXf2ca+mhiqYBNRREj62BYP4DESnol2bHFLy9D
-----END CERTIFICATE-----
)pem";
constexpr std::string_view kKeyA = R"pem(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg0tOZijAcpKEk94Wo
sJiwjgZE/BtxYiKukANH2shql/ihRANCAAQcflg5A7ftRLqP+AYTIX6C15bG4f+I
IAFWDAgn6AziAuaTitLXknWp2JqVhBGcTsGv5RPayzme/xvTKcQmzmrx
-----END PRIVATE KEY-----
)pem";
constexpr std::string_view kCertB = R"pem(-----BEGIN CERTIFICATE-----
MIIBejCCAR+gAwIBAgIUSJe44i/svTYXsG4eThHdJ9sb8mEwCgYIKoZIzj0EAwIw
ETEPMA0GA1UEAwwGYi50ZXN0MCAXDTI2MTIxNzIzMzMyNVoYDzIxMjYxMTIzMjMz
MzI1WjARMQ8wDQYDVQQDDAZiLnRlc3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC
AASiVksPU/lfybW41kZkFBb/8MHZE7CgXVOYLjyuLZmqkzg0rtFDMd3xNvuwwUC+
rmTeEHykUg6eyREMrzxVHq5Vo1MwUTAdBgNVHQ4EFgQUuROjIWX52ymwGRIRhXwr
VEzr8VswHwYDVR0jBBgwFoAUuROjIWX52ymwGRIRhXwrVEzr8VswDwYDVR0TAQH/
BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEAszHav/bIdv9NTW/Sw+dFl7tBIlh7
xGDA0JNd7lWs4UYCIQD9+/KlerU4q17WJ6r7zl4nq/V19waNUXNGtCye4H1RiA==
-----END CERTIFICATE-----
)pem";
constexpr std::string_view kKeyB = R"pem(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgjI2iox2Vqg3lHFqT
Hjdlkb47cXesP2rKSIC8BduWfIahRANCAASiVksPU/lfybW41kZkFBb/8MHZE7Cg
XVOYLjyuLZmqkzg0rtFDMd3xNvuwwUC+rmTeEHykUg6eyREMrzxVHq5V
-----END PRIVATE KEY-----
)pem";

// A directory of its own for one test's files, removed with it.
class Files {
 public:
  Files() {
    static std::atomic<int> next{0};
    dir_ = fs::temp_directory_path() /
           ("relay-tls-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
    fs::create_directories(dir_);
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Replaces `name` as a renewal does: a new file renamed over the old one.
  std::string put(const std::string& name, std::string_view text) const {
    const std::string fresh = path(name + ".new");
    {
      std::ofstream f(fresh, std::ios::binary);
      f << text;
    }
    fs::rename(fresh, path(name));
    return path(name);
  }

 private:
  fs::path dir_;
};

TEST(TlsServer, LoadsAPairOrNamesTheFileAtFault) {
  struct Case {
    const char* name;
    std::string_view cert;  // empty: no such file
    std::string_view key;
    std::optional<TlsFile> fault;  // nothing: the pair loads
  };
  const std::vector<Case> cases = {
      {"a pair", kCertA, kKeyA, std::nullopt},
      {"the key of another certificate", kCertA, kKeyB, TlsFile::Pair},
      {"no certificate file", "", kKeyA, TlsFile::Certificate},
      {"no key file", kCertA, "", TlsFile::Key},
      {"text for a certificate", "not a certificate\n", kKeyA, TlsFile::Certificate},
      {"text for a key", kCertA, "not a key\n", TlsFile::Key},
      {"a key where the certificate goes", kKeyA, kKeyA, TlsFile::Certificate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files files;
    const std::string cert = c.cert.empty() ? files.path("missing.crt") : files.put("c", c.cert);
    const std::string key = c.key.empty() ? files.path("missing.key") : files.put("k", c.key);
    const auto loaded = loadTlsServer(cert, key);
    if (!c.fault) {
      EXPECT_TRUE(loaded.has_value()) << loaded.error().text;
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().file, *c.fault) << loaded.error().text;
    EXPECT_FALSE(loaded.error().text.empty());
    if (c.cert.empty() || c.key.empty()) {
      EXPECT_EQ(loaded.error().text, "No such file or directory");
    }
  }
}

// A renewal is taken once; a new certificate without its key keeps the previous pair and says
// so once, until the files change again.
TEST(TlsServer, ReloadTakesARenewalAndRefusesABadPairOnce) {
  Files files;
  const std::string cert = files.put("relay.crt", kCertA);
  const std::string key = files.put("relay.key", kKeyA);
  auto loaded = loadTlsServer(cert, key);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  TlsServer& tls = **loaded;
  EXPECT_FALSE(tls.reload().has_value()) << "nothing changed";

  files.put("relay.crt", kCertB);
  auto change = tls.reload();
  ASSERT_TRUE(change.has_value());
  EXPECT_TRUE(change->refused);
  EXPECT_NE(change->line.find("cannot be loaded, serving the previous pair"), std::string::npos)
      << change->line;
  EXPECT_NE(change->line.find(cert), std::string::npos) << change->line;
  EXPECT_FALSE(tls.reload().has_value()) << "the same bad pair said twice";

  files.put("relay.key", kKeyB);
  change = tls.reload();
  ASSERT_TRUE(change.has_value());
  EXPECT_FALSE(change->refused) << change->line;
  EXPECT_EQ(change->line, "TLS certificate " + cert + " and key " + key + " reloaded");
  EXPECT_FALSE(tls.reload().has_value());
}

// A client that drops its connection, with or without a close_notify, has closed it: the
// connection is counted as closed by its client, not as a failure.
TEST(TlsServer, AClientThatDropsItsConnectionHasClosedIt) {
  Files files;
  auto loaded = loadTlsServer(files.put("relay.crt", kCertA), files.put("relay.key", kKeyA));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientCtx(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
  ASSERT_NE(clientCtx, nullptr);
  const auto waiting = [](const StreamStep& s) {
    return s.state == StreamStep::State::WantRead || s.state == StreamStep::State::WantWrite;
  };
  for (const bool notify : {false, true}) {
    SCOPED_TRACE(notify ? "with close_notify" : "without close_notify");
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io,
                                     asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    client.non_blocking(true);
    auto session = (*loaded)->accept(acceptor.accept());
    ASSERT_TRUE(session.has_value()) << session.error();
    StreamSocket& server = **session;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(clientCtx.get()), SSL_free);
    SSL_set_fd(ssl.get(), static_cast<int>(client.native_handle()));
    SSL_set_connect_state(ssl.get());

    // Both ends step in turn until each is through; on loopback this takes a few rounds.
    bool clientDone = false;
    bool serverDone = false;
    for (int round = 0; round < 2000 && !(clientDone && serverDone); ++round) {
      if (!clientDone) {
        const int r = SSL_do_handshake(ssl.get());
        const int e = SSL_get_error(ssl.get(), r);
        clientDone = r == 1;
        ASSERT_TRUE(clientDone || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) << e;
      }
      if (!serverDone) {
        const StreamStep step = server.handshake();
        serverDone = step.state == StreamStep::State::Done;
        ASSERT_TRUE(serverDone || waiting(step)) << step.error;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(clientDone && serverDone);
    // A message each way, so that the client has taken all the server sent (TLS 1.3 tickets
    // too) and its close ends the stream cleanly rather than with a reset.
    ASSERT_EQ(SSL_write(ssl.get(), "ping", 4), 4);
    std::uint8_t buf[64];
    StreamStep got;
    for (int round = 0; round < 2000; ++round) {
      got = server.read(buf);
      if (!waiting(got)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(got.state, StreamStep::State::Done) << got.error;
    ASSERT_EQ(got.bytes, 4u);
    ASSERT_EQ(server.write(ByteView(buf, 4)).state, StreamStep::State::Done);
    int n = -1;
    for (int round = 0; round < 2000 && n <= 0; ++round) {
      n = SSL_read(ssl.get(), buf, sizeof(buf));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(n, 4);

    if (notify) {
      (void)SSL_shutdown(ssl.get());
    }
    client.close();
    StreamStep end;
    for (int round = 0; round < 2000; ++round) {
      end = server.read(buf);
      if (!waiting(end)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(end.state, StreamStep::State::Closed) << end.error;
  }
}

// A write to a connection its client reset fails as closed and never raises SIGPIPE, whose
// default would end the process: the test runs with SIGPIPE at its default to show it.
TEST(TlsServer, AWriteToAResetConnectionIsClosedNotASignal) {
  Files files;
  auto loaded = loadTlsServer(files.put("relay.crt", kCertA), files.put("relay.key", kKeyA));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientCtx(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
  ASSERT_NE(clientCtx, nullptr);
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io,
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  client.non_blocking(true);
  auto session = (*loaded)->accept(acceptor.accept());
  ASSERT_TRUE(session.has_value()) << session.error();
  StreamSocket& server = **session;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(clientCtx.get()), SSL_free);
  SSL_set_fd(ssl.get(), static_cast<int>(client.native_handle()));
  SSL_set_connect_state(ssl.get());
  bool clientDone = false;
  bool serverDone = false;
  for (int round = 0; round < 2000 && !(clientDone && serverDone); ++round) {
    if (!clientDone) {
      clientDone = SSL_do_handshake(ssl.get()) == 1;
    }
    if (!serverDone) {
      const StreamStep step = server.handshake();
      ASSERT_NE(step.state, StreamStep::State::Failed) << step.error;
      serverDone = step.state == StreamStep::State::Done;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(clientDone && serverDone);

  // The client resets: a zero linger turns its close into a RST.
  ::linger reset{.l_onoff = 1, .l_linger = 0};
  ASSERT_EQ(::setsockopt(static_cast<int>(client.native_handle()), SOL_SOCKET, SO_LINGER, &reset,
                         sizeof(reset)),
            0);
  client.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The first write after a reset reports it; the later ones are where SIGPIPE would come.
  const std::vector<std::uint8_t> payload(4096, 0x5a);
  StreamStep last;
  for (int i = 0; i < 8; ++i) {
    last = server.write(ByteView(payload.data(), payload.size()));
    if (last.state != StreamStep::State::Done) {
      (void)server.write(ByteView(payload.data(), payload.size()));
      (void)server.write(ByteView(payload.data(), payload.size()));
      break;
    }
  }
  EXPECT_EQ(last.state, StreamStep::State::Closed) << last.error;
  server.shutdown();  // a close_notify to the reset connection: another write that must not kill
  std::signal(SIGPIPE, previous);
}

// What the listener's sweep makes of a reload: a refused pair is an error, written at the
// default level; a renewal is a warning.
TEST(TlsServer, ListenerLogsARefusedPairAsAnError) {
  class Scripted final : public TlsServer {
   public:
    std::vector<std::optional<TlsReload>> script;
    std::optional<TlsReload> reload() override {
      if (script.empty()) {
        return std::nullopt;
      }
      auto next = script.front();
      script.erase(script.begin());
      return next;
    }
    std::expected<std::unique_ptr<StreamSocket>, std::string> accept(
        asio::ip::tcp::socket) override {
      return std::unexpected(std::string("not in this test"));
    }
  };
  auto tls = std::make_shared<Scripted>();
  tls->script = {TlsReload{.refused = true, .line = "bad pair"},
                 TlsReload{.refused = false, .line = "renewed"}};
  std::vector<std::string> lines;
  Logger log("turn", Level::Error, [&lines](std::string_view l) { lines.emplace_back(l); });
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io,
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto listener = std::make_shared<StreamListener>(io, acceptor, tls, StreamLimits{}, nullptr, 1600,
                                                   log, systemDeadlineClock());
  // The files are looked at every tenth sweep.
  for (int i = 0; i < 20; ++i) {
    listener->sweep();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("turn ERROR: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("bad pair") || lines[0].ends_with("bad pair\n")) << lines[0];
  EXPECT_TRUE(tls->script.empty()) << "the renewal was not looked at";
  listener->close();
}

}  // namespace
}  // namespace turn
