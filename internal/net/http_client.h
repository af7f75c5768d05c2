// HttpClient: the one HTTP client of the process, over the OS's transport.
//
// On top of the transport's single exchanges it chooses the proxy for every
// request (proxy.h), follows redirects and undoes a gzip content encoding
// that it asked for. The launcher and the publisher's tool both use it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/result.h"
#include "internal/platform/http.h"

namespace zelvar::net {

// The time limits of every request a client makes (see
// platform::HttpRequest).
struct HttpLimits {
  std::chrono::milliseconds tlsHandshake{10000};
  std::chrono::milliseconds responseHeader{20000};
};

class HttpClient {
 public:
  explicit HttpClient(platform::HttpTransport& transport, HttpLimits limits = {})
      : transport_(transport), limits_(limits) {}

  // Sets the limits of the requests that start from now on. Only while no
  // request runs (a test's setup).
  void setLimits(HttpLimits limits) { limits_ = limits; }

  // GET `url` with `headers`, bound to `ctx` from the first connection to
  // the last body read. Redirects (301, 302, 303, 307, 308 with a Location)
  // are followed with the same headers, up to 10 requests in all; one from
  // https to anything else is refused. A little of each redirect's body is
  // read first, so that its connection can be reused: that read waits on
  // the server, so `ctx` must be bound by a deadline or a watchdog. Unless
  // the caller sets "Accept-Encoding" or "Range", gzip is asked for and a
  // "Content-Encoding: gzip" layer removed; decoding errors come from body
  // reads. Every failure before a response is `Get "<url>": <cause>`, the
  // cause being the context's error once it has ended. `onReceived`, when
  // set, is told of every byte that arrives for the request, those of
  // redirects included (see HttpRequest). Thread-safe.
  Result<platform::HttpResponse> get(const std::string& url, const platform::HttpHeaders& headers,
                                     platform::RequestContext& ctx,
                                     const std::function<void(size_t)>& onReceived = {});

 private:
  Result<platform::HttpResponse> getOnce(const std::string& url,
                                         const platform::HttpHeaders& headers,
                                         platform::RequestContext& ctx,
                                         const std::function<void(size_t)>& onReceived);
  platform::HttpTransport& transport_;
  HttpLimits limits_;
};

// The process's client, over platform::httpTransport(). Never destroyed.
HttpClient& sharedHttpClient();

}  // namespace zelvar::net
