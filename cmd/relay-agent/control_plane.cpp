/*
 * Builds and sends token-authenticated POST requests to the control plane. joinUrl and
 * controlPlaneRequest assemble the request; postNoBody sends it and treats only status 200 as
 * success. Any other status becomes an error message carrying the trimmed response body.
 * trimBodyText strips Unicode whitespace from both ends by decoding UTF-8 itself, with decodeFirst
 * and isSpace as its helpers.
 */
#include "cmd/relay-agent/control_plane.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace agent {
namespace {

// Decodes one UTF-8 sequence at the start of `s`; returns the code point and its length, or a
// length of 0 when the bytes are not a valid sequence.
std::pair<char32_t, std::size_t> decodeFirst(std::string_view s) {
  // s[0] is read unchecked, because both callers pass a non-empty view.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  // The lead byte picks the length: 0xc0 to 0xdf gives 2, 0xe0 to 0xef gives 3, 0xf0 and up gives
  // 4. A continuation byte 0x80 to 0xbf gives 0.
  std::size_t n = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 0;
  if (n == 0 || s.size() < n) {
    return {0, 0};
  }
  // The mask keeps the payload bits of the lead byte. For E2 80 A8, n is 3 and the mask 0x0f
  // leaves 0x2; then 0x2<<6|0x00 = 0x80 and 0x80<<6|0x28 = 0x2028, which isSpace accepts.
  char32_t cp = b0 & (0x7f >> n);
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) {
      return {0, 0};
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  return {cp, n};
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      // 0x2000 to 0x200a covers the remaining fixed-width spaces.
      return c >= 0x2000 && c <= 0x200a;
  }
}

}  // namespace

std::string joinUrl(std::string_view apiBase, std::string_view path) {
  while (apiBase.ends_with('/')) {
    apiBase.remove_suffix(1);
  }
  std::string url(apiBase);
  url.append(path);
  return url;
}

std::string_view trimBodyText(std::string_view text) {
  while (!text.empty()) {
    const auto [cp, n] = decodeFirst(text);
    // Trimming stops at an invalid sequence as well as at a non-space, so malformed bytes are
    // kept.
    if (n == 0 || !isSpace(cp)) {
      break;
    }
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Find the start of the last sequence: at most 4 bytes back, skipping continuation bytes.
    std::size_t start = text.size() - 1;
    // The loop walks back over continuation bytes while the tail is shorter than 4 bytes, to reach
    // a possible lead byte.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
      --start;
    }
    const auto [cp, n] = decodeFirst(text.substr(start));
    // The decoded sequence must end exactly at the end of text. A stray continuation byte makes n
    // differ, which stops the trimming.
    if (n != text.size() - start || !isSpace(cp)) {
      break;
    }
    text.remove_suffix(n);
  }
  return text;
}

std::expected<HttpRequest, std::string> controlPlaneRequest(std::string_view apiBase,
                                                            std::string_view token,
                                                            std::string_view path,
                                                            std::optional<std::string> body) {
  // With no body, an empty string is sent.
  auto request = newRequest("POST", joinUrl(apiBase, path), body.value_or(std::string()));
  if (!request) {
    return std::unexpected(request.error());
  }
  if (body) {
    request->headers.emplace_back("Content-Type", "application/json");
  }
  request->headers.emplace_back(std::string(kTokenHeader), std::string(token));
  return request;
}

std::expected<void, std::string> postNoBody(const std::string& apiBase, const std::string& token,
                                            const std::string& path) {
  return postNoBody(agentHttpClient(), apiBase, token, path);
}

std::expected<void, std::string> postNoBody(const HttpClient& client, const std::string& apiBase,
                                            const std::string& token, const std::string& path) {
  auto request = controlPlaneRequest(apiBase, token, path, std::nullopt);
  if (!request) {
    return std::unexpected(request.error());
  }
  // The error body is capped at kErrorBodyLimit and not read on 200, since only the status matters
  // there.
  request->bodyLimit = kErrorBodyLimit;
  request->readBodyOn200 = false;
  request->timeout = kPostNoBodyTimeout;
  auto response = client.send(*request);
  if (!response) {
    return std::unexpected(response.error());
  }
  if (response->status == 200) {
    return {};
  }
  // For example, status 503 with body " busy\n" gives "http 503: busy".
  return std::unexpected(
      fmt::format("http {}: {}", response->status, trimBodyText(response->body)));
}

}  // namespace agent
