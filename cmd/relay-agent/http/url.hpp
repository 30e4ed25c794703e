#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace agent {

/// A URL split into its parts, as written: nothing is decoded except the user name and
/// password, and nothing is normalised except the scheme, which is lower-cased.
struct Url {
  std::string scheme;    // "http", "https", "" when the text has none
  std::string opaque;    // the rest after "scheme:" when no "//" follows (e.g. "localhost:8080")
  bool hasUser = false;  // user information before the host
  std::string userInfo;  // as written, without the "@"
  std::string user;      // decoded
  bool hasPassword = false;
  std::string password;  // decoded
  std::string host;      // host and port as written, IPv6 literals in brackets
  std::string path;      // as written
  bool hasQuery = false;
  std::string query;  // without the "?"
  bool hasFragment = false;
  std::string fragment;  // without the "#"

  /// The host name without brackets and port, lower-cased.
  std::string hostname() const;
  /// The port as written after the host, or "" when the URL gives none.
  std::string port() const;
  /// The URL as text, with a password (if any) shown as "***".
  std::string redacted() const;
  /// The URL as text without user information and fragment: the value of a `Referer`.
  std::string withoutUserInfo() const;
  /// The URL as it is requested: scheme, host, path and query, with the bytes that may not
  /// stand in a request line percent-encoded; no user information, no fragment.
  std::string requestUrl() const;
};

/// Parses an absolute URL or a reference. Error: `parse "<text>": <reason>`, with a password in
/// the text shown as "***".
std::expected<Url, std::string> parseUrl(std::string_view text);

/// Resolves `reference` against `base` as a browser resolves a link (RFC 3986 §5.2).
Url resolveReference(const Url& base, const Url& reference);

/// The URL text with the password of its user information (if any) shown as "***"; works on
/// texts that do not parse, too.
std::string redactUrlText(std::string_view text);

}  // namespace agent
