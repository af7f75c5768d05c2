#include "cmd/zelvar-launcher/install.h"

#include <gtest/gtest.h>

#include "cmd/zelvar-launcher/download.h"
#include "internal/platform/fs.h"
#include "tests/support/blobs.h"
#include "tests/support/installation.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace zelvar {
namespace {

using Tree = std::map<std::string, std::string>;

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::makeDirs(gameDir(), 0755));
    game_ = platform::Dir::open(gameDir()).value();
    temp_ = game_.makeDir(kTempArea, 0755).value();
  }

  // Starts again from an empty game directory.
  void reset() {
    // Windows keeps a directory in place while a handle holds it.
    temp_ = platform::Dir();
    game_ = platform::Dir();
    ASSERT_TRUE(platform::removeTree(gameDir()));
    SetUp();
  }

  std::string gameDir() const { return dir_ / "game"; }
  std::string path(std::string_view rel) const { return gamePath(gameDir(), rel); }
  void put(std::string_view rel, std::string_view content) {
    ASSERT_TRUE(platform::makeDirs(platform::dirName(path(rel)), 0755));
    ASSERT_TRUE(platform::writeFile(path(rel), content, 0644));
  }
  // A downloaded content in the temp area, and the entry that installs it.
  dist::FileEntry fetched(const std::string& rel, std::string_view content) {
    dist::FileEntry f = test::entryFor(content, rel);
    EXPECT_TRUE(platform::writeFile(platform::joinPath(temp_.path(), f.sha256), content, 0644));
    return f;
  }
  // The game's files, the launcher's own names left out.
  Tree tree() const {
    Tree t;
    for (auto& [rel, content] : test::filesBelow(gameDir())) {
      if (!rel.starts_with(".zelvar-")) t[rel] = content;
    }
    return t;
  }
  bool inGame(std::string_view rel) const { return platform::lstatPath(path(rel)).has_value(); }
  bool journalThere() const { return inGame(std::string(kTempArea) + "/" + kJournalDir); }

  // The old release: a file to replace in a folder, one to replace at the
  // top, one that stays, one that goes as stale, a directory standing where
  // the new release puts a file, and files standing where it puts folders.
  Tree oldRelease() {
    Tree t = {{"a.txt", "a1"},
              {"d/b.txt", "b1"},
              {"keep.txt", "k"},
              {"old/gone.txt", "g"},
              {"z.txt/inner", "in the way"},
              {"w", "a file where a folder goes"},
              {"d/e/x", "a file where a folder goes, in a folder of its own"}};
    for (const auto& [rel, content] : t) put(rel, content);
    return t;
  }
  std::vector<dist::FileEntry> newFiles(bool overFolder) {
    std::vector<dist::FileEntry> list = {fetched("a.txt", "a2"),
                                         fetched("d/b.txt", "b2"),
                                         fetched("n/deep/new.txt", "shared"),
                                         fetched("n/other.txt", "shared"),
                                         fetched("w/in.txt", "w2"),
                                         fetched("w/deeper/in.txt", "w3"),
                                         fetched("d/e/x/y/in.txt", "x2")};
    if (overFolder) list.push_back(fetched("z.txt", "z2"));
    return list;
  }

  test::TempDir dir_;
  platform::Dir game_;
  platform::Dir temp_;
};

// A pass undone after its installs puts back each file it had replaced, a
// folder that stood where a file goes with all it held, a file that stood
// where a folder goes, and takes away each file it had added, with the
// folders made for them; what it installed waits in the temp area for the
// next pass.
TEST_F(InstallTest, ARollbackPutsTheOldReleaseBackWhole) {
  const Tree before = oldRelease();
  std::vector<dist::FileEntry> list = newFiles(/*overFolder=*/true);
  Result<Install> install = Install::begin(game_, temp_, list, "bin/game", {"old/gone.txt"});
  ASSERT_TRUE(install.has_value()) << install.error().message();
  EXPECT_EQ(tree(), before) << "nothing changes before the installs";
  ASSERT_TRUE(journalThere());
  State st;
  Status applied = install->apply(st);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(tree()["a.txt"], "a2");
  EXPECT_EQ(tree()["z.txt"], "z2");
  EXPECT_EQ(tree()["d/e/x/y/in.txt"], "x2");

  ASSERT_TRUE(install->rollBack());
  EXPECT_EQ(tree(), before);
  EXPECT_FALSE(inGame("n"));
  EXPECT_FALSE(journalThere());
  for (const dist::FileEntry& f : list) {
    EXPECT_TRUE(temp_.stat(f.sha256)) << f.path << " is downloaded no more";
  }
}

