// The JSON reader for the manifest body. Part of the module's inside: the rest
// of the program receives manifests from verify only.
#pragma once

#include <string_view>

#include "internal/base/result.h"
#include "internal/dist/manifest.h"

namespace zelvar::dist {

// Decodes `body` into a new Manifest.
//   - The body is exactly one JSON value (RFC 8259) with optional white space
//     around it: an object fitting Manifest, or null for an empty Manifest.
//   - The text must be valid UTF-8, and so must every decoded string: a lone
//     UTF-16 surrogate escape is refused, since paths end up as file names.
//   - Object keys match a field's key exactly, otherwise without regard to
//     case; unknown keys are ignored, whatever their value. A key given twice
//     takes its last value.
//   - A missing key or null leaves the field empty, zero or absent.
//   - "size" and "gz" take JSON integers within the signed 64-bit range only,
//     "release" those from 0, "expires" a UTC time as parseUTCTime reads it,
//     "keep" an array of at most kMaxKeepPatterns strings (keep.h);
//     a value of another JSON type than the field's is an error.
// An empty or cut-off body gives the error "unexpected end of JSON input";
// other errors are short texts that name the byte offset or the field.
// Syntax errors are reported before errors of fit, wherever they stand.
Result<Manifest> decodeManifest(std::string_view body);

}  // namespace zelvar::dist
