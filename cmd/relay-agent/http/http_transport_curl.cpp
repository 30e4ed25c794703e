// The transport on libcurl: one easy handle per thread, which keeps that thread's idle
// connections, and one share of the DNS cache and TLS sessions for all of them.

#include "cmd/relay-agent/http/http_transport.hpp"
#include "cmd/relay-agent/http/url.hpp"
#include "internal/textutil/textutil.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include <curl/curl.h>


namespace agent {
namespace {

// Connection limits the control plane can observe. Name resolution and connect share the 30 s
// (libcurl counts the TLS handshake into it too); keep-alive probes start after 30 s of silence;
// an idle connection is not reused once it is 90 s old.
constexpr long kConnectTimeoutSec = 30;
constexpr long kKeepAliveSec = 30;
constexpr long kMaxIdleSec = 90;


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

// What one exchange collects through libcurl's callbacks.
struct Exchange {
  const TransportRequest* request = nullptr;  // not owned; the call's own

  int status = 0;
  bool finalHead = false;  // the head of a final (not 1xx) response has been read
  HttpHeaders headers;
  std::string body;
  // The request's answer for this head, asked once.
  std::optional<std::size_t> limit;

  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (textutil::lowerAscii(n) == textutil::lowerAscii(name)) {
        return &v;
      }
    }
    return nullptr;
  }
  std::size_t bodyLimit() {
    if (!limit) {
      limit = request->bodyLimit(status, headers);
    }
    return *limit;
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
    x.limit.reset();
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size() && textutil::isDigit(line[sp + 1]) &&
        textutil::isDigit(line[sp + 2]) && textutil::isDigit(line[sp + 3])) {
      x.status = (line[sp + 1] - '0') * 100 + (line[sp + 2] - '0') * 10 + (line[sp + 3] - '0');
    }
    return length;
  }
  if (line.empty()) {
    if (x.status >= 200) {
      x.finalHead = true;
      const std::string* contentLength = x.header("Content-Length");
      if (x.bodyLimit() == 0 && !(contentLength != nullptr && *contentLength == "0")) {
        // Nothing of this body is read: stop here rather than wait for it.
        return 0;
      }
    }
    return length;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !x.headers.empty()) {
    x.headers.back().second.append(" ").append(textutil::trimAscii(line));
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    x.headers.emplace_back(std::string(textutil::trimAscii(line.substr(0, colon))),
                           std::string(textutil::trimAscii(line.substr(colon + 1))));
  }
  return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  const std::size_t limit = x.bodyLimit();
  if (limit == 0) {
    return 0;
  }
  const std::size_t room = limit - std::min(limit, x.body.size());
  x.body.append(data, std::min(room, length));
  if (length > room) {
    // The limit is reached: the rest stays unread and the connection is dropped.
    return 0;
  }
  return length;
}

std::string headerLine(std::string_view name, std::string_view value) {
  // libcurl drops "Name:" with nothing after it; "Name;" sends the header with an empty value.
  if (value.empty()) {
    return std::string(name) + ";";
  }
  std::string line(name);
  line.append(": ").append(value);
  return line;
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(TrustedRoots roots) : roots_(std::move(roots)) {}

  std::expected<HttpResponse, std::string> roundTrip(const TransportRequest& request) override;

 private:
  TrustedRoots roots_;
};

std::expected<HttpResponse, std::string> CurlTransport::roundTrip(const TransportRequest& request) {
  CURL* h = threadHandle();
  if (h == nullptr) {
    return std::unexpected("cannot create the HTTP client");
  }
  // Header lines in the order they go out. libcurl adds nothing of its own: its Accept, Expect
  // and form Content-Type are switched off by the empty ones.
  std::vector<std::string> lines;
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    lines.push_back(headerLine(name, value));
    hasContentType = hasContentType || textutil::lowerAscii(name) == "content-type";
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
      return std::unexpected("out of memory");
    }
    headerList.release();
    headerList.reset(next);
  }
  // Through a plain HTTP proxy libcurl would add Proxy-Connection; the agent sends no such
  // header.
  SList proxyList(curl_slist_append(nullptr, "Proxy-Connection:"));

  Exchange x;
  x.request = &request;
  std::array<char, CURL_ERROR_SIZE> errorText{};

  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_SHARE, curlShare().handle);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText.data());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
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
  if (!roots_.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, roots_.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, roots_.caFile.c_str());
  }
  if (!roots_.caDir.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, roots_.caDir.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, roots_.caDir.c_str());
  }
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 1L);
  // An empty text here also keeps libcurl from reading proxy variables on its own.
  curl_easy_setopt(h, CURLOPT_PROXY, request.proxy ? request.proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  curl_easy_setopt(h, CURLOPT_PROXYHEADER, proxyList.get());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  if (request.method == "POST") {
    // Never a null pointer: with one, libcurl would read the body through its read callback.
    const char* body = request.body.data() != nullptr ? request.body.data() : "";
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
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
    return std::unexpected(errorText[0] != '\0' ? std::string(errorText.data())
                                                : std::string(curl_easy_strerror(rc)));
  }
  // From here on the final head is in: a broken body is a read error, and the bytes before it
  // count.
  return HttpResponse{x.status, std::move(x.headers), std::move(x.body)};
}

}  // namespace

std::unique_ptr<HttpTransport> makeHttpTransport(TrustedRoots roots) {
  return std::make_unique<CurlTransport>(std::move(roots));
}

}  // namespace agent
