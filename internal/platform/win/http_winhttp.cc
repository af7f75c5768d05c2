// The HTTP transport over WinHTTP, in asynchronous mode. Its steps have the
// names of the libcurl transport's (posix/http_curl.cc): open, send,
// receiveHead, response, read; its failures read as transfer_errors.h
// tells.
//
// The calling thread starts each step (send, receive the head, read) and
// waits for its completion together with an event that the request context
// sets when it ends, so a cancelled or timed-out wait returns at once and
// the request handle is closed behind it. What a pending step may still
// touch (the read buffer, the events) lives in a block shared with the
// status callback, freed when WinHTTP reports the handle closed.
#include "internal/platform/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "internal/platform/http_head.h"
#include "internal/platform/win/scoped_handle.h"
#include "internal/platform/win/system_proxy.h"
#include "internal/platform/win/transfer_errors.h"
#include "internal/platform/win/wide.h"

namespace zelvar::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kReadBuffer = 128 * 1024;
// The most bytes of a response head that are taken.
constexpr DWORD kMaxResponseHead = 64 * 1024;
// While the handshake's start is unknown, waits are cut this short.
constexpr DWORD kPollSlice = 50;

// What the status callback shares with the thread that runs the request.
struct Shared {
  ScopedHandle done{CreateEventW(nullptr, FALSE, FALSE, nullptr)};  // a step completed
  ScopedHandle ended{CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // the context ended
  std::mutex mu;
  DWORD error = 0;          // of the last step
  DWORD secureFailure = 0;  // the flags of a failed certificate check
  DWORD count = 0;          // bytes of the last read
  bool connecting = false;
  Clock::time_point connectingAt;
  bool connected = false;
  Clock::time_point connectedAt;
  bool sent = false;  // the request has been written
  Clock::time_point sentAt;
  std::vector<char> buf = std::vector<char>(kReadBuffer);
};

using Holder = std::shared_ptr<Shared>;

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;
  auto* holder = reinterpret_cast<Holder*>(context);
  Shared& s = **holder;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER: {
      std::lock_guard lock(s.mu);
      s.connecting = true;
      s.connectingAt = Clock::now();
      break;
    }
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER: {
      std::lock_guard lock(s.mu);
      s.connected = true;
      s.connectedAt = Clock::now();
      break;
    }
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: {
      std::lock_guard lock(s.mu);
      s.secureFailure = *static_cast<DWORD*>(info);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT: {
      std::lock_guard lock(s.mu);
      s.sent = true;
      s.sentAt = Clock::now();
      break;
    }
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
      std::lock_guard lock(s.mu);
      s.error = 0;
      s.count = *static_cast<DWORD*>(info);
      SetEvent(s.done.get());
      break;
    }
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
      std::lock_guard lock(s.mu);
      s.error = 0;
      s.count = length;
      SetEvent(s.done.get());
      break;
    }
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      std::lock_guard lock(s.mu);
      s.error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      SetEvent(s.done.get());
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete holder;
      break;
    default:
      break;
  }
}

class WinHttpTransport;

// One exchange: owns the request handle until the body is destroyed. One
// thread at a time.
class WinHttpExchange : public HttpBody {
 public:
  WinHttpExchange(Holder s, HINTERNET h, DWORD_PTR context, RequestContext& ctx,
                  std::function<void(size_t)> onReceived)
      : s_(std::move(s)),
        h_(h),
        context_(context),
        ctx_(ctx),
        onReceived_(std::move(onReceived)),
        waker_(std::in_place, ctx, [e = s_->ended.get()] { SetEvent(e); }) {}
  ~WinHttpExchange() override {
    waker_.reset();
    abort();
  }

  Status send(const HttpRequest& req);
  Status receiveHead(const HttpRequest& req);
  Result<HttpResponse> response();
  Result<size_t> read(std::span<char> buf) override;

