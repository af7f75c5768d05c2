// The HTTP transport over libcurl.
//
// Each exchange runs on a session: an easy handle in a multi handle of its
// own, driven by the calling thread, so that the body can be pulled: the
// write callback parks what arrives in a small buffer and pauses the
// transfer once it is full. A session whose body was read to its end goes
// back to a pool keyed by scheme, host and proxy; its multi handle keeps the
// connection open for the next exchange, from any thread.
#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/platform/fs.h"
#include "internal/platform/http.h"
#include "internal/platform/http_head.h"
#include "internal/platform/process.h"
#include "internal/platform/transfer_words.h"

namespace zelvar::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kReceiveBuffer = 128 * 1024;
// The write callback pauses the transfer once this much waits unread.
constexpr size_t kPauseAt = 256 * 1024;
constexpr size_t kIdlePerHost = 4;
// Waits are cut into slices this long at most, so that limits are checked.
constexpr milliseconds kPollSlice{1000};

struct Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  curl_slist* headerList = nullptr;

  // One exchange.
  bool headDone = false;
  std::string statusLine;
  HttpHeaders headers;
  bool requestWritten = false;
  curl_socket_t socket = -1;  // the newest socket curl opened for it
  bool connected = false;
  Clock::time_point connectedAt;
  Clock::time_point written;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string pending;  // body bytes received, not yet read
  size_t pendingPos = 0;
  bool paused = false;
  std::function<void(size_t)> onReceived;  // the request's, for this exchange

  ~Session() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headerList);
  }

  void reset() {
    curl_slist_free_all(headerList);
    headerList = nullptr;
    headDone = false;
    statusLine.clear();
    headers.clear();
    requestWritten = false;
    socket = -1;
    connected = false;
    finished = false;
    result = CURLE_OK;
    pending.clear();
    pendingPos = 0;
    paused = false;
    onReceived = nullptr;
  }
};

// The words for a certificate that OpenSSL refused, by its verify result.
const char* certificateWords(long verifyResult) {
  switch (verifyResult) {
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
      // curl checks the name itself once OpenSSL has accepted the chain;
      // a wrong name leaves its mark for "not checked yet" (1), or success.
      return words::kWrongName;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return words::kUnknownAuthority;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
      return words::kCertDates;
    case X509_V_ERR_CERT_REVOKED:
      return words::kCertRevoked;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
      return words::kRevocationUnknown;
    case X509_V_ERR_INVALID_PURPOSE:
      return words::kCertWrongUsage;
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return words::kWrongName;
    default:
      return words::kCertInvalid;
  }
}

const char* curlWords(CURL* easy, CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return words::kBadAddress;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return words::kNoSuchProxy;
    case CURLE_COULDNT_RESOLVE_HOST:
      return words::kNoSuchHost;
    case CURLE_COULDNT_CONNECT:
      return words::kCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return words::kTimedOut;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return words::kNotHttp;
    case CURLE_PROXY:
      return words::kProxyRefused;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      // A proxy that turns down a tunnel ends the exchange the same way.
      long connectCode = 0;
      curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      return connectCode != 0 && connectCode != 200 ? words::kProxyRefused : words::kConnectionLost;
    }
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verifyResult = X509_V_OK;
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
      return certificateWords(verifyResult);
    }
    case CURLE_SSL_ISSUER_ERROR:
      return words::kUnknownAuthority;
    case CURLE_SSL_INVALIDCERTSTATUS:
      return words::kRevocationUnknown;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return words::kTrustedRootsUnreadable;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CERTPROBLEM:
      return words::kSecureChannel;
    case CURLE_OUT_OF_MEMORY:
      return words::kOutOfMemory;
    case CURLE_FAILED_INIT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_NOT_BUILT_IN:
      return words::kInternal;
    default:
      return words::kNetwork;
  }
}

// The one place where curl's codes become Error. A body cut short keeps the
// words every transport uses for it.
Error transferError(CURL* easy, CURLcode code) {
  if (code == CURLE_PARTIAL_FILE) return Error(kErrUnexpectedEOF);
  return Error(words::withCode(curlWords(easy, code), code), ErrorKind::kOther, code);
}

