// Times in a manifest: UTC, written as RFC 3339 with seconds and a "Z"
// ("2027-01-31T12:00:00Z"), counted inside as seconds since 1970-01-01 UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvar::dist {

// The time that `text` names, for exactly the form "YYYY-MM-DDTHH:MM:SSZ"
// with a year from 1970 to 9999 and a date that exists; nothing otherwise
// (no other offset, no fraction, no leap second).
std::optional<int64_t> parseUTCTime(std::string_view text);

// The text parseUTCTime reads back as `seconds` (0 to the end of 9999).
std::string formatUTCTime(int64_t seconds);

}  // namespace zelvar::dist
