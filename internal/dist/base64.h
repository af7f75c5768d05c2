// Base64 of RFC 4648 with the standard alphabet and "=" padding, as the
// signature line and the public key are written.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zelvar::dist {

// Decodes padded standard base64. Nothing is skipped: a line break or a space
// inside the text is an illegal character. Bits left over in the last
// character of a padded quantum are ignored. The error reads "illegal base64
// data at input byte N", N being a byte position in `text`: the offending
// character, the start of an incomplete final quantum, or the end of the text
// where a second "=" is missing.
Result<std::string> decodeBase64(std::string_view text);

// Encodes `data` as padded standard base64.
std::string encodeBase64(std::string_view data);

}  // namespace zelvar::dist
