/*
 * Builds control-plane POST requests that carry the agent token, and sends bodiless ones.
 * controlPlaneRequest sets the token header and lists its name in secretHeaders. postNoBody bounds
 * the timeout and error body, passes a failed send through unchanged, and maps status 200 to
 * success and any other status to an error text.
 */
#include "cmd/relay-agent/controlplane/control_plane.hpp"

#include <fmt/format.h>

#include "internal/textutil/textutil.hpp"

namespace agent {

std::string joinUrl(std::string_view apiBase, std::string_view path) {
  while (apiBase.ends_with('/')) {
    apiBase.remove_suffix(1);
  }
  std::string url(apiBase);
  url.append(path);
  return url;
}

std::expected<HttpRequest, std::string> controlPlaneRequest(std::string_view apiBase,
                                                            std::string_view token,
                                                            std::string_view path,
                                                            std::optional<std::string> body) {
  auto request = newRequest("POST", joinUrl(apiBase, path), body.value_or(std::string()));
  if (!request) {
    return std::unexpected(request.error());
  }
  if (body) {
    request->headers.emplace_back("Content-Type", "application/json");
  }
  // Filled in place: g++ 12 at -O2 misreads a pair built from two temporary strings as an
  // out-of-bounds copy (-Warray-bounds).
  auto& header = request->headers.emplace_back();
  header.first.assign(kTokenHeader);
  header.second.assign(token);
  // The header name is recorded in secretHeaders after the header itself is filled.
  request->secretHeaders.emplace_back(kTokenHeader);
  return request;
}

std::expected<void, std::string> postNoBody(const HttpClient& client, const std::string& apiBase,
                                            const std::string& token, const std::string& path) {
  auto request = controlPlaneRequest(apiBase, token, path, std::nullopt);
  if (!request) {
    return std::unexpected(request.error());
  }
  request->bodyLimit = kErrorBodyLimit;
  request->readBodyOn200 = false;
  // The timeout applies only to these bodiless posts.
  request->timeout = kPostNoBodyTimeout;
  auto response = client.send(*request);
  if (!response) {
    return std::unexpected(response.error());
  }
  if (response->status == 200) {
    return {};
  }
  // Only a non-200 status reaches this point. The body is trimmed of spaces, then passed through
  // textutil::printable before it goes into the message.
  return std::unexpected(
      fmt::format("http {}: {}", response->status,
                  textutil::printable(textutil::trimSpace(response->body))));
}

}  // namespace agent
