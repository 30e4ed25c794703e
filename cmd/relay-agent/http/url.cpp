#include "cmd/relay-agent/http/url.hpp"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "internal/textutil/textutil.hpp"

namespace agent {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Checks the %XX escapes of a URL part and returns it decoded.
std::expected<std::string, std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || textutil::hexValue(s[i + 1]) < 0 || textutil::hexValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
      return std::unexpected("invalid URL escape " + textutil::quoteBytes(bad));
    }
    out.push_back(static_cast<char>(textutil::hexValue(s[i + 1]) * 16 + textutil::hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) {
    return true;
  }
  if (colonPort[0] != ':') {
    return false;
  }
  return std::all_of(colonPort.begin() + 1, colonPort.end(), textutil::isDigit);
}

bool validUserInfo(std::string_view s) {
  constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return isAlpha(c) || textutil::isDigit(c) || kAllowed.find(c) != std::string_view::npos;
  });
}

// Characters that may stand in a host name as written (bytes above 0x7f are left to the
// resolver, which rejects what it cannot use).
bool validHostChar(char c) {
  constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"";
  return isAlpha(c) || textutil::isDigit(c) || static_cast<unsigned char>(c) >= 0x80 ||
         kAllowed.find(c) != std::string_view::npos;
}

std::expected<void, std::string> checkHost(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) {
      return std::unexpected("missing ']' in host");
    }
    if (!validOptionalPort(host.substr(close + 1))) {
      return std::unexpected("invalid port " + textutil::quoteBytes(host.substr(close + 1)) + " after host");
    }
    name = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) {
      return std::unexpected("invalid port " + textutil::quoteBytes(host.substr(colon)) + " after host");
    }
    name = host.substr(0, colon);
  }
  if (auto decoded = unescape(name); !decoded) {
    return std::unexpected(decoded.error());
  }
  for (char c : name) {
    if (c != '%' && !validHostChar(c)) {
      return std::unexpected("invalid character " + textutil::quoteBytes(std::string_view(&c, 1)) +
                             " in host name");
    }
  }
  return {};
}

// RFC 3986 §5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const auto next = in.find('/', in.starts_with('/') ? 1 : 0);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

// Percent-encodes what may not stand in a request line as it is.
std::string escapeForWire(std::string_view s) {
  constexpr std::string_view kUnsafe = "\"<>\\^`{|}";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || kUnsafe.find(static_cast<char>(c)) != std::string_view::npos) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace




std::string Url::hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    const auto close = h.find(']');
    return textutil::lowerAscii(h.substr(1, close == std::string_view::npos ? h.size() - 1 : close - 1));
  }
  const auto colon = h.rfind(':');
  return textutil::lowerAscii(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::port() const {
  std::string_view h = host;
  std::size_t from = 0;
  if (h.starts_with('[')) {
    from = h.find(']');
    if (from == std::string_view::npos) {
      return {};
    }
  }
  const auto colon = h.find(':', from);
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

namespace {

std::string urlText(const Url& u, bool withUser, bool withFragment) {
  std::string s;
  if (!u.scheme.empty()) {
    s += u.scheme + ":";
  }
  if (!u.opaque.empty()) {
    s += u.opaque;
  } else {
    if (!u.host.empty() || u.hasUser || !u.scheme.empty()) {
      s += "//";
    }
    if (withUser && u.hasUser) {
      s += u.hasPassword ? u.userInfo.substr(0, u.userInfo.find(':')) + ":***" : u.userInfo;
      s += "@";
    }
    s += u.host;
    s += u.path;
  }
  if (u.hasQuery) {
    s += "?" + u.query;
  }
  if (withFragment && u.hasFragment) {
    s += "#" + u.fragment;
  }
  return s;
}

}  // namespace

std::string Url::redacted() const { return urlText(*this, true, true); }

std::string Url::withoutUserInfo() const { return urlText(*this, false, false); }

std::string Url::requestUrl() const {
  std::string text = scheme + "://" + host + escapeForWire(path);
  if (hasQuery) {
    text.append("?").append(escapeForWire(query));
  }
  return text;
}

std::string redactUrlText(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) {
    return std::string(text);
  }
  const std::size_t authStart = sep + 3;
  const auto authEnd = text.find_first_of("/?#", authStart);
  const std::string_view authority =
      text.substr(authStart, authEnd == std::string_view::npos ? authEnd : authEnd - authStart);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(text);
  }
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    return std::string(text);
  }
  std::string out(text.substr(0, authStart + colon + 1));
  out += "***";
  out += text.substr(authStart + at);
  return out;
}

std::expected<Url, std::string> parseUrl(std::string_view text) {
  auto fail = [&](std::string reason) -> std::expected<Url, std::string> {
    return std::unexpected(fmt::format("parse {}: {}", textutil::quoteBytes(redactUrlText(text)), reason));
  };
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return fail("invalid control character in URL");
    }
  }
  Url u;
  std::string_view rest = text;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (auto f = unescape(u.fragment); !f) {
      return fail(f.error());
    }
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to a ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) {
      continue;
    }
    if (textutil::isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) {
        break;
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return fail("missing protocol scheme");
      }
      u.scheme = textutil::lowerAscii(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    const auto segmentEnd = rest.find('/');
    if (rest.substr(0, segmentEnd).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, at);
      if (!validUserInfo(info)) {
        return fail("net/url: invalid userinfo");
      }
      u.hasUser = true;
      u.userInfo = std::string(info);
      const auto colon = info.find(':');
      auto user = unescape(info.substr(0, colon));
      if (!user) {
        return fail(user.error());
      }
      u.user = *user;
      if (colon != std::string_view::npos) {
        auto pass = unescape(info.substr(colon + 1));
        if (!pass) {
          return fail("invalid URL escape in password");
        }
        u.hasPassword = true;
        u.password = *pass;
      }
      authority = authority.substr(at + 1);
    }
    if (auto ok = checkHost(authority); !ok) {
      return fail(ok.error());
    }
    u.host = std::string(authority);
  }
  if (auto p = unescape(rest); !p) {
    return fail(p.error());
  }
  u.path = std::string(rest);
  return u;
}

Url resolveReference(const Url& base, const Url& ref) {
  Url t;
  if (!ref.scheme.empty()) {
    t = ref;
    if (t.opaque.empty()) {
      t.path = removeDotSegments(ref.path);
    }
    return t;
  }
  if (!ref.host.empty() || ref.hasUser) {
    t = ref;
    t.path = removeDotSegments(ref.path);
  } else {
    t.host = base.host;
    t.hasUser = base.hasUser;
    t.userInfo = base.userInfo;
    t.user = base.user;
    t.hasPassword = base.hasPassword;
    t.password = base.password;
    if (ref.path.empty()) {
      t.path = base.path;
      t.hasQuery = ref.hasQuery || base.hasQuery;
      t.query = ref.hasQuery ? ref.query : base.query;
    } else {
      if (ref.path.starts_with('/')) {
        t.path = removeDotSegments(ref.path);
      } else {
        std::string merged;
        if (!base.host.empty() && base.path.empty()) {
          merged = "/" + ref.path;
        } else {
          const auto slash = base.path.rfind('/');
          merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) +
                   ref.path;
        }
        t.path = removeDotSegments(merged);
      }
      t.hasQuery = ref.hasQuery;
      t.query = ref.query;
    }
  }
  t.scheme = base.scheme;
  t.hasFragment = ref.hasFragment;
  t.fragment = ref.fragment;
  return t;
}

}  // namespace agent
