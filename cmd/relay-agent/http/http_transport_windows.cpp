// The transport on WinHTTP, the system's HTTP client: TLS through Schannel against the Windows
// certificate store, HTTP/2 where the system offers it, gzip decoded by the system. One session
// for the process keeps the idle connections of every thread; each exchange has its own request
// handle, so calls from several threads at once are safe.

#include <windows.h>
// windows.h first: winhttp.h needs its types.
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "cmd/relay-agent/http/http_transport.hpp"
#include "cmd/relay-agent/http/url.hpp"
#include "internal/textutil/textutil.hpp"

namespace agent {
namespace {

// Connection set-up (name resolution, connect) is bounded by 30 s, like the curl transport's.
constexpr DWORD kConnectTimeoutMs = 30'000;

struct HandleCloser {
  void operator()(void* h) const { ::WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::wstring widen(std::string_view s) {
  if (s.empty()) {
    return {};
  }
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) {
    return {};
  }
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                      0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// The cause of a failed call as text, in the words the agent's log uses for each kind.
std::string failureText(DWORD code) {
  std::string_view what;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      what = "timed out";
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      what = "could not resolve host";
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      what = "could not connect";
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      what = "connection reset";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      what = "TLS: the server's certificate or handshake was refused";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      what = "malformed HTTP response";
      break;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      what = "invalid URL";
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
      what = "out of memory";
      break;
    default:
      what = "request failed";
      break;
  }
  return fmt::format("{} (WinHTTP error {})", what, code);
}

std::unexpected<std::string> lastFailure() { return std::unexpected(failureText(::GetLastError())); }

// Options that a system may lack (HTTP/2 before Windows 10 1607, TLS 1.3 before Windows 11 and
// Server 2022, decoding before Windows 8.1) are asked for and their refusal ignored.
bool setOption(HINTERNET h, DWORD option, DWORD value) {
  return ::WinHttpSetOption(h, option, &value, sizeof value) != FALSE;
}

// Opens a session: direct when `proxy` is empty, else through that HTTP proxy ("host:port").
HINTERNET openSession(const std::wstring& proxy) {
  // No agent string: the caller's User-Agent header is the only one sent.
  HINTERNET h = proxy.empty()
                    ? ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0)
                    : ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                    L"<local>", 0);
  if (h != nullptr) {
    if (!setOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS,
                   WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3)) {
      setOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2);
    }
    setOption(h, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, WINHTTP_PROTOCOL_FLAG_HTTP2);
    setOption(h, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
    // Never log on to a server with the user's Windows credentials.
    setOption(h, WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);
  }
  return h;
}

// One session per way out (direct, or each proxy), opened at its first request and never
// closed (they end with the process); each keeps its own idle connections. Null when WinHTTP
// could not open one.
HINTERNET session(const std::wstring& proxy) {
  static std::mutex mutex;
  static auto* sessions = new std::map<std::wstring, HINTERNET>;
  std::lock_guard lock(mutex);
  auto it = sessions->find(proxy);
  if (it == sessions->end()) {
    HINTERNET h = openSession(proxy);
    if (h == nullptr) {
      return nullptr;
    }
    it = sessions->emplace(proxy, h).first;
  }
  return it->second;
}

