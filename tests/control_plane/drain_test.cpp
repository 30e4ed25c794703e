// The drain directive and the reading of answers: what sets the drain flag, what is logged,
// gzip-encoded answers, and answers that are broken or hostile.
#include <gtest/gtest.h>

#include "cmd/relay-agent/controlplane/heartbeat.hpp"
#include "tests/control_plane/fixture_server.hpp"
#include "tests/control_plane/support.hpp"

namespace {

using namespace std::chrono_literals;
using fixture::Reply;
using fixture::Request;
using fixture::Server;

// Copied into a std::string so it can sit in the vectors of expected lines.
const std::string kDrainLine(agent::kDrainLine);

// One table row: the name shown by SCOPED_TRACE, the reply served, whether the flag must end up
// set, and the exact lines that must be logged.
struct Case {
  std::string name;
  Reply reply;
  bool drains;
  std::vector<std::string> lines;
};

// Only status, body and gzip are set; every other Reply field keeps its default, so there is no
// delay, no raw bytes and the body is sent once.
Reply answer(int status, std::string body, bool gzip = false) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.gzip = gzip;
  return r;
}

// Each answer in the table, on a fresh flag: whether it sets the flag and the lines it logs.
TEST(DrainDirective, Table) {
  const agent::HttpClient client(cptest::configFrom({}));
  // More than 5000 bytes with the closing quote and brace beyond byte 4096, so a reader that keeps
  // only 4096 bytes sees no complete object and must not drain.
  const std::string longObject =
      R"({"status":"draining","pad":")" + std::string(5000, 'x') + R"("})";
  // The rows fix these rules: the member name matches in any case, but the value must be exactly
  // "draining"; among duplicate names the last one decides; only a 200 can drain; any other status
  // logs its body trimmed, with newlines, escape bytes and backslashes escaped so it stays on one
  // line.
  const std::vector<Case> cases = {
      {"status", answer(200, R"({"status":"draining"})"), true, {kDrainLine}},
      {"Status", answer(200, R"({"Status":"draining"})"), true, {kDrainLine}},
      {"STATUS", answer(200, R"({"STATUS":"draining"})"), true, {kDrainLine}},
      {"with other members",
       answer(200, R"({"id":7,"status":"draining","ttl":30})"),
       true,
       {kDrainLine}},
      {"white space around",
       answer(200, " \r\n{ \"status\" : \"draining\" }\n"),
       true,
       {kDrainLine}},
      {"capital value", answer(200, R"({"status":"Draining"})"), false, {}},
      {"blank in front", answer(200, R"({"status":" draining"})"), false, {}},
      {"other name", answer(200, R"({"state":"draining"})"), false, {}},
      {"duplicate keys, draining first",
       answer(200, R"({"status":"draining","status":"ok"})"),
       false,
       {}},
      {"duplicate keys, draining last",
       answer(200, R"({"status":"ok","STATUS":"draining"})"),
       true,
       {kDrainLine}},
      {"other members only", answer(200, R"({"ok":true,"next":15})"), false, {}},
      {"cut at 4096 bytes", answer(200, longObject), false, {}},
      {"not json", answer(200, "<html>draining</html>"), false, {}},
      {"503 with draining",
       answer(503, R"({"status":"draining"})"),
       false,
       {R"(relay-agent: heartbeat http 503 {"status":"draining"})"}},
      {"204 empty", answer(204, ""), false, {"relay-agent: heartbeat http 204 "}},
      {"201 is not success",
       answer(201, R"({"status":"draining"})"),
       false,
       {R"(relay-agent: heartbeat http 201 {"status":"draining"})"}},
      {"multi-line body escaped onto one line",
       answer(500, "\n  first\nsecond  \n"),
       false,
       {"relay-agent: heartbeat http 500 first\\nsecond"}},
      {"forged line, terminal escape and backslash escaped",
       answer(502, "x\n2024/05/01 14:03:27 relay-agent: forged\x1b[2J a\\nb"),
       false,
       {"relay-agent: heartbeat http 502 x\\n2024/05/01 14:03:27 relay-agent: forged\\x1b[2J "
        "a\\\\nb"}},
      {"gzip-encoded drain", answer(200, R"({"status":"draining"})", true), true, {kDrainLine}},
      {"gzip-encoded error text",
       answer(502, " bad gateway ", true),
       false,
       {"relay-agent: heartbeat http 502 bad gateway"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler serves the row's reply, captured by reference, for every request.
    Server server([&](const Request&) { return c.reply; });
    cptest::LogCapture log;
    // A new server, log capture and flag for each row, so nothing carries over from one row to the
    // next.
    std::atomic<bool> drain{false};
    agent::doBeat(client, server.base(), "tok", drain);
    EXPECT_EQ(drain.load(), c.drains);
    EXPECT_EQ(log.messages(), c.lines);
  }
}

// The flag stays set whatever later answers say; each further directive logs the line again.
TEST(DrainDirective, IsNeverUndone) {
  const agent::HttpClient client(cptest::configFrom({}));
  std::atomic<int> n{0};
  // The first and third answers say draining and the second says ok.
  Server server([&](const Request&) {
    // n++ on an atomic gives each request its own index, even if handler calls overlap.
    const int i = n++;
    return answer(200, i == 1 ? R"({"status":"ok"})" : R"({"status":"draining"})");
  });
  cptest::LogCapture log;
  std::atomic<bool> drain{false};
  agent::doBeat(client, server.base(), "tok", drain);
  EXPECT_TRUE(drain.load());
  agent::doBeat(client, server.base(), "tok", drain);
  EXPECT_TRUE(drain.load());
  agent::doBeat(client, server.base(), "tok", drain);
  EXPECT_TRUE(drain.load());
  // One line for each draining answer; the ok answer logs nothing and does not clear the flag.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{kDrainLine, kDrainLine}));
  // Confirms each doBeat sent exactly one request.
  EXPECT_EQ(server.requests().size(), 3u);
}

// Body limits count decoded bytes: a small gzip answer that decodes to 10000 bytes is cut at
// 4096 of them.
TEST(Answers, LimitsCountDecodedBytes) {
  const agent::HttpClient client(cptest::configFrom({}));
  // 10000 bytes of one letter compress to far fewer bytes, so only a limit applied after decoding
  // can cut what is logged.
  Server server([](const Request&) { return answer(500, std::string(10000, 'a'), true); });
  cptest::LogCapture log;
  std::atomic<bool> drain{false};
  agent::doBeat(client, server.base(), "tok", drain);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"relay-agent: heartbeat http 500 " + std::string(4096, 'a')});
}

