#include "internal/platform/posix/curl_exchange.h"

#include <sys/socket.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/platform/http_head.h"
#include "internal/platform/posix/transfer_errors.h"
#include "internal/platform/transfer_words.h"

namespace zelvar::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits are cut into slices this long at most, so that limits are checked.
constexpr milliseconds kPollSlice{1000};
// While the handshake's start is unknown, waits are cut this short.
constexpr milliseconds kConnectPollSlice{50};

}  // namespace

CurlExchange::CurlExchange(SessionPool& pool, std::unique_ptr<Session> s, RequestContext& ctx)
    : pool_(pool),
      s_(std::move(s)),
      ctx_(ctx),
      waker_(std::in_place, ctx, [m = s_->multi] { curl_multi_wakeup(m); }) {}

CurlExchange::~CurlExchange() {
  waker_.reset();
  s_->onReceived = nullptr;
  // Only a transfer that ran to a clean end leaves a reusable connection.
  if (s_->finished && s_->result == CURLE_OK && s_->pendingPos == s_->pending.size()) {
    pool_.give(std::move(s_));
  }
}

Status CurlExchange::send(const HttpRequest& req) {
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
Status CurlExchange::perform() {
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
void CurlExchange::poll(milliseconds wait) {
  long curlWait = -1;
  curl_multi_timeout(s_->multi, &curlWait);
  if (curlWait >= 0 && curlWait < wait.count()) wait = milliseconds(curlWait);
  curl_multi_poll(s_->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
}

// How long to wait before the limits of the request are checked again: the
// handshake's from the TCP connection until the request is written, the
// head's from then on; or the error of the limit that has passed.
Result<milliseconds> CurlExchange::limitWait(const HttpRequest& req) {
  Session& s = *s_;
  auto now = Clock::now();
  auto until = [&](Clock::time_point limit) {
    auto left = std::chrono::ceil<milliseconds>(limit - now);
    return std::clamp(left, milliseconds(1), kPollSlice);
  };
  if (s.requestWritten) {
    auto limit = s.written + req.responseHeaderTimeout;
    if (now >= limit) return Error(kErrHeaderTimeout);
    return until(limit);
  }
  if (!isHttps(req.url) || s.socket < 0) return kPollSlice;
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
  if (!s.connected) return kConnectPollSlice;
  auto limit = s.connectedAt + req.tlsHandshakeTimeout;
  if (now >= limit) return Error(kErrTlsTimeout);
  return until(limit);
}

Status CurlExchange::receiveHead(const HttpRequest& req) {
  Session& s = *s_;
  while (!s.headDone) {
    if (std::optional<Error> e = ctx_.err()) return *e;
    if (s.finished) {
      if (s.result != CURLE_OK) return transferError(s.easy, s.result);
      return Error(words::kNotHttp);
    }
    if (Status st = perform(); !st) return st;
    if (s.headDone || s.finished) continue;
    Result<milliseconds> wait = limitWait(req);
    if (!wait) return wait.error();
    poll(*wait);
  }
  return {};
}

Result<HttpResponse> CurlExchange::response() {
  HttpResponse r;
  if (Status st = parseStatusLine(s_->statusLine, r); !st) return st.error();
  r.headers = s_->headers;
  return r;
}

}  // namespace zelvar::platform