// A pass killed after its installs and before its commit is undone by the
// next start, and one killed after its commit finished: one release whole
// either way, and the start after that finds nothing to do.
TEST_F(InstallTest, TheNextStartUndoesOrFinishesAPassCutShort) {
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "not committed");
    reset();
    const Tree before = oldRelease();
    (void)platform::removeTree(path("z.txt"));
    std::vector<dist::FileEntry> list = newFiles(/*overFolder=*/false);
    {
      Result<Install> install = Install::begin(game_, temp_, list, "bin/game", {"old/gone.txt"});
      ASSERT_TRUE(install.has_value()) << install.error().message();
      State st;
      ASSERT_TRUE(install->apply(st));
      if (committed) {
        ASSERT_TRUE(install->commit("{\"version\":\"2\"}"));
      }
      // Dropped here as by a kill: neither finished nor rolled back.
    }
    ASSERT_TRUE(journalThere());
    ASSERT_TRUE(recoverInstall(gameDir()));
    Tree after = tree();
    if (committed) {
      Tree want = {{"a.txt", "a2"},           {"d/b.txt", "b2"},
                   {"keep.txt", "k"},         {"n/deep/new.txt", "shared"},
                   {"n/other.txt", "shared"}, {"w/in.txt", "w2"},
                   {"w/deeper/in.txt", "w3"}, {"d/e/x/y/in.txt", "x2"}};
      EXPECT_EQ(after, want);
      EXPECT_FALSE(inGame("old")) << "the stale file's folder goes with it";
      EXPECT_EQ(platform::readFile(path(kStateFileName)).value(), "{\"version\":\"2\"}");
    } else {
      Tree want = before;
      want.erase("z.txt/inner");
      EXPECT_EQ(after, want);
      EXPECT_FALSE(inGame(kStateFileName));
    }
    EXPECT_FALSE(journalThere());
    ASSERT_TRUE(recoverInstall(gameDir()));
    EXPECT_EQ(tree(), after);
  }
}

// A committed pass cut before its state file took its place: the next
// start puts it there; the next state waits in the journal's folder.
TEST_F(InstallTest, TheNextStartPutsTheStateOfACommittedPassInPlace) {
  put(kStateFileName, "old state");
  put("stale/deeper/x.txt", "x");
  Result<platform::Dir> undo = temp_.makeDir(kJournalDir, 0755);
  ASSERT_TRUE(undo.has_value());
  Journal j;
  j.stale = {"stale/deeper/x.txt", "not/there.txt"};
  ASSERT_TRUE(platform::writeFile(platform::joinPath(undo->path(), kJournalFile),
                                  encodeJournal(j) + std::string(kCommitLine), 0644));
  ASSERT_TRUE(
      platform::writeFile(platform::joinPath(undo->path(), kNextStateFile), "new state", 0644));
  ASSERT_TRUE(platform::writeFile(platform::joinPath(undo->path(), "0"), "kept aside", 0644));
  undo = platform::Dir();
  ASSERT_TRUE(recoverInstall(gameDir()));
  EXPECT_EQ(platform::readFile(path(kStateFileName)).value(), "new state");
  EXPECT_FALSE(inGame("stale"));
  EXPECT_FALSE(journalThere());
}