Error multiError(CURLMcode code) {
  const char* text = code == CURLM_OUT_OF_MEMORY ? words::kOutOfMemory : words::kInternal;
  return Error(words::withCode(text, code), ErrorKind::kOther, code);
}

// Tells the request of bytes that arrived.
void tell(Session& s, size_t bytes) {
  if (s.onReceived && bytes > 0) s.onReceived(bytes);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  Session& s = *static_cast<Session*>(user);
  size_t len = size * count;
  tell(s, len);
  if (s.headDone) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    s.statusLine = line;
    s.headers.clear();
  } else if (line.empty()) {
    // An interim 1xx head is followed by the real one.
    if (s.statusLine.size() > 9 && s.statusLine[9] != '1') s.headDone = true;
  } else if (std::optional<HttpHeader> h = parseHeaderLine(line)) {
    s.headers.push_back(std::move(*h));
  }
  return len;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  Session& s = *static_cast<Session*>(user);
  if (s.pending.size() - s.pendingPos >= kPauseAt) {
    s.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (s.pendingPos == s.pending.size()) {
    s.pending.clear();
    s.pendingPos = 0;
  }
  s.pending.append(data, size * count);
  tell(s, size * count);
  return size * count;
}

int onSocket(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<Session*>(user)->socket = fd;
  return CURL_SOCKOPT_OK;
}

int onPrereq(void* user, char*, char*, int, int) {
  Session& s = *static_cast<Session*>(user);
  s.requestWritten = true;
  s.written = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Why `path`, named by the variable `var`, cannot serve as a file of trusted
// certificates (with `wantDir`, as a directory of them), judged by its
// status alone: nothing there is opened.
std::optional<Error> refusedRoot(const char* var, const std::string& path, bool wantDir) {
  Result<FileInfo> info = statPath(path);
  if (!info && info.error().is(ErrorKind::kNotFound)) {
    return wantDir ? errorf("в %s указана папка, которой нет: %q", var, path)
                   : errorf("в %s указан файл, которого нет: %q", var, path);
  }
  if (!info) {
    return wantDir ? errorf("в %s указана папка, которую не прочитать: %w", var, info.error())
                   : errorf("в %s указан файл, который не прочитать: %w", var, info.error());
  }
  if (wantDir && !info->isDir) return errorf("в %s указана не папка: %q", var, path);
  if (!wantDir && !info->isRegular) return errorf("в %s указан не файл: %q", var, path);
  return std::nullopt;
}

// Where trusted certificates come from: the files that SSL_CERT_FILE and
// SSL_CERT_DIR name, each in place of the system's own, as OpenSSL programs
// take them; SSL_CERT_DIR may list several directories, separated by ":".
struct TrustedRoots {
  std::string file, dir;
  // Why they cannot be used. OpenSSL opens what they name as it is found,
  // and a pipe or a device there would keep the handshake waiting for ever,
  // beyond every time limit: only a regular file and directories are taken.
  std::optional<Error> refused;

  static TrustedRoots fromEnvironment() {
    TrustedRoots r{getEnv("SSL_CERT_FILE").value_or(""), getEnv("SSL_CERT_DIR").value_or(""), {}};
    if (!r.file.empty()) r.refused = refusedRoot("SSL_CERT_FILE", r.file, false);
    for (std::string_view rest = r.dir; !r.refused && !rest.empty();) {
      size_t colon = rest.find(':');
      std::string one(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
      // OpenSSL passes over empty entries.
      if (!one.empty()) r.refused = refusedRoot("SSL_CERT_DIR", one, true);
    }
    return r;
  }
};

std::unique_ptr<Session> newSession(const std::string& key, const TrustedRoots& roots) {
  auto s = std::make_unique<Session>();
  s->key = key;
  s->multi = curl_multi_init();
  s->easy = curl_easy_init();
  if (s->multi == nullptr || s->easy == nullptr) return nullptr;
  // One connection per session: the pool, not curl, decides how many stay.
  curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, 1L);
  CURL* e = s->easy;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, s.get());
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, s.get());
  if (!roots.file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, roots.file.c_str());
  if (!roots.dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, roots.dir.c_str());
  return s;
}