// Hostile answers leave one line per beat at most and never set the flag: garbage instead of
// HTTP, a huge body, a gzip body that does not decode, a connection closed mid-body.
TEST(Answers, HostileAnswersCostOneLineAtMost) {
  const agent::HttpClient client(cptest::configFrom({}));
  struct Hostile {
    std::string name;
    Reply reply;
    std::string linePrefix;  // empty: no line
  };
  Reply garbage;
  // Raw bytes that do not form an HTTP status line, followed by binary bytes; the expected result
  // is a logged send failure naming the URL.
  garbage.raw = "SSH-2.0-OpenSSH_9.2\r\n\x01\x02\x03";
  Reply huge = answer(200, std::string(1 << 16, ' '));
  // The server builds the repeated body, 65536 times 256 bytes, and sends a matching
  // Content-Length; the expected result is no line and no drain.
  huge.bodyRepeat = 256;  // 16 MiB of blanks
  Reply badGzip = answer(503, "");
  // The reply claims gzip, and its body starts like a gzip stream but does not decode; because
  // gzip stays false, the server sends these bytes unchanged.
  badGzip.headers = {{"Content-Encoding", "gzip"}};
  badGzip.body = "\x1f\x8b\x08\x00 this is not deflate data";
  Reply cut;
  // Declares 100 body bytes but sends 7; the server then closes the connection, since it closes
  // after every raw reply.
  cut.raw = "HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\npartial";
  Reply hugeHeader;
  // A single 300000-byte header line; the expected result is a send failure, not an http status
  // line.
  hugeHeader.raw = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(300000, 'h') + "\r\n\r\n";
  const std::vector<Hostile> cases = {
      {"garbage", garbage, "relay-agent: heartbeat: POST \""},
      {"huge body", huge, ""},
      {"bad gzip", badGzip, "relay-agent: heartbeat http 503"},
      {"cut body", cut, "relay-agent: heartbeat http 503 partial"},
      {"huge header", hugeHeader, "relay-agent: heartbeat: POST \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server([&](const Request&) { return c.reply; });
    cptest::LogCapture log;
    std::atomic<bool> drain{false};
    const auto start = std::chrono::steady_clock::now();
    agent::doBeat(client, server.base(), "tok", drain);
    // Each hostile case must end within 20 s, so some limit or timeout has to stop the read.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_FALSE(drain.load());
    const auto lines = log.messages();
    if (c.linePrefix.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // ASSERT, so lines[0] is never read from an empty vector.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.linePrefix)) << lines[0];
    }
  }
}

}  // namespace
