#include "internal/net/http_client.h"

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/gzip/gzip.h"
#include "internal/net/proxy.h"
#include "internal/net/url.h"
#include "internal/platform/transfer_words.h"

namespace zelvar::net {
namespace {

using platform::HttpBody;
using platform::HttpHeaders;
using platform::HttpResponse;

constexpr int kMaxRequests = 10;
// Up to this much of a redirect's body is read, so that its connection can
// be reused.
constexpr size_t kRedirectBodySlurp = 2048;

// Lets the gzip decoder pull from a body.
class BodySource : public gzip::Source {
 public:
  explicit BodySource(HttpBody& body) : body_(body) {}
  Result<size_t> read(std::span<char> buf) override { return body_.read(buf); }

 private:
  HttpBody& body_;
};

// The body without its gzip layer. The header is read on the first read, so
// that its errors come from reads like any other.
class GzipBody : public HttpBody {
 public:
  explicit GzipBody(std::unique_ptr<HttpBody> raw) : raw_(std::move(raw)), source_(*raw_) {}

  Result<size_t> read(std::span<char> buf) override {
    if (!reader_) {
      Result<std::unique_ptr<gzip::Reader>> r = gzip::Reader::open(source_);
      // An empty body carries no gzip stream at all: it is simply empty.
      if (!r && r.error().message() == gzip::kErrEOF) return size_t{0};
      if (!r) return r.error();
      reader_ = std::move(*r);
    }
    return reader_->read(buf);
  }

 private:
  std::unique_ptr<HttpBody> raw_;
  BodySource source_;
  std::unique_ptr<gzip::Reader> reader_;
};

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isGzip(const std::string* encoding) {
  return encoding != nullptr && equalFoldASCII(trimSpace(*encoding), "gzip");
}

// Removes every header that findHeader would find by `name`.
void removeHeader(HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers,
                [&](const platform::HttpHeader& h) { return equalFoldASCII(h.name, name); });
}

void slurp(HttpBody& body) {
  char buf[512];
  size_t total = 0;
  while (total < kRedirectBodySlurp) {
    Result<size_t> n = body.read(buf);
    if (!n || *n == 0) return;
    total += *n;
  }
}

}  // namespace

Result<HttpResponse> HttpClient::getOnce(const std::string& url, const HttpHeaders& headers,
                                         platform::RequestContext& ctx,
                                         const std::function<void(size_t)>& onReceived) {
  URLParts u = splitURL(url);
  if (u.scheme != "http" && u.scheme != "https") {
    return errorf("%s %q", platform::words::kUnsupportedScheme, u.scheme);
  }
  if (u.host.empty()) return Error(platform::words::kNoHost);
  Result<platform::Proxy> proxy = chooseProxy(proxyEnvFromProcess(), u);
  if (!proxy) return proxy.error();
  platform::HttpRequest req;
  req.url = url;
  req.headers = headers;
  req.proxy = std::move(*proxy);
  req.tlsHandshakeTimeout = limits_.tlsHandshake;
  req.responseHeaderTimeout = limits_.responseHeader;
  req.onReceived = onReceived;
  return transport_.get(req, ctx);
}

Result<HttpResponse> HttpClient::get(const std::string& url, const HttpHeaders& headers,
                                     platform::RequestContext& ctx,
                                     const std::function<void(size_t)>& onReceived) {
  HttpHeaders sent = headers;
  bool askGzip = platform::findHeader(headers, "Accept-Encoding") == nullptr &&
                 platform::findHeader(headers, "Range") == nullptr;
  if (askGzip) sent.push_back({"Accept-Encoding", "gzip"});
  std::string current = url;
  for (int requests = 1;; ++requests) {
    Result<HttpResponse> r = getOnce(current, sent, ctx, onReceived);
    if (!r) return errorf("Get %q: %w", withoutCredentials(current), r.error());
    const std::string* location = platform::findHeader(r->headers, "Location");
    if (!isRedirect(r->status) || location == nullptr) {
      if (askGzip && isGzip(platform::findHeader(r->headers, "Content-Encoding"))) {
        removeHeader(r->headers, "Content-Encoding");
        removeHeader(r->headers, "Content-Length");
        r->body = std::make_unique<GzipBody>(std::move(r->body));
      }
      return r;
    }
    std::string next = resolveURL(current, *location);
    // A distribution asked for over https must never come over plain http,
    // where anyone on the way could answer.
    if (splitURL(current).scheme == "https" && splitURL(next).scheme != "https") {
      return errorf("Get %q: перенаправление с https на http запрещено",
                    withoutCredentials(current));
    }
    current = std::move(next);
    if (requests >= kMaxRequests) {
      return errorf("Get %q: %s", withoutCredentials(current), platform::words::kTooManyRedirects);
    }
    slurp(*r->body);
  }
}

HttpClient& sharedHttpClient() {
  static HttpClient* client = new HttpClient(platform::httpTransport());
  return *client;
}

}  // namespace zelvar::net
