/*
 * Turns the outcome of one download, bound by a deadline and a size limit, into a verified
 * manifest or an error: the bytes reach dist::verify only when the fetch reports no failure.
 */
#include "cmd/zelvar-launcher/manifest_fetch.h"

#include "cmd/zelvar-launcher/timings.h"
#include "internal/base/format.h"
#include "internal/dist/disk_names.h"
#include "internal/net/manifest_fetch.h"
#include "internal/platform/http.h"

namespace zelvar {

Result<dist::Manifest> fetchManifest(const std::string& baseURL, const dist::PublicKeys& keys) {
  platform::RequestContext ctx(platform::RequestContext::Clock::now() + timings().manifestDeadline);
  net::ManifestFetch got =
      net::fetchManifestBytes(baseURL + kManifestFile, ctx, dist::kManifestLimit);
  switch (got.failed) {
    case net::ManifestFetch::Failed::kNothing:
      return dist::verify(got.bytes, keys);
    case net::ManifestFetch::Failed::kNoResponse:
      return errorf("сервер обновлений недоступен: %w", *got.error);
    case net::ManifestFetch::Failed::kStatus:
      return errorf("сервер обновлений ответил %s", got.statusText);
    // Passed on unwrapped by the return after the switch, unlike the two failures above.
    case net::ManifestFetch::Failed::kBodyRead:
      break;
  }
  return *got.error;
}

}  // namespace zelvar
