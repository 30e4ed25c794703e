#include "cmd/relay-agent/http_client.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#ifndef RELAY_AGENT_VERSION
#define RELAY_AGENT_VERSION "0"
#endif

namespace agent {
namespace {

// Connection limits the control plane can observe. Name resolution and connect share the 30 s
// (libcurl counts the TLS handshake into it too); keep-alive probes start after 30 s of silence;
// an idle connection is not reused once it is 90 s old.
constexpr long kConnectTimeoutSec = 30;
constexpr long kKeepAliveSec = 30;
constexpr long kMaxIdleSec = 90;
// A chain holds at most this many requests.
constexpr int kMaxRequests = 10;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (isDigit(c)) {
    return c - '0';
  }
  return (c | 0x20) - 'a' + 10;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string_view trimAscii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) {
    return {};
  }
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Quotes a text for an error line: control characters, quotes and backslashes escaped, so
// that an error never spans lines.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Checks the %XX escapes of a URL part and returns it decoded.
std::expected<std::string, std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
      return std::unexpected("invalid URL escape " + quote(bad));
    }
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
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
  return std::all_of(colonPort.begin() + 1, colonPort.end(), isDigit);
}

bool validUserInfo(std::string_view s) {
  constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return isAlpha(c) || isDigit(c) || kAllowed.find(c) != std::string_view::npos;
  });
}

// Characters that may stand in a host name as written (bytes above 0x7f are left to the
// resolver, which rejects what it cannot use).
bool validHostChar(char c) {
  constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"";
  return isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80 ||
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
      return std::unexpected("invalid port " + quote(host.substr(close + 1)) + " after host");
    }
    name = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) {
      return std::unexpected("invalid port " + quote(host.substr(colon)) + " after host");
    }
    name = host.substr(0, colon);
  }
  if (auto decoded = unescape(name); !decoded) {
    return std::unexpected(decoded.error());
  }
  for (char c : name) {
    if (c != '%' && !validHostChar(c)) {
      return std::unexpected("invalid character " + quote(std::string_view(&c, 1)) +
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

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// An IP address in 16 bytes, IPv4 as IPv4-mapped IPv6.
std::optional<std::array<unsigned char, 16>> parseIp(const std::string& text) {
  std::array<unsigned char, 16> ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.data()) == 1) {
    return ip;
  }
  return std::nullopt;
}

bool isV4Mapped(const std::array<unsigned char, 16>& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](unsigned char b) { return b == 0; }) &&
         ip[10] == 0xff && ip[11] == 0xff;
}

bool isLoopback(const std::array<unsigned char, 16>& ip) {
  if (isV4Mapped(ip)) {
    return ip[12] == 127;
  }
  return std::all_of(ip.begin(), ip.begin() + 15, [](unsigned char b) { return b == 0; }) &&
         ip[15] == 1;
}

bool inNetwork(const std::array<unsigned char, 16>& ip, const std::string& cidr) {
  const auto slash = cidr.find('/');
  auto net = parseIp(cidr.substr(0, slash));
  if (!net) {
    return false;
  }
  const std::string bitsText = cidr.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3 ||
      !std::all_of(bitsText.begin(), bitsText.end(), isDigit)) {
    return false;
  }
  int bits = std::atoi(bitsText.c_str());
  const bool v4 = isV4Mapped(*net) && cidr.find(':') == std::string::npos;
  if (bits > (v4 ? 32 : 128)) {
    return false;
  }
  if (v4) {
    if (!isV4Mapped(ip)) {
      return false;
    }
    bits += 96;
  }
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((ip[i] & mask) != ((*net)[i] & mask)) {
      return false;
    }
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; nullopt when there is no port.
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& s) {
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair(s.substr(1, close - 1), s.substr(close + 2));
  }
  const auto colon = s.find(':');
  if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) {
    return std::nullopt;
  }
  return std::pair(s.substr(0, colon), s.substr(colon + 1));
}

// Whether a request to `url` goes through the proxy: never for localhost and loopback
// addresses, never for what NO_PROXY names.
bool useProxy(const Url& url, std::string_view noProxy) {
  const std::string host = url.hostname();
  std::string port = url.port();
  if (port.empty()) {
    port = url.scheme == "https" ? "443" : "80";
  }
  if (host == "localhost") {
    return false;
  }
  const auto ip = parseIp(host);
  if (ip && isLoopback(*ip)) {
    return false;
  }
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    auto end = noProxy.find(',', start);
    if (end == std::string_view::npos) {
      end = noProxy.size();
    }
    std::string entry = lower(trimAscii(noProxy.substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) {
      continue;
    }
    if (entry == "*") {
      return false;
    }
    if (entry.find('/') != std::string::npos) {
      if (ip && inNetwork(*ip, entry)) {
        return false;
      }
      continue;
    }
    std::string entryHost = entry;
    std::string entryPort;
    if (auto hp = splitHostPort(entry)) {
      entryHost = hp->first;
      entryPort = hp->second;
    }
    if (auto entryIp = parseIp(entryHost)) {
      if (ip && *ip == *entryIp && (entryPort.empty() || entryPort == port)) {
        return false;
      }
      continue;
    }
    if (entryHost.starts_with("*.")) {
      entryHost.erase(0, 1);
    }
    const bool matchHost = !entryHost.starts_with('.');
    if (matchHost) {
      entryHost.insert(0, ".");
    }
    if (host.ends_with(entryHost) || (matchHost && host == entryHost.substr(1))) {
      if (entryPort.empty() || entryPort == port) {
        return false;
      }
    }
  }
  return true;
}

