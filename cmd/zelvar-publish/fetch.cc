/*
 * Sends GET requests through the process's shared HTTP client and has its errors converted by
 * inEnglish. httpGet converts a failed request at once and, on success, wraps the response's body
 * so that read errors are converted as they occur; the two URL helpers only work on strings.
 */
#include "cmd/zelvar-publish/fetch.h"

#include <memory>

#include "cmd/zelvar-publish/words.h"
#include "internal/base/text.h"
#include "internal/net/http_client.h"

namespace zelvar::publish {
namespace {

// A body whose read errors are inEnglish.
class EnglishBody : public platform::HttpBody {
 public:
  explicit EnglishBody(std::unique_ptr<platform::HttpBody> body) : body_(std::move(body)) {}
  Result<size_t> read(std::span<char> buf) override {
    Result<size_t> n = body_->read(buf);
    if (!n) return inEnglish(n.error());
    return n;
  }

 private:
  std::unique_ptr<platform::HttpBody> body_;
};

}  // namespace

bool isURL(std::string_view where) {
  return startsWithFoldASCII(where, "http://") || startsWithFoldASCII(where, "https://");
}

std::string withSlash(std::string baseURL) {
  if (!baseURL.ends_with('/')) baseURL += '/';
  return baseURL;
}

Result<platform::HttpResponse> httpGet(const std::string& url, const platform::HttpHeaders& headers,
                                       platform::RequestContext& ctx) {
  Result<platform::HttpResponse> r = net::sharedHttpClient().get(url, headers, ctx);
  if (!r) return inEnglish(r.error());
  // Reads happen after this function has returned, so the body has to carry the conversion itself;
  // the wrapper takes over ownership of the original.
  r->body = std::make_unique<EnglishBody>(std::move(r->body));
  return r;
}

}  // namespace zelvar::publish