// Sessions whose connection is idle, by key. At most kIdlePerHost per key.
class SessionPool {
 public:
  explicit SessionPool(TrustedRoots roots) : roots_(std::move(roots)) {}

  std::unique_ptr<Session> take(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(key);
      if (it != idle_.end() && !it->second.empty()) {
        std::unique_ptr<Session> s = std::move(it->second.back());
        it->second.pop_back();
        return s;
      }
    }
    return newSession(key, roots_);
  }

  void give(std::unique_ptr<Session> s) {
    curl_multi_remove_handle(s->multi, s->easy);
    std::lock_guard lock(mu_);
    auto& list = idle_[s->key];
    if (list.size() < kIdlePerHost) list.push_back(std::move(s));
  }

 private:
  const TrustedRoots roots_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Session>>> idle_;
};

// The proxy's URL, or "" to connect directly: POSIX has no setting of its
// own for programs to follow.
const std::string& proxyOf(const HttpRequest& req) {
  static const std::string direct;
  return req.proxy.kind == Proxy::Kind::kURL ? req.proxy.url : direct;
}

// "scheme://authority" of an absolute URL, in lower case, plus the proxy.
std::string poolKey(const HttpRequest& req) {
  std::string_view url = req.url;
  size_t start = url.find("://");
  size_t end = start == std::string_view::npos ? url.size() : url.find_first_of("/?#", start + 3);
  std::string key = toLowerASCII(url.substr(0, end == std::string_view::npos ? url.size() : end));
  return key + " " + proxyOf(req);
}

class CurlBody;

class CurlTransport : public HttpTransport {
 public:
  explicit CurlTransport(TrustedRoots roots)
      : rootsRefused_(roots.refused), pool_(std::move(roots)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
  Result<HttpResponse> get(const HttpRequest& request, RequestContext& ctx) override;
  SessionPool& pool() { return pool_; }

 private:
  const std::optional<Error> rootsRefused_;
  SessionPool pool_;
};

// Owns the session while an exchange runs; drives the transfer.
class CurlBody : public HttpBody {
 public:
  CurlBody(CurlTransport& transport, std::unique_ptr<Session> s, RequestContext& ctx)
      : transport_(transport),
        s_(std::move(s)),
        ctx_(ctx),
        waker_(std::in_place, ctx, [m = s_->multi] { curl_multi_wakeup(m); }) {}

  ~CurlBody() override {
    waker_.reset();
    s_->onReceived = nullptr;
    // Only a transfer that ran to a clean end leaves a reusable connection.
    if (s_->finished && s_->result == CURLE_OK && s_->pendingPos == s_->pending.size()) {
      transport_.pool().give(std::move(s_));
    }
  }

  Status start(const HttpRequest& req);
  Status awaitHead(const HttpRequest& req);
  Result<HttpResponse> response();
  Result<size_t> read(std::span<char> buf) override;

 private:
  Status perform();
  void poll(milliseconds wait);
  Status headLimits(const HttpRequest& req, milliseconds& wait);

