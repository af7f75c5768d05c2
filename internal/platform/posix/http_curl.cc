// The HTTP transport over libcurl: an exchange (curl_exchange.h) on a
// session (curl_session.h) from the pool of idle ones (curl_pool.h), whose
// failures read as transfer_errors.h tells. Its steps have the names of the
// WinHTTP transport's (win/http_winhttp.cc): open, send, receiveHead,
// response, read.
#include <curl/curl.h>

#include <memory>
#include <optional>

#include "internal/platform/http.h"
#include "internal/platform/http_head.h"
#include "internal/platform/posix/curl_exchange.h"
#include "internal/platform/posix/curl_pool.h"
#include "internal/platform/posix/curl_session.h"
#include "internal/platform/transfer_words.h"

namespace zelvar::platform {
namespace {

class CurlTransport : public HttpTransport {
 public:
  explicit CurlTransport(TrustedRoots roots)
      : rootsRefused_(roots.refused), pool_(std::move(roots)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
  Result<HttpResponse> get(const HttpRequest& request, RequestContext& ctx) override;

 private:
  // An exchange for `req` on an idle session of the pool, or a new one.
  Result<std::unique_ptr<CurlExchange>> open(const HttpRequest& req, RequestContext& ctx);

  const std::optional<Error> rootsRefused_;
  SessionPool pool_;
};

Result<std::unique_ptr<CurlExchange>> CurlTransport::open(const HttpRequest& req,
                                                          RequestContext& ctx) {
  // Plain http needs no roots, however they are set.
  if (rootsRefused_ && isHttps(req.url)) return *rootsRefused_;
  std::unique_ptr<Session> s = pool_.take(poolKey(req));
  if (s == nullptr) return Error(words::kInternal);
  return std::make_unique<CurlExchange>(pool_, std::move(s), ctx);
}

Result<HttpResponse> CurlTransport::get(const HttpRequest& request, RequestContext& ctx) {
  if (std::optional<Error> e = ctx.err()) return *e;
  Result<std::unique_ptr<CurlExchange>> exchange = open(request, ctx);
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
  static CurlTransport* transport = new CurlTransport(TrustedRoots::fromEnvironment());
  return *transport;
}

}  // namespace zelvar::platform
