#include "cmd/zelvar-launcher/space.h"

#include <gtest/gtest.h>

#include "cmd/zelvar-launcher/download.h"
#include "internal/platform/fs.h"
#include "tests/support/temp_dir.h"

namespace zelvar {
namespace {

dist::FileEntry entry(std::string path, int64_t size, char hash) {
  return {std::move(path), size, std::string(64, hash), size / 2};
}

// What a pass takes from the disk at its peak, reckoned from the fetch
// list, what the temp area holds, and the manifest.
TEST(Space, WhatAPassNeeds) {
  constexpr int64_t kMiB = 1 << 20;
  // One file of the manifest, "a" (1 byte): a cluster for its state entry,
  // one for the journal, and the slack.
  constexpr int64_t kBase = 4096 + 4096 + kMiB;
  dist::Manifest m;
  m.files = {entry("a", 1, 'a')};
  const struct {
    const char* name;
    std::vector<dist::FileEntry> fetch;
    std::unordered_map<std::string, int64_t> held;
    int64_t need;
  } cases[] = {
      {"nothing to fetch", {}, {}, 4096 + kMiB},
      {"one byte: one cluster", {entry("a", 1, 'a')}, {}, kBase + 4096},
      {"a cluster exactly", {entry("a", 4096, 'a')}, {}, kBase + 4096},
      {"one past", {entry("a", 4097, 'a')}, {}, kBase + 8192},
      {"whole blob there", {entry("a", 3 * kMiB, 'a')}, {{std::string(64, 'a'), 3 * kMiB}}, kBase},
      {"partial there",
       {entry("a", 3 * kMiB, 'a')},
       {{std::string(64, 'a'), kMiB + 10}},
       kBase + 2 * kMiB - 4096},
      {"a content in three places: two copies",
       {entry("a", kMiB, 'a'), entry("a", kMiB, 'a'), entry("a", kMiB, 'a')},
       {{std::string(64, 'a'), kMiB}},
       kBase + 2 * kMiB},
      {"sizes below zero count nothing", {entry("a", -5, 'a')}, {}, kBase},
      {"held beyond the size counts nothing more",
       {entry("a", 4096, 'a')},
       {{std::string(64, 'a'), 10 * kMiB}},
       kBase},
      {"a sum past the range stops at its end",
       {entry("a", INT64_MAX, 'a'), entry("b", INT64_MAX, 'b')},
       {},
       INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spaceNeeded(m, c.fetch, c.held), c.need) << c.name;
  }
}

TEST(Space, TheTempAreaAndTheCheck) {
  test::TempDir dir;
  platform::Dir game = platform::Dir::open(dir.path()).value();
  platform::Dir temp = game.makeDir(kTempArea, 0755).value();
  const dist::FileEntry whole = entry("w", 5000, 'a'), partial = entry("p", 9000, 'b'),
                        wrongSize = entry("x", 100, 'c');
  ASSERT_TRUE(platform::writeFile(temp.pathOf(whole.sha256), std::string(5000, 'w'), 0644));
  ASSERT_TRUE(
      platform::writeFile(temp.pathOf(partial.sha256 + ".part"), std::string(3000, 'p'), 0644));
  ASSERT_TRUE(platform::writeFile(temp.pathOf(wrongSize.sha256), std::string(99, 'x'), 0644));
  EXPECT_EQ(
      heldInTemp(temp, {whole, partial, wrongSize}),
      (std::unordered_map<std::string, int64_t>{{whole.sha256, 5000}, {partial.sha256, 3000}}));

  dist::Manifest m;
  m.files = {whole, partial, entry("new", 3 << 20, 'd')};
  const std::vector<dist::FileEntry> fetch = m.files;
  // What no job needs is tidied away first, as the download would.
  ASSERT_TRUE(platform::writeFile(temp.pathOf("leftover"), "x", 0644));
  setFreeSpaceForTesting(uint64_t{1} << 20);
  Status s = checkSpace(game, m, fetch);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrorKind::kDiskFull));
  EXPECT_EQ(s.error().message(), "на диске не хватает места: нужно 4.0 МБ, свободно 1.0 МБ");
  EXPECT_FALSE(platform::lstatPath(temp.pathOf("leftover")));
  setFreeSpaceForTesting(uint64_t{5} << 20);
  EXPECT_TRUE(checkSpace(game, m, fetch));
  setFreeSpaceForTesting(std::nullopt);
  // The system's own figure: this disk has room for a few bytes.
  EXPECT_TRUE(checkSpace(game, m, {}));
  EXPECT_GT(game.freeSpace().value(), 0u);
}

}  // namespace
}  // namespace zelvar
