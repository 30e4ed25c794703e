#pragma once

// For tests of the HTTP client above its transport: a transport that answers from a script and
// records what it was asked to send.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/relay-agent/http/http_transport.hpp"
#include "cmd/relay-agent/http/url.hpp"

namespace agent::testing {

/// The URL `text` parsed; a failure is a test failure and gives an empty URL.
inline Url mustParse(std::string_view text) {
  auto u = parseUrl(text);
  EXPECT_TRUE(u.has_value()) << text << ": " << (u ? "" : u.error());
  return u.value_or(Url{});
}

/// One request as it reached the transport, with the body copied.
struct SentRequest {
  std::string method;
  std::string url;
  HttpHeaders headers;
  std::string body;
  std::optional<std::string> proxy;
  std::chrono::milliseconds timeout{0};

  /// The first value of a header (name as given), or nullopt.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) {
        return v;
      }
    }
    return std::nullopt;
  }
};

/// Answers each request with the next scripted result and keeps the body of a response only up
/// to the limit the request asks for, as a real transport reads it. Single-threaded.
class FakeTransport final : public HttpTransport {
 public:
  /// What the fake holds; the test keeps it after the client has taken the transport.
  struct State {
    std::deque<std::expected<HttpResponse, std::string>> script;
    std::vector<SentRequest> sent;
    std::vector<std::size_t> bodyLimits;  // the limit asked for each scripted response
  };

  explicit FakeTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::expected<HttpResponse, std::string> roundTrip(const TransportRequest& request) override {
    state_->sent.push_back({request.method, request.url, request.headers, std::string(request.body),
                            request.proxy, request.timeout});
    if (state_->script.empty()) {
      return std::unexpected("the script has no answer left");
    }
    auto next = std::move(state_->script.front());
    state_->script.pop_front();
    if (next) {
      const std::size_t limit = request.bodyLimit(next->status, next->headers);
      state_->bodyLimits.push_back(limit);
      next->body.resize(std::min(limit, next->body.size()));
    }
    return next;
  }

 private:
  std::shared_ptr<State> state_;
};

/// A response with `status`, the given headers and body.
inline HttpResponse answer(int status, HttpHeaders headers = {}, std::string body = {}) {
  return HttpResponse{status, std::move(headers), std::move(body)};
}

}  // namespace agent::testing
