// One exchange of the libcurl transport, in the steps that the WinHTTP
// transport (win/http_winhttp.cc) takes too: open (a session from the
// pool), send, receiveHead, response, then read the body. The session is
// driven by the calling thread, so that the body can be pulled: the write
// callback parks what arrives in a small buffer and pauses the transfer
// once it is full.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include "internal/base/result.h"
#include "internal/platform/http.h"
#include "internal/platform/posix/curl_pool.h"
#include "internal/platform/posix/curl_session.h"

namespace zelvar::platform {

// Owns the session while the exchange runs and until its body is
// destroyed; a session whose body was read to a clean end goes back to
// `pool`. One thread at a time.
class CurlExchange : public HttpBody {
 public:
  CurlExchange(SessionPool& pool, std::unique_ptr<Session> s, RequestContext& ctx);
  ~CurlExchange() override;

  // Sets the request on the session and hands it to curl.
  Status send(const HttpRequest& req);
  // Drives the transfer until the response head is whole, within the
  // request's limits and the context.
  Status receiveHead(const HttpRequest& req);
  // The head received.
  Result<HttpResponse> response();
  // Body reads (curl_body.cc).
  Result<size_t> read(std::span<char> buf) override;

 private:
  Status perform();
  void poll(std::chrono::milliseconds wait);
  Result<std::chrono::milliseconds> limitWait(const HttpRequest& req);
  Status fill();

  SessionPool& pool_;
  std::unique_ptr<Session> s_;
  RequestContext& ctx_;
  std::optional<ScopedWaker> waker_;
};

}  // namespace zelvar::platform
