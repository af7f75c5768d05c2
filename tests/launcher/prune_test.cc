#include "cmd/zelvar-launcher/prune.h"

#include <gtest/gtest.h>

#include "cmd/zelvar-launcher/state.h"
#include "internal/platform/fs.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace zelvar {
namespace {

class Prune : public ::testing::Test {
 protected:
  void file(std::string_view rel) {
    std::string path = gamePath(dir_.path(), rel);
    ASSERT_TRUE(platform::makeDirs(platform::dirName(path), 0755));
    ASSERT_TRUE(platform::writeFile(path, "x", 0644));
  }
  void dir(std::string_view rel) {
    ASSERT_TRUE(platform::makeDirs(gamePath(dir_.path(), rel), 0755));
  }
  bool present(std::string_view rel) {
    return platform::lstatPath(gamePath(dir_.path(), rel)).has_value();
  }
  static dist::Manifest listing(std::vector<std::string> paths) {
    dist::Manifest m;
    m.Exe = "not/listed.exe";
    for (std::string& p : paths) m.Files.push_back({std::move(p), 1, "", 1});
    return m;
  }
  test::TempDir dir_;
};

TEST_F(Prune, ExtraFilesIgnoresCaseAndSparesReservedNames) {
  for (const char* f : {"Data/README.TXT", "ДАННЫЕ/Карта.bin", "keep.exe", "old.dat",
                        "sub/deep/stale.txt", "Data/.zelvar-notes", ".zelvar-state.json",
                        ".zelvar-tmp/0123", ".zelvar-other/x", ".ZELVAR-upper", "B", "a"}) {
    file(f);
  }
  dir("empty/inside");
  dist::Manifest m = listing({"data/readme.txt", "данные/карта.bin", "Keep.EXE"});
  EXPECT_EQ(extraFiles(dir_.path(), m),
            (std::vector<std::string>{".ZELVAR-upper", "B", "Data/.zelvar-notes", "a", "old.dat",
                                      "sub/deep/stale.txt"}));
  // The executable and launcher entries are not listed on their own account.
  m.Exe = "old.dat";
  m.Launcher = dist::File{"a", 1, "", 1};
  EXPECT_EQ(extraFiles(dir_.path(), m).size(), 6u);
  EXPECT_TRUE(extraFiles(gamePath(dir_.path(), "missing"), m).empty());
}

TEST_F(Prune, LinksAreEntriesOfTheirOwnAndNeverFollowed) {
  test::TempDir outside;
  ASSERT_TRUE(platform::writeFile(outside / "precious.txt", "keep me", 0644));
  dir("d");
  if (!test::makeSymlink(outside.path(), gamePath(dir_.path(), "d/link"), true)) {
    GTEST_SKIP() << "symbolic links cannot be made here";
  }
  EXPECT_EQ(extraFiles(dir_.path(), listing({})), std::vector<std::string>{"d/link"});
  removeEmptyDirs(dir_.path());
  EXPECT_TRUE(present("d/link"));
  EXPECT_TRUE(platform::statPath(outside / "precious.txt").has_value());
}

TEST_F(Prune, RemoveEmptyDirsDeepestFirstKeepingTheGameDir) {
  dir("a/b/c");
  file("kept/file.txt");
  dir("kept/empty/also");
  dir(".zelvar-tmp");
  file(".zelvar-full/blob");
  removeEmptyDirs(dir_.path());
  for (const char* gone : {"a", "kept/empty", ".zelvar-tmp"}) EXPECT_FALSE(present(gone)) << gone;
  for (const char* kept : {"kept/file.txt", ".zelvar-full/blob"}) EXPECT_TRUE(present(kept));

  test::TempDir empty;
  removeEmptyDirs(empty.path());
  EXPECT_TRUE(platform::statPath(empty.path()).has_value());
}

}  // namespace
}  // namespace zelvar
