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
    m.exe = "not/listed.exe";
    for (std::string& p : paths) m.files.push_back({std::move(p), 1, "", 1});
    return m;
  }
  const platform::Dir& game() {
    if (!game_.isOpen()) game_ = platform::Dir::open(dir_.path()).value();
    return game_;
  }
  test::TempDir dir_;
  platform::Dir game_;
};

TEST_F(Prune, StaleFilesGoLetterCaseAsideReservedNamesSpared) {
  for (const char* f : {"Data/README.TXT", "ДАННЫЕ/Карта.bin", "keep.exe", "old.dat",
                        "sub/deep/stale.txt", "Data/.zelvar-notes", ".zelvar-state.json",
                        ".zelvar-tmp/0123", ".zelvar-other/x", ".ZELVAR-upper", "B", "a"}) {
    file(f);
  }
  dir("empty/inside");
  dist::Manifest m = listing({"data/readme.txt", "данные/карта.bin", "Keep.EXE"});
  // The executable and launcher entries are not listed on their own account.
  m.launcher = dist::FileEntry{"a", 1, "", 1};
  EXPECT_EQ(prune(game(), m), (std::vector<std::string>{"B", "Data/.zelvar-notes", "a", "old.dat",
                                                        "sub/deep/stale.txt"}));
  for (const char* gone : {"B", "Data/.zelvar-notes", "a", "old.dat", "sub", "empty"}) {
    EXPECT_FALSE(present(gone)) << gone;
  }
  for (const char* kept : {"Data/README.TXT", "ДАННЫЕ/Карта.bin", "keep.exe", ".zelvar-state.json",
                           ".zelvar-tmp/0123", ".zelvar-other/x", ".ZELVAR-upper"}) {
    EXPECT_TRUE(present(kept)) << kept;
  }
  EXPECT_TRUE(prune(game(), m).empty());
}

// A link is a stale file like any other: it goes, and nothing it points to
// is touched, whether it stands for a file or a directory, at the top or
// deeper down.
TEST_F(Prune, LinksAreRemovedNeverFollowed) {
  test::TempDir outside;
  ASSERT_TRUE(platform::writeFile(outside / "precious.txt", "keep me", 0644));
  ASSERT_TRUE(platform::makeDirs(outside / "dir", 0755));
  ASSERT_TRUE(
      platform::writeFile(platform::joinPath(outside / "dir", "inner.txt"), "me too", 0644));
  dir("d");
  if (!test::makeSymlink(outside / "dir", gamePath(dir_.path(), "d/link"), true)) {
    GTEST_SKIP() << "symbolic links cannot be made here";
  }
  ASSERT_TRUE(test::makeSymlink(outside / "dir", gamePath(dir_.path(), "data"), true));
  ASSERT_TRUE(test::makeSymlink(outside / "precious.txt", gamePath(dir_.path(), "f.txt"), false));
  // Where a directory is listed a link is no directory of the manifest;
  // where a file is listed, the link stays for the installation to replace.
  dist::Manifest m = listing({"data/inner.txt", "f.txt"});
  EXPECT_EQ(prune(game(), m), (std::vector<std::string>{"d/link", "data"}));
  EXPECT_FALSE(present("d"));
  EXPECT_FALSE(present("data"));
  EXPECT_TRUE(present("f.txt"));
  EXPECT_EQ(platform::readFile(platform::joinPath(outside / "dir", "inner.txt")).value(), "me too");

  EXPECT_EQ(prune(game(), listing({})), std::vector<std::string>{"f.txt"});
  EXPECT_FALSE(present("f.txt"));
  EXPECT_EQ(platform::readFile(outside / "precious.txt").value(), "keep me");
}

TEST_F(Prune, EmptyDirsGoDeepestFirstTheGameDirStays) {
  dir("a/b/c");
  file("kept/file.txt");
  dir("kept/empty/also");
  dir(".zelvar-tmp");
  dir(".zelvar-x/y/z");
  file(".zelvar-full/blob");
  EXPECT_TRUE(prune(game(), listing({"kept/file.txt"})).empty());
  for (const char* gone : {"a", "kept/empty", ".zelvar-tmp", ".zelvar-x"}) {
    EXPECT_FALSE(present(gone)) << gone;
  }
  for (const char* kept : {"kept/file.txt", ".zelvar-full/blob"}) EXPECT_TRUE(present(kept));

  test::TempDir empty;
  EXPECT_TRUE(prune(platform::Dir::open(empty.path()).value(), listing({})).empty());
  EXPECT_TRUE(platform::statPath(empty.path()).has_value());
}

// What the manifest's "keep" matches is the player's: never removed, never
// listed as stale; a folder it matches stays with all it holds, empty
// ones too, and a folder that holds a kept file stays. A file the release
// lists is untouched here either way: the pass installs it.
TEST_F(Prune, KeptFilesAndFoldersStay) {
  for (const char* f :
       {"Saves/slot 1.sav", "Saves/old/slot0.sav", "game.cfg", "data/game.cfg", "data/stale.pak",
        "logs/today.log", "logs/deep/er.log", "logs/x.txt", "release.cfg"}) {
    file(f);
  }
  dir("Saves/empty");
  dir("screenshots");
  dist::Manifest m = listing({"release.cfg"});
  m.keep = {"saves/**", "*.cfg", "**/*.log", "screenshots/**"};
  EXPECT_EQ(staleFiles(game(), m),
            (std::vector<std::string>{"data/game.cfg", "data/stale.pak", "logs/x.txt"}));
  EXPECT_EQ(prune(game(), m),
            (std::vector<std::string>{"data/game.cfg", "data/stale.pak", "logs/x.txt"}));
  for (const char* kept : {"Saves/slot 1.sav", "Saves/old/slot0.sav", "Saves/empty", "game.cfg",
                           "logs/today.log", "logs/deep/er.log", "screenshots", "release.cfg"}) {
    EXPECT_TRUE(present(kept)) << kept;
  }
  for (const char* gone : {"data", "logs/x.txt"}) EXPECT_FALSE(present(gone)) << gone;
  // Even "**" leaves the launcher's own names to it.
  dir(".zelvar-tmp");
  m.keep = {"**"};
  EXPECT_TRUE(prune(game(), m).empty());
  EXPECT_FALSE(present(".zelvar-tmp"));

  // The same manifest without the key: everything unlisted goes, as before.
  m.keep.clear();
  EXPECT_EQ(prune(game(), m),
            (std::vector<std::string>{"Saves/old/slot0.sav", "Saves/slot 1.sav", "game.cfg",
                                      "logs/deep/er.log", "logs/today.log"}));
  for (const char* gone : {"Saves", "game.cfg", "logs", "screenshots"}) {
    EXPECT_FALSE(present(gone)) << gone;
  }
  EXPECT_TRUE(present("release.cfg"));
}

}  // namespace
}  // namespace zelvar
