// The one fetch of a signed manifest from a distribution server, which the
// launcher's update and the publisher's tool (verify, diff) both make, so
// that the publisher sees a server as launchers see it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/http.h"

namespace zelvar::net {

// What came of a manifest fetch; each program tells its failures in its own
// words.
struct ManifestFetch {
  enum class Failed {
    kNothing,     // `bytes` holds the body
    kNoResponse,  // `error`: the HTTP client's
    kStatus,      // `statusText`: a final status other than 200
    kBodyRead,    // `error`: the body read's, unchanged
  };
  Failed failed = Failed::kNothing;
  std::optional<Error> error;
  std::string statusText;
  std::string bytes;
};

// GET `url` with "Cache-Control: no-cache" through sharedHttpClient(), bound
// to `ctx`, and at most `limit` bytes of its (decoded) body; the rest is
// left unread. Room for `limit` bytes is reserved at once. Thread-safe.
ManifestFetch fetchManifestBytes(const std::string& url, platform::RequestContext& ctx,
                                 size_t limit);

}  // namespace zelvar::net
