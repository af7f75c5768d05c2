#include "cmd/zelvar-launcher/update.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvar {
namespace {

dist::FileEntry entry(std::string path, char hash, int64_t gzSize) {
  return {std::move(path), gzSize, std::string(64, hash), gzSize};
}

// What a pass fetches, from the manifest's files and what the disk holds.
TEST(PlanFetch, FetchesWhatDiffersAndCountsEachContentOnce) {
  const std::string a(64, 'a'), b(64, 'b');
  const std::vector<dist::FileEntry> files = {entry("x", 'a', 10), entry("y", 'b', 20),
                                              entry("z", 'a', 10)};
  using Local = std::optional<std::string_view>;
  const struct {
    const char* name;
    std::vector<Local> local;
    std::vector<std::string> want;  // paths fetched
    int64_t gzBytes;
  } cases[] = {
      {"all there", {a, b, a}, {}, 0},
      {"none readable", {std::nullopt, std::nullopt, std::nullopt}, {"x", "y", "z"}, 30},
      // Two files of one content: fetched for both, downloaded once.
      {"a shared content missing twice", {"", b, std::nullopt}, {"x", "z"}, 10},
      {"another content in its place", {b, a, a}, {"x", "y"}, 30},
      {"of another size", {a, "", a}, {"y"}, 20},
      // Fewer hashes than files: the rest count as unreadable.
      {"hashes short", {a}, {"y", "z"}, 30},
  };
  for (const auto& c : cases) {
    FetchPlan plan = planFetch(files, c.local);
    std::vector<std::string> got;
    for (const dist::FileEntry& f : plan.files) got.push_back(f.path);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(plan.gzBytes, c.gzBytes) << c.name;
  }
}

// The manifest's sizes are its word: a sum past the largest signed one wraps
// as the signed sum would, with no overflow on the way.
TEST(PlanFetch, HugeSizesWrap) {
  const std::vector<dist::FileEntry> files = {entry("x", 'a', INT64_MAX), entry("y", 'b', 2)};
  FetchPlan plan = planFetch(files, std::vector<std::optional<std::string_view>>(2));
  EXPECT_EQ(plan.gzBytes, INT64_MIN + 1);
}

}  // namespace
}  // namespace zelvar