 private:
  enum class Waited { kDone, kEnded, kTimeout };
  Waited wait(DWORD ms);
  Status stepResult();
  Result<DWORD> limitWait(const HttpRequest& req);
  Result<DWORD> outcome();
  Result<DWORD> step(bool started);
  Status fill();
  void abort() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }
  Error fail(Error e) {
    abort();
    failed_ = e;
    return e;
  }
  // Tells the request of bytes that arrived.
  void tell(size_t bytes) {
    if (onReceived_ && bytes > 0) onReceived_(bytes);
  }

  Holder s_;
  HINTERNET h_;
  DWORD_PTR context_;  // what the status callback receives
  RequestContext& ctx_;
  std::function<void(size_t)> onReceived_;
  std::optional<ScopedWaker> waker_;
  std::optional<Error> failed_;
  size_t pos_ = 0, len_ = 0;  // unread part of s_->buf
  int64_t remaining_ = -1;    // by Content-Length; -1 when unknown
  bool eof_ = false;
  bool queryPending_ = false;  // a query for data is under way
};

WinHttpExchange::Waited WinHttpExchange::wait(DWORD ms) {
  HANDLE events[2] = {s_->done.get(), s_->ended.get()};
  DWORD r = WaitForMultipleObjects(2, events, FALSE, ms);
  if (r == WAIT_OBJECT_0) return Waited::kDone;
  if (r == WAIT_OBJECT_0 + 1) return Waited::kEnded;
  return Waited::kTimeout;
}

Status WinHttpExchange::stepResult() {
  std::lock_guard lock(s_->mu);
  if (s_->error != 0) return transferError(s_->error, s_->secureFailure);
  return {};
}

Status WinHttpExchange::send(const HttpRequest& req) {
  std::wstring headers;
  for (const HttpHeader& h : req.headers) headers += toWideLossy(h.name + ": " + h.value + "\r\n");
  if (!WinHttpSendRequest(h_, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0,
                          context_)) {
    return fail(transferError(GetLastError()));
  }
  for (;;) {
    Result<DWORD> ms = limitWait(req);
    if (!ms) return fail(ms.error());
    Waited w = wait(*ms);
    if (w == Waited::kEnded) return fail(*ctx_.err());
    if (w == Waited::kDone) break;
  }
  if (Status st = stepResult(); !st) return fail(st.error());
  return {};
}

// How long to wait before the limits of the request are checked again:
// the handshake's from the connection until the request is written, the
// head's from then on. Some WinHTTPs complete the send only with the head,
// and report the connection only after the handshake: the handshake is
// then timed from the start of the connection attempt.
Result<DWORD> WinHttpExchange::limitWait(const HttpRequest& req) {
  bool https = isHttps(req.url);
  std::lock_guard lock(s_->mu);
  Clock::time_point limit;
  if (s_->sent) {
    limit = s_->sentAt + req.responseHeaderTimeout;
    if (Clock::now() >= limit) return Error(kErrHeaderTimeout);
  } else if (https && (s_->connected || s_->connecting)) {
    limit = (s_->connected ? s_->connectedAt : s_->connectingAt) + req.tlsHandshakeTimeout;
    if (Clock::now() >= limit) return Error(kErrTlsTimeout);
  } else {
    return kPollSlice;
  }
  auto left = std::chrono::ceil<milliseconds>(limit - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<int64_t>(left, 1, kPollSlice));
}

Status WinHttpExchange::receiveHead(const HttpRequest& req) {
  if (!WinHttpReceiveResponse(h_, nullptr)) return fail(transferError(GetLastError()));
  for (;;) {
    Result<DWORD> ms = limitWait(req);
    if (!ms) return fail(ms.error());
    Waited w = wait(*ms);
    if (w == Waited::kEnded) return fail(*ctx_.err());
    if (w == Waited::kDone) break;
  }
  if (Status st = stepResult(); !st) return fail(st.error());
  return {};
}