// Ends an exchange at its deadline even where a step's own time-out is not kept: closing the
// request handle makes the pending call fail.
class Watchdog {
 public:
  Watchdog(HINTERNET request, std::chrono::steady_clock::time_point deadline)
      : thread_([this, request, deadline] {
          std::unique_lock lock(mutex_);
          if (!done_changed_.wait_until(lock, deadline, [this] { return done_; })) {
            fired_ = true;
            ::WinHttpCloseHandle(request);
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { stop(); }

  /// Stops watching; true when the deadline came first and the handle is closed.
  bool stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// Whether the system decodes gzip for us; only then is gzip offered.
bool enableGzip(HINTERNET request) {
  return setOption(request, WINHTTP_OPTION_DECOMPRESSION, WINHTTP_DECOMPRESSION_FLAG_GZIP);
}

// Header fields WinHTTP writes itself, from the URL and the body's length; the caller's values
// for them are the same.
bool writtenBySystem(std::string_view name) {
  const std::string lower = textutil::lowerAscii(name);
  return lower == "host" || lower == "content-length";
}

// The response head as received: every field after the status line, folded lines joined.
HttpHeaders parseHead(std::string_view raw) {
  HttpHeaders headers;
  bool statusLine = true;
  while (!raw.empty()) {
    const auto end = raw.find("\r\n");
    std::string_view line = raw.substr(0, end);
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 2);
    if (statusLine) {
      statusLine = false;
      continue;
    }
    if (line.empty()) {
      continue;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
      headers.back().second.append(" ").append(textutil::trimAscii(line));
      continue;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      headers.emplace_back(std::string(textutil::trimAscii(line.substr(0, colon))),
                           std::string(textutil::trimAscii(line.substr(colon + 1))));
    }
  }
  return headers;
}

std::optional<std::wstring> queryHeaders(HINTERNET request) {
  DWORD bytes = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        nullptr, &bytes, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return std::nullopt;
  }
  std::wstring text(bytes / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                             WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &bytes,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  text.resize(bytes / sizeof(wchar_t));
  return text;
}

// Time left before `deadline` in milliseconds for a WinHTTP time-out: at least 1 (0 would mean
// none), or 0 (none) when there is no deadline.
int remainingMs(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) {
    return 0;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 1, 0x7fffffff));
}

std::expected<HttpResponse, std::string> exchange(
    HINTERNET h, const TransportRequest& request,
    std::optional<std::chrono::steady_clock::time_point> deadline);

class WinHttpTransport final : public HttpTransport {
 public:
  std::expected<HttpResponse, std::string> roundTrip(const TransportRequest& request) override;
};

std::expected<HttpResponse, std::string> WinHttpTransport::roundTrip(
    const TransportRequest& request) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (request.timeout.count() > 0) {
    deadline = std::chrono::steady_clock::now() + request.timeout;
  }
  std::wstring proxyServer;
  std::optional<Url> proxy;
  if (request.proxy) {
    auto parsed = parseUrl(*request.proxy);
    if (!parsed) {
      return std::unexpected(parsed.error());
    }
    // WinHTTP speaks to plain HTTP proxies only.
    if (parsed->scheme != "http") {
      return std::unexpected(fmt::format("proxyconnect: unsupported proxy scheme {}",
                                         textutil::quoteBytes(parsed->scheme)));
    }
    proxyServer = widen(parsed->host);
    proxy = std::move(*parsed);
  }
  HINTERNET s = session(proxyServer);
  if (s == nullptr) {
    return std::unexpected("cannot create the HTTP client: " + failureText(::GetLastError()));
  }

