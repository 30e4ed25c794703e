#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/relay-agent/http/http_client.hpp"

namespace agent {

inline constexpr std::string_view kHeartbeatPath = "/api/v1/relay/heartbeat";
inline constexpr std::string_view kUnregisterPath = "/api/v1/relay/unregister";
inline constexpr std::string_view kTokenHeader = "X-Vorn-Relay-Token";

/// Bound on a whole `postNoBody` call, redirects included. Its one caller is the unregister call
/// at shutdown, and a control plane that accepts the connection and never answers must not hold
/// an operator's stop: 5 s leaves room for a slow but working control plane and still ends a
/// stop well inside the usual 10 s a supervisor waits before it kills.
inline constexpr std::chrono::milliseconds kPostNoBodyTimeout{5000};
/// Bytes of a failed `postNoBody` answer that go into its error text.
inline constexpr std::size_t kErrorBodyLimit = 512;

/// Joins the API base URL and a request path as text: every trailing "/" of the base removed,
/// then the path appended. Nothing else is added or resolved.
std::string joinUrl(std::string_view apiBase, std::string_view path);

/// Builds the POST of a control-plane call: the joined URL, the token header and, when `body`
/// is given, the JSON content type. Error: the URL parser's text, with a password as "***".
std::expected<HttpRequest, std::string> controlPlaneRequest(std::string_view apiBase,
                                                            std::string_view token,
                                                            std::string_view path,
                                                            std::optional<std::string> body);

/// Sends one POST without a body to `apiBase` + `path` with the token header through `client`
/// and waits for the final answer (at most kPostNoBodyTimeout). Success only on status 200; its
/// body is not read. Error: the URL parser's text, the client's error, or "http %d: %s" with the
/// status and the first 512 bytes of the body, trimmed.
std::expected<void, std::string> postNoBody(const HttpClient& client, const std::string& apiBase,
                                            const std::string& token, const std::string& path);

}  // namespace agent
