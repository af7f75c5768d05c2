/*
 * Checks "keep" patterns and matches paths against them on two levels: matchPath walks whole
 * elements, and matchElement walks the characters within one. checkKeepPattern has to come first,
 * as verify does it, because KeepList takes its patterns as they are. Both sides must be
 * lower-cased: the constructor does it for the patterns, the caller of keeps for the path.
 */
#include "internal/dist/keep.h"

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace zelvar::dist {
namespace {

constexpr std::string_view kAnyElements = "**";
constexpr std::string_view kRefused = "\\:?[]{}<>\"|";

// The views point into `path`, which must outlive them. Empty elements are kept, so "/a" gives ""
// and "a"; checkKeepPattern finds stray slashes that way.
std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// `name` against one element of a pattern: "*" any run of characters. The
// last "*" seen is the only one to go back to, so the work is at most the
// product of the two lengths.
bool matchElement(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Lets the star take one more character and tries the rest again. With "*.cfg" and "a.b.cfg"
      // the first "." matches, "c" fails against "b", and the retries reach the second ".", from
      // where all matches.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The same over elements, "**" in the place of "*".
bool matchPath(const std::vector<std::string>& pattern, const std::vector<std::string_view>& path) {
  size_t p = 0, n = 0;
  size_t star = std::string::npos, resume = 0;
  while (n < path.size()) {
    // This test must precede matchElement, which would take "**" for stars within a single
    // element.
    if (p < pattern.size() && pattern[p] == kAnyElements) {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && matchElement(pattern[p], path[n])) {
      ++p;
      ++n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == kAnyElements) ++p;
  return p == pattern.size();
}

}  // namespace

Status checkKeepPattern(std::string_view pattern) {
  bool good = !pattern.empty() && pattern.size() <= kMaxKeepPatternBytes;
  for (char c : pattern) {
    // Unsigned, so that the bytes of non-ASCII UTF-8 text do not compare as below 0x20.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || kRefused.find(c) != std::string_view::npos) good = false;
  }
  if (good) {
    for (std::string_view e : elements(pattern)) {
      // Besides "a**b" this refuses "***", which contains "**" without being equal to it.
      if (e.empty() || e == "." || e == ".." ||
          (e != kAnyElements && e.find("**") != std::string_view::npos)) {
        good = false;
      }
    }
  }
  if (!good) return errorf("недопустимый шаблон keep в манифесте: %q", pattern);
  return {};
}

KeepList::KeepList(const std::vector<std::string>& patterns) {
  patterns_.reserve(patterns.size());
  for (const std::string& p : patterns) {
    const std::string lower = toLower(p);
    std::vector<std::string>& split = patterns_.emplace_back();
    // The views from elements point into `lower`, which ends with this pass of the loop, so each
    // element is copied into a string of its own.
    for (std::string_view e : elements(lower)) split.emplace_back(e);
  }
}

bool KeepList::keeps(std::string_view lowerPath) const {
  if (patterns_.empty()) return false;
  // Split once here and shared by all patterns.
  const std::vector<std::string_view> path = elements(lowerPath);
  for (const std::vector<std::string>& p : patterns_) {
    if (matchPath(p, path)) return true;
  }
  return false;
}

}  // namespace zelvar::dist