  const std::wstring url = widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return lastFailure();
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) {
    target = L"/";
  }
  const bool tls = parts.nScheme == INTERNET_SCHEME_HTTPS;

  Handle connection(::WinHttpConnect(s, host.c_str(), parts.nPort, 0));
  if (!connection) {
    return lastFailure();
  }
  const std::wstring method = widen(request.method);
  // The target goes out as given: the caller has already encoded it.
  Handle h(::WinHttpOpenRequest(connection.get(), method.c_str(), target.c_str(), nullptr,
                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                (tls ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                                    WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
  if (!h) {
    return lastFailure();
  }
  setOption(h.get(), WINHTTP_OPTION_DISABLE_FEATURE,
            WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS);
  // Where the system cannot decode gzip, it is not offered either.
  (void)enableGzip(h.get());

  // Connect within 30 s (or the deadline, if sooner); each later step within what is left.
  const int total = remainingMs(deadline);
  const int connect = total == 0 ? static_cast<int>(kConnectTimeoutMs)
                                 : std::min(total, static_cast<int>(kConnectTimeoutMs));
  if (!::WinHttpSetTimeouts(h.get(), connect, connect, total, total)) {
    return lastFailure();
  }

  if (proxy) {
    if (proxy->hasUser) {
      std::wstring user = widen(proxy->user);
      std::wstring password = widen(proxy->password);
      ::WinHttpSetOption(h.get(), WINHTTP_OPTION_PROXY_USERNAME, user.data(),
                         static_cast<DWORD>(user.size()));
      ::WinHttpSetOption(h.get(), WINHTTP_OPTION_PROXY_PASSWORD, password.data(),
                         static_cast<DWORD>(password.size()));
    }
  }

  std::wstring lines;
  for (const auto& [name, value] : request.headers) {
    if (writtenBySystem(name)) {
      continue;
    }
    lines += widen(name) + L": " + widen(value) + L"\r\n";
  }
  if (!lines.empty() && !::WinHttpAddRequestHeaders(h.get(), lines.c_str(),
                                                    static_cast<DWORD>(lines.size()),
                                                    WINHTTP_ADDREQ_FLAG_ADD)) {
    return lastFailure();
  }

  std::optional<Watchdog> watchdog;
  if (deadline) {
    watchdog.emplace(h.get(), *deadline);
  }
  auto result = exchange(h.get(), request, deadline);
  if (watchdog && watchdog->stop()) {
    (void)h.release();  // closed by the watchdog
    return std::unexpected(failureText(ERROR_WINHTTP_TIMEOUT));
  }
  return result;
}

// Sends the request on `h` and reads the response as far as the request asks.
std::expected<HttpResponse, std::string> exchange(
    HINTERNET h, const TransportRequest& request,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  const bool post = request.method == "POST";
  const DWORD bodySize = post ? static_cast<DWORD>(request.body.size()) : 0;
  void* body = post && bodySize > 0 ? const_cast<char*>(request.body.data()) : nullptr;
  if (!::WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, bodySize, bodySize,
                            0)) {
    return lastFailure();
  }
  if (deadline) {
    const DWORD left = static_cast<DWORD>(remainingMs(deadline));
    setOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, left);
  }
  // Interim 1xx answers are consumed by WinHTTP; this is the final head.
  if (!::WinHttpReceiveResponse(h, nullptr)) {
    return lastFailure();
  }

  HttpResponse response;
  DWORD status = 0;
  DWORD statusSize = sizeof status;
  if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
                             WINHTTP_NO_HEADER_INDEX)) {
    return lastFailure();
  }
  response.status = static_cast<int>(status);
  if (auto head = queryHeaders(h)) {
    response.headers = parseHead(narrow(*head));
  }

  // From here on the final head is in: a broken body is a read error, and the bytes before it
  // count. A zero limit reads nothing, and closing the handle then drops the connection.
  const std::size_t limit = request.bodyLimit(response.status, response.headers);
  std::array<char, 16 * 1024> buffer;
  while (response.body.size() < limit) {
    if (deadline) {
      setOption(h, WINHTTP_OPTION_RECEIVE_TIMEOUT, static_cast<DWORD>(remainingMs(deadline)));
    }
    const std::size_t want = std::min(buffer.size(), limit - response.body.size());
    DWORD got = 0;
    if (!::WinHttpReadData(h, buffer.data(), static_cast<DWORD>(want), &got) || got == 0) {
      break;
    }
    response.body.append(buffer.data(), got);
  }
  return response;
}

}  // namespace

std::unique_ptr<HttpTransport> makeHttpTransport(TrustedRoots) {
  // Roots come from the Windows certificate store; SSL_CERT_FILE and SSL_CERT_DIR are OpenSSL's
  // and are not read here.
  return std::make_unique<WinHttpTransport>();
}

}  // namespace agent