// A journal is outside input: whoever plants one in the temp area, with
// links where the launcher expects folders or files, moves and removes
// nothing outside the game directory with it, and reads nothing through a
// link.
TEST_F(InstallTest, APlantedJournalNeverReachesOutside) {
  test::TempDir outside;
  ASSERT_TRUE(platform::writeFile(outside / "precious.txt", "keep me", 0644));
  const std::string hash(64, 'a');
  const struct {
    const char* name;
    Journal journal;
    bool committed;
    const char* undoLink;  // the journal folder is a link to `outside`
    const char* keptLink;  // the file kept as "0" is a link to this file outside,
                           // or else an ordinary file
  } cases[] = {
      {"the journal's folder is a link",
       Journal{{{"precious.txt", hash, std::nullopt}}, {}, {}, {}}, false, "yes", nullptr},
      {"an install through a link", Journal{{{"out/precious.txt", hash, std::nullopt}}, {}, {}, {}},
       false, nullptr, nullptr},
      {"a kept file through a link", Journal{{{"out/precious.txt", hash, 0}}, {}, {}, {}}, false,
       nullptr, nullptr},
      {"a file in the way through a link", Journal{{}, {}, {}, {{"out/precious.txt", 0}}}, false,
       nullptr, nullptr},
      {"a stale file through a link", Journal{{}, {"out/precious.txt"}, {}, {}}, true, nullptr,
       nullptr},
      {"a kept file that is a link", Journal{{{"a.txt", hash, 0}}, {}, {}, {}}, false, nullptr,
       "precious.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    put("a.txt", "a");
    if (!test::makeSymlink(outside.path(), path("out"), true)) {
      GTEST_SKIP() << "symbolic links cannot be made here";
    }
    std::string text = encodeJournal(c.journal) + (c.committed ? std::string(kCommitLine) : "");
    std::string undo = platform::joinPath(temp_.path(), kJournalDir);
    if (c.undoLink != nullptr) {
      ASSERT_TRUE(platform::writeFile(outside / kJournalFile, text, 0644));
      ASSERT_TRUE(test::makeSymlink(outside.path(), undo, true));
    } else {
      ASSERT_TRUE(platform::makeDirs(undo, 0755));
      ASSERT_TRUE(platform::writeFile(platform::joinPath(undo, kJournalFile), text, 0644));
    }
    if (c.keptLink != nullptr) {
      ASSERT_TRUE(test::makeSymlink(outside / c.keptLink, platform::joinPath(undo, "0"), false));
    } else if (c.undoLink == nullptr) {
      ASSERT_TRUE(platform::writeFile(platform::joinPath(undo, "0"), "planted", 0644));
    }
    EXPECT_TRUE(recoverInstall(gameDir()));
    EXPECT_EQ(platform::readFile(outside / "precious.txt").value(), "keep me");
    Tree out;
    for (auto& [rel, content] : test::filesBelow(outside.path())) out[rel] = content;
    Tree want = {{"precious.txt", "keep me"}};
    if (c.undoLink != nullptr) want[kJournalFile] = text;
    EXPECT_EQ(out, want);
    (void)platform::removeFile(outside / kJournalFile);
  }
}

// A journal that is no regular file, or larger than any journal, is not
// read: a pipe does not keep the start waiting for a writer.
TEST_F(InstallTest, AJournalThatIsNoJournalIsDropped) {
  put("a.txt", "a");
  std::string undo = platform::joinPath(temp_.path(), kJournalDir);
  ASSERT_TRUE(platform::makeDirs(undo, 0755));
  std::string journal = platform::joinPath(undo, kJournalFile);
  {
    platform::File big = platform::createExclusive(journal, 0644).value();
    ASSERT_TRUE(big.resizeTo(kMaxJournal + 1));
  }
  EXPECT_TRUE(recoverInstall(gameDir()));
  EXPECT_FALSE(journalThere());
  ASSERT_TRUE(platform::makeDirs(undo, 0755));
  if (test::makeFifo(journal)) {
    EXPECT_TRUE(recoverInstall(gameDir()));
    EXPECT_FALSE(journalThere());
  }
  EXPECT_EQ(tree(), (Tree{{"a.txt", "a"}}));
}

}  // namespace
}  // namespace zelvar