  CurlTransport& transport_;
  std::unique_ptr<Session> s_;
  RequestContext& ctx_;
  std::optional<ScopedWaker> waker_;
};

Status CurlBody::start(const HttpRequest& req) {
  Session& s = *s_;
  s.reset();
  s.onReceived = req.onReceived;
  CURL* e = s.easy;
  bool hasAccept = false;
  for (const HttpHeader& h : req.headers) {
    std::string line = h.name + ": " + h.value;
    s.headerList = curl_slist_append(s.headerList, line.c_str());
    if (equalFoldASCII(h.name, "Accept")) hasAccept = true;
  }
  // curl would add "Accept: */*" of its own.
  if (!hasAccept) s.headerList = curl_slist_append(s.headerList, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headerList);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Empty strings keep curl from reading the proxy variables itself.
  curl_easy_setopt(e, CURLOPT_PROXY, proxyOf(req).c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (curl_multi_add_handle(s.multi, e) != CURLM_OK) return Error(words::kInternal);
  return {};
}

// Lets curl do what it can without waiting.
Status CurlBody::perform() {
  Session& s = *s_;
  int running = 0;
  if (CURLMcode mc = curl_multi_perform(s.multi, &running); mc != CURLM_OK) {
    return multiError(mc);
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(s.multi, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      s.finished = true;
      s.result = msg->data.result;
    }
  }
  return {};
}

// Waits for the sockets, a wakeup by the context, or `wait`.
void CurlBody::poll(milliseconds wait) {
  long curlWait = -1;
  curl_multi_timeout(s_->multi, &curlWait);
  if (curlWait >= 0 && curlWait < wait.count()) wait = milliseconds(curlWait);
  curl_multi_poll(s_->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
}

// Checks the TLS handshake and response head limits; shortens `wait` to the
// nearer of them.
Status CurlBody::headLimits(const HttpRequest& req, milliseconds& wait) {
  Session& s = *s_;
  auto now = Clock::now();
  auto cap = [&](Clock::time_point limit) {
    auto left = std::chrono::ceil<milliseconds>(limit - now);
    wait = std::clamp(left, milliseconds(1), wait);
  };
  if (s.requestWritten) {
    auto limit = s.written + req.responseHeaderTimeout;
    if (now >= limit) return Error(kErrHeaderTimeout);
    cap(limit);
    return {};
  }
  if (!isHttps(req.url) || s.socket < 0) return {};
  // curl tells nothing between the TCP connection and the end of the
  // handshake, so the socket is asked when it got connected.
  if (!s.connected) {
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (getpeername(s.socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      s.connected = true;
      s.connectedAt = now;
    }
  }
  if (!s.connected) {
    wait = std::min(wait, milliseconds(50));
    return {};
  }
  auto limit = s.connectedAt + req.tlsHandshakeTimeout;
  if (now >= limit) return Error(kErrTlsTimeout);
  cap(limit);
  return {};
}

Status CurlBody::awaitHead(const HttpRequest& req) {
  Session& s = *s_;
  while (!s.headDone) {
    if (std::optional<Error> e = ctx_.err()) return *e;
    if (s.finished) {
      if (s.result != CURLE_OK) return transferError(s.easy, s.result);
      return Error(words::kNotHttp);
    }
    if (Status st = perform(); !st) return st;
    if (s.headDone || s.finished) continue;
    milliseconds wait = kPollSlice;
    if (Status st = headLimits(req, wait); !st) return st;
    poll(wait);
  }
  return {};
}

Result<HttpResponse> CurlBody::response() {
  HttpResponse r;
  if (Status st = parseStatusLine(s_->statusLine, r); !st) return st.error();
  r.headers = s_->headers;
  return r;
}

Result<size_t> CurlBody::read(std::span<char> buf) {
  Session& s = *s_;
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (std::optional<Error> e = ctx_.err()) return *e;
    if (s.pendingPos < s.pending.size()) {
      size_t n = std::min(buf.size(), s.pending.size() - s.pendingPos);
      std::copy_n(s.pending.data() + s.pendingPos, n, buf.data());
      s.pendingPos += n;
      return n;
    }
    if (s.finished) {
      if (s.result != CURLE_OK) return transferError(s.easy, s.result);
      return size_t{0};
    }
    if (s.paused) {
      s.paused = false;
      curl_easy_pause(s.easy, CURLPAUSE_CONT);
      continue;
    }
    if (Status st = perform(); !st) return st.error();
    if (s.pendingPos == s.pending.size() && !s.finished) poll(kPollSlice);
  }
}

Result<HttpResponse> CurlTransport::get(const HttpRequest& request, RequestContext& ctx) {
  if (std::optional<Error> e = ctx.err()) return *e;
  // Plain http needs no roots, however they are set.
  if (rootsRefused_ && isHttps(request.url)) return *rootsRefused_;
  std::unique_ptr<Session> s = pool_.take(poolKey(request));
  if (s == nullptr) return Error(words::kInternal);
  auto body = std::make_unique<CurlBody>(*this, std::move(s), ctx);
  if (Status st = body->start(request); !st) return st.error();
  if (Status st = body->awaitHead(request); !st) return st.error();
  Result<HttpResponse> r = body->response();
  if (!r) return r;
  r->body = std::move(body);
  return r;
}

}  // namespace

HttpTransport& httpTransport() {
  static CurlTransport* transport = new CurlTransport(TrustedRoots::fromEnvironment());
  return *transport;
}

}  // namespace zelvar::platform