// The process-wide libcurl state: initialised once, shared by every thread's easy handle, and
// never released (it ends with the process).
struct CurlShare {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

CurlShare& curlShare() {
  static CurlShare* share = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* s = new CurlShare;
    s->handle = curl_share_init();
    curl_share_setopt(s->handle, CURLSHOPT_USERDATA, s);
    curl_share_setopt(
        s->handle, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
          static_cast<CurlShare*>(user)->locks[data].lock();
        });
    curl_share_setopt(
        s->handle, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
          static_cast<CurlShare*>(user)->locks[data].unlock();
        });
    // Idle connections stay with each thread's easy handle: libcurl does not support one
    // connection cache used by concurrent threads.
    curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }();
  return *share;
}

// The calling thread's easy handle. It keeps its idle connections between requests.
CURL* threadHandle() {
  struct Holder {
    CURL* handle = nullptr;
    ~Holder() {
      if (handle != nullptr) {
        curl_easy_cleanup(handle);
      }
    }
  };
  thread_local Holder holder;
  if (holder.handle == nullptr) {
    curlShare();
    holder.handle = curl_easy_init();
  }
  return holder.handle;
}

struct curl_slist_deleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SList = std::unique_ptr<curl_slist, curl_slist_deleter>;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one exchange collects through libcurl's callbacks.
struct Exchange {
  std::size_t bodyLimit = 0;
  bool readBodyOn200 = true;

  int status = 0;
  bool finalHead = false;         // the head of a final (not 1xx) response has been read
  bool stoppedOnPurpose = false;  // the rest of the body was not wanted
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (lower(n) == lower(name)) {
        return &v;
      }
    }
    return nullptr;
  }
  bool followable() const {
    const std::string* location = header("Location");
    return isRedirect(status) && location != nullptr && !location->empty();
  }
  bool wantsBody() const {
    if (followable() || bodyLimit == 0) {
      return false;
    }
    return status != 200 || readBodyOn200;
  }
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    // A new response head: an interim 1xx one is forgotten when the next begins.
    x.status = 0;
    x.finalHead = false;
    x.headers.clear();
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size() && isDigit(line[sp + 1]) &&
        isDigit(line[sp + 2]) && isDigit(line[sp + 3])) {
      x.status = (line[sp + 1] - '0') * 100 + (line[sp + 2] - '0') * 10 + (line[sp + 3] - '0');
    }
    return length;
  }
  if (line.empty()) {
    if (x.status >= 200) {
      x.finalHead = true;
      const std::string* contentLength = x.header("Content-Length");
      if (!x.wantsBody() && !(contentLength != nullptr && *contentLength == "0")) {
        // Nothing of this body is read: stop here rather than wait for it.
        x.stoppedOnPurpose = true;
        return 0;
      }
    }
    return length;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !x.headers.empty()) {
    x.headers.back().second.append(" ").append(trimAscii(line));
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    x.headers.emplace_back(std::string(trimAscii(line.substr(0, colon))),
                           std::string(trimAscii(line.substr(colon + 1))));
  }
  return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (!x.wantsBody()) {
    x.stoppedOnPurpose = true;
    return 0;
  }
  const std::size_t room = x.bodyLimit - std::min(x.bodyLimit, x.body.size());
  x.body.append(data, std::min(room, length));
  if (length > room) {
    // The limit is reached: the rest stays unread and the connection is dropped.
    x.stoppedOnPurpose = true;
    return 0;
  }
  return length;
}

// A header value may hold no control character other than tab, so that nothing the caller
// passes can end the header line or start another.
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string headerLine(std::string_view name, std::string_view value) {
  // libcurl drops "Name:" with nothing after it; "Name;" sends the header with an empty value.
  if (value.empty()) {
    return std::string(name) + ";";
  }
  return fmt::format("{}: {}", name, value);
}

// One hop of a chain: the request as it goes out this time.
struct Hop {
  std::string method;
  Url url;
  bool withBody = false;  // a POST; the request's body (possibly empty) is sent
  std::optional<std::string> referer;
  bool keepsSecrets = true;  // the chain has not left the first request's host
};

