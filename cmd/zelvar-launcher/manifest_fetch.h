// fetchManifest: the signed manifest from the update server, checked.
#pragma once

#include <string>

#include "internal/base/result.h"
#include "internal/dist/dist.h"

namespace zelvar {

// GET `baseURL` + "manifest.signed" with "Cache-Control: no-cache", within
// timings().manifestDeadline for the whole exchange, and at most
// dist::kManifestLimit bytes of its (decoded) body handed to dist::verify
// with `keys`; the rest is left unread. Errors:
//   "сервер обновлений недоступен: %w"  no response (the client's error)
//   "сервер обновлений ответил %s"      a final status other than 200
//   the body read's error, unchanged    (e.g. the context's deadline)
//   verify's error, unchanged.
// Main thread.
Result<dist::Manifest> fetchManifest(const std::string& baseURL, const dist::PublicKeys& keys);

}  // namespace zelvar