Result<HttpResponse> WinHttpExchange::response() {
  DWORD size = 0;
  WinHttpQueryHeaders(h_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(h_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail(transferError(GetLastError()));
  }
  raw.resize(size / sizeof(wchar_t));
  // The header bytes as they came off the wire, which WinHTTP widened from
  // the ANSI code page.
  std::string text = ansiBytes(raw);
  // WinHTTP tells of the head only once it is whole.
  tell(text.size());
  HttpResponse r;
  size_t lineEnd = text.find("\r\n");
  if (Status st = parseStatusLine(std::string_view(text).substr(0, lineEnd), r); !st) {
    return fail(st.error());
  }
  for (size_t pos = lineEnd + 2; lineEnd != std::string::npos && pos < text.size();) {
    size_t next = text.find("\r\n", pos);
    if (next == std::string::npos) next = text.size();
    std::optional<HttpHeader> h = parseHeaderLine(std::string_view(text).substr(pos, next - pos));
    pos = next + 2;
    if (h) r.headers.push_back(std::move(*h));
  }
  if (const std::string* cl = findHeader(r.headers, "Content-Length")) {
    char* end = nullptr;
    long long n = std::strtoll(cl->c_str(), &end, 10);
    if (end != cl->c_str() && *end == '\0' && n >= 0) remaining_ = n;
  }
  return r;
}

// The outcome of the step that completed last: its byte count.
Result<DWORD> WinHttpExchange::outcome() {
  DWORD error, count, secureFailure;
  {
    std::lock_guard lock(s_->mu);
    error = s_->error;
    count = s_->count;
    secureFailure = s_->secureFailure;
  }
  // Not under the lock: closing the handle may call back at once.
  if (error == ERROR_WINHTTP_CONNECTION_ERROR) return fail(Error(kErrUnexpectedEOF));
  if (error != 0) return fail(transferError(error, secureFailure));
  return count;
}

// Waits for the step just started (or not, when `started` is false, with
// the error in GetLastError) and returns its outcome.
Result<DWORD> WinHttpExchange::step(bool started) {
  if (!started) return fail(transferError(GetLastError()));
  if (wait(INFINITE) == Waited::kEnded) return fail(*ctx_.err());
  return outcome();
}

// Refills the buffer. Only what is there is asked for, so that a read
// returns as soon as anything has arrived; what else has arrived by then
// is taken too, up to the buffer's size.
Status WinHttpExchange::fill() {
  pos_ = len_ = 0;
  Result<DWORD> avail = step(queryPending_ || WinHttpQueryDataAvailable(h_, nullptr));
  queryPending_ = false;
  while (avail) {
    DWORD got = 0;
    if (*avail > 0) {
      DWORD room = static_cast<DWORD>(s_->buf.size() - len_);
      Result<DWORD> read =
          step(WinHttpReadData(h_, s_->buf.data() + len_, std::min(*avail, room), nullptr));
      if (!read) return read.error();
      got = *read;
    }
    if (got == 0) {
      if (remaining_ > 0) return fail(Error(kErrUnexpectedEOF));
      eof_ = true;
      return {};
    }
    len_ += got;
    tell(got);
    if (remaining_ > 0) remaining_ -= std::min<int64_t>(got, remaining_);
    if (len_ == s_->buf.size()) return {};
    if (!WinHttpQueryDataAvailable(h_, nullptr)) return fail(transferError(GetLastError()));
    if (WaitForSingleObject(s_->done.get(), 0) != WAIT_OBJECT_0) {
      queryPending_ = true;  // the next fill waits for it
      return {};
    }
    avail = outcome();
  }
  return avail.error();
}

Result<size_t> WinHttpExchange::read(std::span<char> buf) {
  if (failed_) return *failed_;
  if (std::optional<Error> e = ctx_.err()) return fail(*e);
  if (buf.empty()) return size_t{0};
  if (pos_ == len_ && !eof_) {
    if (Status st = fill(); !st) return st.error();
  }
  size_t n = std::min(buf.size(), len_ - pos_);
  std::copy_n(s_->buf.data() + pos_, n, buf.data());
  pos_ += n;
  return n;
}

class WinHttpTransport : public HttpTransport {
 public:
  Result<HttpResponse> get(const HttpRequest& request, RequestContext& ctx) override;

 private:
  Result<HINTERNET> connection(const std::wstring& proxy, const std::wstring& host,
                               INTERNET_PORT port);
  // An exchange for `req` on a new request handle of the connection to
  // its host, through the proxy it goes by.
  Result<std::unique_ptr<WinHttpExchange>> open(const HttpRequest& req, RequestContext& ctx);

  std::mutex mu_;
  // One session per proxy ("" for none), since WinHTTP pools connections
  // per session; connection handles hold no network resources. All are
  // kept for the life of the process.
  std::map<std::wstring, HINTERNET> sessions_;
  std::map<std::tuple<std::wstring, std::wstring, INTERNET_PORT>, HINTERNET> connections_;
};

Result<HINTERNET> WinHttpTransport::connection(const std::wstring& proxy, const std::wstring& host,
                                               INTERNET_PORT port) {
  std::lock_guard lock(mu_);
  auto key = std::make_tuple(proxy, host, port);
  if (auto it = connections_.find(key); it != connections_.end()) return it->second;
  HINTERNET& session = sessions_[proxy];
  if (session == nullptr) {
    session = WinHttpOpen(
        nullptr, proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
        proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(), WINHTTP_NO_PROXY_BYPASS,
        WINHTTP_FLAG_ASYNC);
    if (session == nullptr) {
      sessions_.erase(proxy);
      return transferError(GetLastError());
    }
    WinHttpSetStatusCallback(session, onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
  }
  HINTERNET c = WinHttpConnect(session, host.c_str(), port, 0);
  if (c == nullptr) return transferError(GetLastError());
  connections_[key] = c;
  return c;
}

// "host:port" of an "http://[userinfo@]host:port" proxy.
std::wstring proxyServer(std::string_view proxy) {
  if (proxy.starts_with("http://")) proxy.remove_prefix(7);
  if (size_t at = proxy.rfind('@'); at != std::string_view::npos) proxy.remove_prefix(at + 1);
  return toWideLossy(proxy);
}

Result<std::unique_ptr<WinHttpExchange>> WinHttpTransport::open(const HttpRequest& req,
                                                                RequestContext& ctx) {
  std::wstring url = toWideLossy(req.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return transferError(GetLastError());
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  std::wstring proxy;
  switch (req.proxy.kind) {
    case Proxy::Kind::kDirect:
      break;
    case Proxy::Kind::kSystem: {
      Result<std::string> chosen =
          systemProxyFor({req.url, secure ? "https" : "http", toUtf8Lossy(host), parts.nPort}, ctx);
      if (!chosen) return chosen.error();
      proxy = toWideLossy(*chosen);
      break;
    }
    case Proxy::Kind::kURL:
      proxy = proxyServer(req.proxy.url);
      break;
  }
  Result<HINTERNET> conn = connection(proxy, host, parts.nPort);
  if (!conn) return conn.error();
  HINTERNET h = WinHttpOpenRequest(*conn, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (h == nullptr) return transferError(GetLastError());
  auto shared = std::make_shared<Shared>();
  // From here the callback owns a reference, dropped when the handle closes.
  auto* holder = new Holder(shared);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
  WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
  // A head that never ends must fail rather than fill the memory. This is
  // WinHTTP's own default; stated here so that it holds whatever the
  // default becomes.
  DWORD headLimit = kMaxResponseHead;
  WinHttpSetOption(h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headLimit, sizeof headLimit);
  // Body reads have no limit, and the wait for the head is timed here.
  DWORD none = 0;
  WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &none, sizeof none);
  WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &none, sizeof none);
  return std::make_unique<WinHttpExchange>(shared, h, context, ctx, req.onReceived);
}

Result<HttpResponse> WinHttpTransport::get(const HttpRequest& request, RequestContext& ctx) {
  if (std::optional<Error> e = ctx.err()) return *e;
  Result<std::unique_ptr<WinHttpExchange>> exchange = open(request, ctx);
  if (!exchange) return exchange.error();
  if (Status st = (*exchange)->send(request); !st) return st.error();
  if (Status st = (*exchange)->receiveHead(request); !st) return st.error();
  Result<HttpResponse> r = (*exchange)->response();
  if (!r) return r;
  r->body = std::move(*exchange);
  return r;
}

}  // namespace

HttpTransport& httpTransport() {
  static WinHttpTransport* transport = new WinHttpTransport();
  return *transport;
}

}  // namespace zelvar::platform
