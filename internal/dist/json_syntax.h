// Texts for the JSON reader's syntax errors.
#pragma once

#include <rapidjson/error/error.h>

#include <cstddef>
#include <string_view>

namespace zelvar::dist {

// The reader's error for an empty body or one that ends too soon.
inline constexpr char kErrUnexpectedEnd[] = "unexpected end of JSON input";

struct JsonSyntaxError {
  std::string_view what;  // e.g. "invalid value"
  bool atEnd;             // the text ended where more was needed
};

// Describes RapidJSON's error `code` at `offset` in `text`. An error counts as
// at the end when the text ran out there, including inside an escape
// sequence or a UTF-8 sequence that more bytes would have completed.
JsonSyntaxError describeSyntaxError(std::string_view text, rapidjson::ParseErrorCode code,
                                    size_t offset);

}  // namespace zelvar::dist
