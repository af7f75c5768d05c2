// The player's own files, as a manifest's "keep" names them: patterns of
// relative paths that pruning never removes.
//
// A pattern is "/"-separated like a relative path. An element "**" stands
// for any number of elements, none included; within any other element "*"
// stands for any run of characters, none included, that holds no "/";
// every other character stands for itself. Paths and patterns are compared
// lower-cased (Unicode simple mapping), as pruning compares names. So
// "saves/**" keeps the folder "saves" and all it holds, "*.cfg" the files
// ending in ".cfg" at the top of the game directory, "**/*.log" those
// anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace zelvar::dist {

// A manifest names at most this many patterns, each of at most this many
// bytes: enough for any game's saves, settings and logs, and a bound on
// the work of matching every path of a large game against them.
inline constexpr size_t kMaxKeepPatterns = 256;
inline constexpr size_t kMaxKeepPatternBytes = 256;

// Whether `pattern` may stand in a manifest: 1 to kMaxKeepPatternBytes
// bytes; no "/" at either end and no empty, "." or ".." element; "**" only
// as a whole element; none of the characters \ : ? [ ] { } < > " | nor a
// control character (a backslash or a colon would let a pattern reach
// where paths cannot; "?", brackets and braces are wildcards elsewhere and
// would mean less here than their writer thought). Otherwise
// "недопустимый шаблон keep в манифесте: %q".
Status checkKeepPattern(std::string_view pattern);

// Checked patterns, ready to match paths. Thread-safe once made.
class KeepList {
 public:
  KeepList() = default;
  explicit KeepList(const std::vector<std::string>& patterns);

  bool empty() const { return patterns_.empty(); }
  // Whether any pattern matches the relative path `lowerPath`, which the
  // caller has lower-cased with toLower.
  bool keeps(std::string_view lowerPath) const;

 private:
  std::vector<std::vector<std::string>> patterns_;  // lower-cased elements
};

}  // namespace zelvar::dist
