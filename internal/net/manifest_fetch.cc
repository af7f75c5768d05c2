#include "internal/net/manifest_fetch.h"

#include <algorithm>

#include "internal/net/http_client.h"

namespace zelvar::net {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

// The body up to `limit` bytes.
Result<std::string> readLimited(platform::HttpBody& body, size_t limit) {
  std::string data;
  // Room for the largest manifest at once: pages are only taken as they are
  // filled, while growing step by step would copy the text again and again
  // into fresh memory, which costs more than the copying itself.
  data.reserve(limit);
  while (data.size() < limit) {
    size_t old = data.size();
    data.resize(std::min(limit, old + kReadChunk));
    Result<size_t> n = body.read({data.data() + old, data.size() - old});
    if (!n) return n.error();
    data.resize(old + *n);
    if (*n == 0) break;
  }
  return data;
}

}  // namespace

ManifestFetch fetchManifestBytes(const std::string& url, platform::RequestContext& ctx,
                                 size_t limit) {
  ManifestFetch out;
  Result<platform::HttpResponse> resp =
      sharedHttpClient().get(url, {{"Cache-Control", "no-cache"}}, ctx);
  if (!resp) {
    out.failed = ManifestFetch::Failed::kNoResponse;
    out.error = resp.error();
    return out;
  }
  if (resp->status != 200) {
    out.failed = ManifestFetch::Failed::kStatus;
    out.statusText = resp->statusText;
    return out;
  }
  Result<std::string> data = readLimited(*resp->body, limit);
  if (!data) {
    out.failed = ManifestFetch::Failed::kBodyRead;
    out.error = data.error();
    return out;
  }
  out.bytes = std::move(*data);
  return out;
}

}  // namespace zelvar::net
