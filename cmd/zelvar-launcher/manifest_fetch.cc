#include "cmd/zelvar-launcher/manifest_fetch.h"

#include "cmd/zelvar-launcher/http_client.h"
#include "cmd/zelvar-launcher/timings.h"
#include "internal/base/format.h"
#include "internal/dist/disk_names.h"
#include "internal/platform/http.h"

namespace zelvar {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

// The body up to dist::kManifestLimit bytes.
Result<std::string> readLimited(platform::HttpBody& body) {
  std::string data;
  // Room for the largest manifest at once: pages are only taken as they are
  // filled, while growing step by step would copy the text again and again
  // into fresh memory, which costs more than the copying itself.
  data.reserve(dist::kManifestLimit);
  while (data.size() < dist::kManifestLimit) {
    size_t old = data.size();
    data.resize(std::min(dist::kManifestLimit, old + kReadChunk));
    Result<size_t> n = body.read({data.data() + old, data.size() - old});
    if (!n) return n.error();
    data.resize(old + *n);
    if (*n == 0) break;
  }
  return data;
}

}  // namespace

Result<dist::Manifest> fetchManifest(const std::string& baseURL, const dist::PublicKeys& keys) {
  platform::RequestContext ctx(platform::RequestContext::Clock::now() + timings().manifestDeadline);
  Result<platform::HttpResponse> resp =
      sharedHttpClient().get(baseURL + kManifestFile, {{"Cache-Control", "no-cache"}}, ctx);
  if (!resp) return errorf("сервер обновлений недоступен: %w", resp.error());
  if (resp->status != 200) return errorf("сервер обновлений ответил %s", resp->statusText);
  Result<std::string> data = readLimited(*resp->body);
  if (!data) return data.error();
  return dist::verify(*data, keys);
}

}  // namespace zelvar
