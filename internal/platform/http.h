// HTTP transport, one implementation per OS (posix/ libcurl, win/ WinHTTP),
// and the request context that every exchange is bound to.
//
// A transport makes single GET exchanges: it follows no redirects, decodes
// no content encoding and chooses no proxy of its own; the caller decides
// all of that (see net::HttpClient). It keeps connections alive
// for reuse by later exchanges to the same host, from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/platform/alarm.h"

namespace zelvar::platform {

// Error texts of an ended context.
inline constexpr char kErrCanceled[] = "запрос прерван";
inline constexpr char kErrDeadline[] = "время ожидания ответа вышло";

// The cancellation signal of one request, optionally with a deadline. It
// ends once, by cancel() or by its deadline passing, whichever comes first;
// from then on err() tells why. Every member may be called from any thread.
// The destructor cancels it; nothing may still use it afterwards.
class RequestContext final : private Alarm {
 public:
  using Clock = std::chrono::steady_clock;

  RequestContext() = default;
  // Ends by itself at `deadline` (the alarm thread, alarm.h, rings it).
  explicit RequestContext(Clock::time_point deadline);
  ~RequestContext();
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // Ends the context with kErrCanceled (kind kCanceled), unless it has
  // already ended. Safe to call any number of times.
  void cancel() EXCLUDES(mu_);
  bool done() const EXCLUDES(mu_);
  // kErrCanceled (kCanceled) or kErrDeadline (kDeadline) once ended.
  std::optional<Error> err() const EXCLUDES(mu_);
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Calls `wake` once when the context ends, on the thread that ends it; at
  // once, on this thread, when it has already ended. `wake` must be quick,
  // must not block and must not call back into the context. Returns a
  // ticket for removeWaker.
  uint64_t addWaker(std::function<void()> wake) EXCLUDES(mu_);
  // After this returns, the waker is not running and will never run.
  void removeWaker(uint64_t ticket) EXCLUDES(mu_);

 private:
  void end(ErrorKind kind) EXCLUDES(mu_);
  // Ends the context once its deadline has come.
  std::optional<Clock::time_point> ring(Clock::time_point now) override;

  mutable Mutex mu_;
  std::optional<ErrorKind> ended_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> deadline_;  // set once, by the constructor
  std::list<std::pair<uint64_t, std::function<void()>>> wakers_ GUARDED_BY(mu_);
  uint64_t nextTicket_ GUARDED_BY(mu_) = 1;
};

// Registers a waker for the lifetime of a scope.
class ScopedWaker {
 public:
  ScopedWaker(RequestContext& ctx, std::function<void()> wake)
      : ctx_(ctx), ticket_(ctx.addWaker(std::move(wake))) {}
  ~ScopedWaker() { ctx_.removeWaker(ticket_); }
  ScopedWaker(const ScopedWaker&) = delete;
  ScopedWaker& operator=(const ScopedWaker&) = delete;

 private:
  RequestContext& ctx_;
  uint64_t ticket_;
};

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// The value of the first header named `name` (ASCII case-insensitive).
const std::string* findHeader(const HttpHeaders& headers, std::string_view name);

// A response body: a pull stream over the network. Destroying it closes the
// body; the connection is kept for reuse only when the body was read to its
// end. One thread at a time.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  // Reads up to buf.size() bytes, waiting for at least one; 0 at the end of
  // the body. After the context ends, fails with the context's error. A body
  // cut short by the peer fails with kErrUnexpectedEOF.
  virtual Result<size_t> read(std::span<char> buf) = 0;
};

// Which way a request goes: straight to the server; through the proxy that
// the user set in the OS for its URL (Windows: the Internet settings, with
// their bypass list and auto-config script; elsewhere there is none, so
// directly); or through the plain HTTP proxy at `url`,
// "http://[userinfo@]host:port". A proxy tunnels https:// requests with
// CONNECT. Only the libcurl transport sends the userinfo's credentials.
struct Proxy {
  enum class Kind { kDirect, kSystem, kURL };
  Kind kind = Kind::kDirect;
  std::string url;  // kURL only

  static Proxy direct() { return {}; }
  static Proxy system() { return {Kind::kSystem, {}}; }
  static Proxy at(std::string url) { return {Kind::kURL, std::move(url)}; }
  bool operator==(const Proxy&) const = default;
};

struct HttpRequest {
  std::string url;  // absolute http:// or https:// URL, sent as it is
  HttpHeaders headers;
  Proxy proxy;
  // The most the TLS handshake may take, and the longest wait for the
  // response head once the request has been written. Body reads have no
  // time limit of their own.
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  std::chrono::milliseconds responseHeaderTimeout{20000};
  // When set, told of the bytes of the response as they arrive from the
  // network, the head's (interim heads and trailers included) and the
  // body's, before the caller reads them: libcurl tells of each header line
  // as it comes, WinHTTP of the whole head once it is there. Called on the
  // thread that calls get() or reads the body; must be quick and must
  // outlive the body.
  std::function<void(size_t bytes)> onReceived;
};

struct HttpResponse {
  int status = 0;
  // The status code and reason phrase as received, e.g. "404 Not Found".
  std::string statusText;
  HttpHeaders headers;
  std::unique_ptr<HttpBody> body;  // never null
};

// Error texts of a transport for the limits of HttpRequest.
inline constexpr char kErrTlsTimeout[] = "защищённое соединение не установилось вовремя";
inline constexpr char kErrHeaderTimeout[] = "сервер не начал ответ вовремя";

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends a GET without body and waits for the response head. Fails on a
  // connection, proxy or TLS failure, a timeout of HttpRequest, or when
  // `ctx` ends first (then with the context's error). A failure of the
  // network library reads "<words> (<its code>)": the OS's own message in
  // the user's language where it has one, otherwise the program's words
  // (transfer_words.h). The server's certificate is checked against the
  // OS's trusted roots; on POSIX the files that SSL_CERT_FILE and
  // SSL_CERT_DIR name take the place of the OS's, as in OpenSSL programs,
  // and an https request fails at once, in words that name the variable,
  // when they name anything but a regular file and directories. The
  // response's body reads stay bound to `ctx`, which must outlive the body.
  // Thread-safe.
  virtual Result<HttpResponse> get(const HttpRequest& request, RequestContext& ctx) = 0;
};

// The OS's transport, made on first use and never destroyed.
HttpTransport& httpTransport();

}  // namespace zelvar::platform