// A redirect may point anywhere; a secret header goes along only to the host it was meant
// for, and never from https down to plain http, where anyone on the path could read it.
bool secretsMayFollow(const Url& first, const Url& next) {
  if (first.scheme == "https" && next.scheme != "https") {
    return false;
  }
  return first.hostname() == next.hostname();
}

std::string failure(const Hop& hop, std::string_view cause) {
  return fmt::format("{} {}: {}", hop.method, quote(hop.url.redacted()), cause);
}

}  // namespace

std::string userAgent() { return "relay-agent/" RELAY_AGENT_VERSION; }

std::string Url::hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    const auto close = h.find(']');
    return lower(h.substr(1, close == std::string_view::npos ? h.size() - 1 : close - 1));
  }
  const auto colon = h.rfind(':');
  return lower(colon == std::string_view::npos ? h : h.substr(0, colon));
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
    return std::unexpected(fmt::format("parse {}: {}", quote(redactUrlText(text)), reason));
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
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) {
        break;
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return fail("missing protocol scheme");
      }
      u.scheme = lower(rest.substr(0, i));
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

ClientConfig ClientConfig::fromEnvironment(const std::function<const char*(const char*)>& lookup) {
  auto get = [&](const char* name) -> std::string {
    const char* v = lookup ? lookup(name) : std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  auto either = [&](const char* upper, const char* lowerName) {
    std::string v = get(upper);
    return v.empty() ? get(lowerName) : v;
  };
  ClientConfig c;
  c.httpProxy = either("HTTP_PROXY", "http_proxy");
  c.httpsProxy = either("HTTPS_PROXY", "https_proxy");
  c.noProxy = either("NO_PROXY", "no_proxy");
  c.caFile = get("SSL_CERT_FILE");
  c.caDir = get("SSL_CERT_DIR");
  return c;
}

std::expected<HttpRequest, std::string> newRequest(std::string method, std::string_view url,
                                                   std::string body) {
  auto parsed = parseUrl(url);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(*parsed);
  r.body = std::move(body);
  return r;
}

HttpClient::HttpClient(ClientConfig config) : config_(std::move(config)) {}

std::expected<std::optional<std::string>, std::string> HttpClient::proxyFor(const Url& url) const {
  const std::string& setting = url.scheme == "https" ? config_.httpsProxy : config_.httpProxy;
  if (setting.empty() || !useProxy(url, config_.noProxy)) {
    return std::nullopt;
  }
  auto proxy = parseUrl(setting);
  if ((!proxy || proxy->scheme.empty() || proxy->host.empty()) &&
      setting.find("://") == std::string::npos) {
    // Given as host and port.
    if (auto withScheme = parseUrl("http://" + setting)) {
      proxy = std::move(withScheme);
    }
  }
  if (!proxy) {
    return std::unexpected(
        fmt::format("invalid proxy address {}: {}", quote(redactUrlText(setting)), proxy.error()));
  }
  std::string scheme = proxy->scheme;
  if (scheme == "socks5") {
    scheme = "socks5h";  // the proxy resolves the name
  }
  if (scheme != "http" && scheme != "https" && scheme != "socks5h") {
    return std::unexpected(fmt::format("proxyconnect: unsupported proxy scheme {}", quote(scheme)));
  }
  if (proxy->host.empty()) {
    return std::unexpected(
        fmt::format("invalid proxy address {}: no host", quote(redactUrlText(setting))));
  }
  std::string text = scheme + "://";
  if (proxy->hasUser) {
    // libcurl takes the user information from the proxy URL and sends it as Basic
    // Proxy-Authorization.
    text += proxy->userInfo + "@";
  }
  text += proxy->host;
  return text;
}

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      request.timeout.count() > 0 ? Clock::now() + request.timeout : Clock::time_point::max();
  Hop hop{request.method, request.url, request.method == "POST", std::nullopt, true};
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    if (!validHeaderValue(value)) {
      return std::unexpected(failure(hop, "invalid header field value for " + quote(name)));
    }
    hasContentType = hasContentType || lower(name) == "content-type";
  }
  CURL* h = threadHandle();
  if (h == nullptr) {
    return std::unexpected(failure(hop, "cannot create the HTTP client"));
  }
  for (int requests = 1;; ++requests) {
    if (hop.url.scheme != "http" && hop.url.scheme != "https") {
      return std::unexpected(failure(hop, "unsupported protocol scheme " + quote(hop.url.scheme)));
    }
    if (hop.url.host.empty()) {
      return std::unexpected(failure(hop, "no Host in request URL"));
    }
    auto proxy = proxyFor(hop.url);
    if (!proxy) {
      return std::unexpected(failure(hop, proxy.error()));
    }
    long timeoutMs = 0;
    if (deadline != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        return std::unexpected(failure(hop, "timed out"));
      }
      timeoutMs = static_cast<long>(left);
    }

    // Header lines in the order they go out. libcurl puts Host first and adds nothing of its
    // own: its Accept, Expect and form Content-Type are switched off by the empty ones.
    std::vector<std::string> lines;
    lines.push_back("Host: " + hop.url.host);
    lines.push_back("User-Agent: " + userAgent());
    if (hop.withBody) {
      lines.push_back(fmt::format("Content-Length: {}", request.body.size()));
    }
    std::vector<std::pair<std::string, std::string>> own;
    for (const auto& header : request.headers) {
      const bool secret = std::ranges::any_of(request.secretHeaders, [&](const std::string& n) {
        return lower(n) == lower(header.first);
      });
      if (hop.keepsSecrets || !secret) {
        own.push_back(header);
      }
    }
    if (hop.url.hasUser) {
      own.emplace_back("Authorization", "Basic " + base64(hop.url.user + ":" + hop.url.password));
    }
    if (hop.referer) {
      own.emplace_back("Referer", *hop.referer);
    }
    std::stable_sort(own.begin(), own.end(),
                     [](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
    for (const auto& [name, value] : own) {
      lines.push_back(headerLine(name, value));
    }
    lines.push_back("Accept-Encoding: gzip");
    lines.push_back("Accept:");
    lines.push_back("Expect:");
    if (!hasContentType) {
      lines.push_back("Content-Type:");
    }
    SList headerList;
    for (const auto& l : lines) {
      curl_slist* next = curl_slist_append(headerList.get(), l.c_str());
      if (next == nullptr) {
        return std::unexpected(failure(hop, "out of memory"));
      }
      headerList.release();
      headerList.reset(next);
    }
    // Through a plain HTTP proxy libcurl would add Proxy-Connection; the agent sends no such
    // header.
    SList proxyList(curl_slist_append(nullptr, "Proxy-Connection:"));

    Exchange x;
    x.bodyLimit = request.bodyLimit;
    x.readBodyOn200 = request.readBodyOn200;
    std::array<char, CURL_ERROR_SIZE> errorText{};
    const std::string wireUrl = hop.url.scheme + "://" + hop.url.host +
                                escapeForWire(hop.url.path) +
                                (hop.url.hasQuery ? "?" + escapeForWire(hop.url.query) : "");

    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_SHARE, curlShare().handle);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, wireUrl.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText.data());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSec);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSec);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kMaxIdleSec);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!config_.caFile.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, config_.caFile.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, config_.caFile.c_str());
    }
    if (!config_.caDir.empty()) {
      curl_easy_setopt(h, CURLOPT_CAPATH, config_.caDir.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, config_.caDir.c_str());
    }
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 1L);
    // An empty text here also keeps libcurl from reading proxy variables on its own.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy->has_value() ? proxy->value().c_str() : "");
    curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    curl_easy_setopt(h, CURLOPT_PROXYHEADER, proxyList.get());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    if (hop.withBody) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);

    const CURLcode rc = curl_easy_perform(h);
    // Options point into this frame; leave nothing behind for the next user of the handle.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXYHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (rc != CURLE_OK && !x.finalHead) {
      const std::string cause = errorText[0] != '\0' ? std::string(errorText.data())
                                                     : std::string(curl_easy_strerror(rc));
      return std::unexpected(failure(hop, cause));
    }
    // From here on the final head is in: a broken body is a read error, and the bytes before
    // it count.
    if (!x.followable()) {
      return HttpResponse{x.status, std::move(x.headers), std::move(x.body)};
    }
    if (requests >= kMaxRequests) {
      return std::unexpected(failure(hop, fmt::format("stopped after {} redirects", kMaxRequests)));
    }
    const std::string location = *x.header("Location");
    auto target = parseUrl(location);
    if (!target) {
      return std::unexpected(
          failure(hop, fmt::format("failed to parse Location header {}: {}",
                                   quote(redactUrlText(location)), target.error())));
    }
    Hop next;
    next.url = resolveReference(hop.url, *target);
    next.keepsSecrets = hop.keepsSecrets && secretsMayFollow(request.url, next.url);
    if (x.status == 307 || x.status == 308) {
      next.method = hop.method;
      next.withBody = hop.withBody;
    } else {
      next.method = "GET";
      next.withBody = false;
    }
    // No Referer from an https page to an http one.
    if (!(hop.url.scheme == "https" && next.url.scheme == "http")) {
      next.referer = hop.url.withoutUserInfo();
    }
    hop = std::move(next);
  }
}

HttpClient& agentHttpClient() {
  static HttpClient client(ClientConfig::fromEnvironment());
  return client;
}

}  // namespace agent
