#include "internal/platform/dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "internal/platform/file_words.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace zelvar::platform {
namespace {

using test::TempDir;

std::string mustRead(const std::string& path) {
  Result<std::string> data = readFile(path);
  return data ? *data : "<" + data.error().message() + ">";
}

std::string contentOf(Result<File> file) {
  if (!file) return "<" + file.error().message() + ">";
  Result<std::string> data = readAll(*file, 1 << 20);
  return data ? *data : "<" + data.error().message() + ">";
}

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = Dir::open(tmp_.path()).value(); }
  void put(const std::string& name, std::string_view content) {
    ASSERT_TRUE(writeFile(tmp_ / name, content, 0644));
  }
  TempDir tmp_;
  Dir root_;
};

TEST_F(DirTest, FilesAreMadeReadMovedAndRemovedByName) {
  Result<File> made = root_.createExclusive("a.txt", 0644);
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->write(std::string_view("one")));
  ASSERT_TRUE(made->close());
  EXPECT_FALSE(root_.createExclusive("a.txt", 0644)) << "something is there";
  EXPECT_EQ(contentOf(root_.openRegular("a.txt")), "one");

  Result<File> again = root_.createReplacing("a.txt", 0644);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->write(std::string_view("two")));
  ASSERT_TRUE(again->close());
  EXPECT_EQ(mustRead(tmp_ / "a.txt"), "two");

  Dir sub = root_.makeDir("sub", 0755).value();
  EXPECT_TRUE(root_.makeDir("sub", 0755)) << "an existing directory is fine";
  put("b.txt", "old");
  ASSERT_TRUE(root_.rename("a.txt", sub, "b.txt"));
  put("b.txt", "replaced");
  ASSERT_TRUE(root_.rename("b.txt", sub, "b.txt"));
  EXPECT_EQ(mustRead(joinPath(tmp_ / "sub", "b.txt")), "replaced");

  std::vector<std::string> names;
  for (const DirEntry& e : root_.list(WalkInfo::kKindOnly)) names.push_back(e.name);
  EXPECT_EQ(names, std::vector<std::string>{"sub"});

  // Closed first: Windows keeps an open directory in place.
  sub = Dir();
  EXPECT_FALSE(root_.removeDir("sub")) << "not empty";
  EXPECT_FALSE(root_.remove("sub")) << "a directory is no file";
  ASSERT_TRUE(root_.openDir("sub")->remove("b.txt"));
  EXPECT_TRUE(root_.removeDir("sub"));
  EXPECT_TRUE(root_.list(WalkInfo::kFull).empty());
  EXPECT_TRUE(root_.stat("sub").error().is(ErrorKind::kNotFound));
}

TEST_F(DirTest, NamesAreOneElement) {
  put("x", "x");
  using namespace std::string_view_literals;
  for (std::string_view bad : {""sv, "."sv, ".."sv, "a/b"sv, "../x"sv, "x\0y"sv}) {
    EXPECT_FALSE(root_.openRegular(bad)) << bad;
    EXPECT_FALSE(root_.createExclusive(bad, 0644)) << bad;
    EXPECT_FALSE(root_.remove(bad)) << bad;
  }
  if (kPathSeparator == '\\') {
    for (std::string_view bad : {"a\\b"sv, "x:stream"sv})
      EXPECT_FALSE(root_.createExclusive(bad, 0644));
  }
}

TEST_F(DirTest, FreshNamesAreNewEachTime) {
  auto [a, nameA] = root_.createUnique("copy-", 0644).value();
  auto [b, nameB] = root_.createUnique("copy-", 0644).value();
  EXPECT_NE(nameA, nameB);
  EXPECT_TRUE(nameA.starts_with("copy-"));
  EXPECT_TRUE(root_.stat(nameB)->isRegular);
}

TEST_F(DirTest, TreesAndChainsOfDirectories) {
  ASSERT_TRUE(makeDirs(joinPath(joinPath(tmp_ / "t", "u"), "v"), 0755));
  put("t/u/f", "f");
  put("t/g", "g");
  DirChain chain(root_);
  Result<DirChain::Place> at = chain.place("t/u/f");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->name, "f");
  EXPECT_EQ(contentOf(at->dir->openRegular(at->name)), "f");
  EXPECT_TRUE(chain.place("t/g"));
  EXPECT_FALSE(chain.place("t/missing/x"));
  EXPECT_FALSE(chain.place("t/g/x")) << "a file on the way";
  EXPECT_FALSE(chain.place("t/../x"));
  EXPECT_FALSE(chain.place("t/"));
  Result<DirChain::Place> made = chain.place("n/e/w", /*make=*/true);
  ASSERT_TRUE(made);
  EXPECT_TRUE(statPath(joinPath(tmp_ / "n", "e"))->isDir);
  chain.clear();

  ASSERT_TRUE(root_.removeTree("t"));
  EXPECT_FALSE(statPath(tmp_ / "t"));
  EXPECT_TRUE(root_.removeTree("t")) << "nothing there is no error";
  put("plain", "p");
  EXPECT_TRUE(root_.removeTree("plain"));
  EXPECT_FALSE(root_.makeDir("n/e", 0755)) << "one element only";
  // Whatever is not a directory is replaced by one.
  put("file", "f");
  Result<Dir> replaced = root_.makeDir("file", 0755);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->list(WalkInfo::kFull).empty());
  put("on the way", "f");
  ASSERT_TRUE(chain.place("on the way/x", /*make=*/true));
  EXPECT_TRUE(statPath(tmp_ / "on the way")->isDir);
  if (test::makeFifo(tmp_ / "fifo")) {
    EXPECT_TRUE(root_.makeDir("fifo", 0755));
  }
}

// A hard link makes one file of two names: its permissions, and on
// Windows its read-only flag, belong to both. What is done to the name in
// here must leave the other name's file as it was.
TEST_F(DirTest, OtherNamesOfAFileKeepItsPermissions) {
  TempDir outside;
  const std::string own = outside / "own";
  ASSERT_TRUE(writeFile(own, "the player's", 0644));
  if (Status s = test::makeHardLink(own, tmp_ / "program"); !s) {
    GTEST_SKIP() << "no hard links here: " << s.error().message();
  }
  const std::string mode = test::permissionsOf(own);
  ASSERT_TRUE(root_.makeExecutable("program"));
  EXPECT_EQ(test::permissionsOf(own), mode);
  EXPECT_EQ(mustRead(tmp_ / "program"), "the player's");
  if (kPathSeparator == '/') {
    EXPECT_EQ(test::permissionsOf(tmp_ / "program"), "0755");
  }

  ASSERT_TRUE(test::makeReadOnly(own));
  const std::string readOnly = test::permissionsOf(own);
  for (const char* name : {"replaced", "removed"}) {
    ASSERT_TRUE(test::makeHardLink(own, tmp_ / name));
  }
  put("new", "new");
  ASSERT_TRUE(root_.rename("new", root_, "replaced"));
  EXPECT_EQ(mustRead(tmp_ / "replaced"), "new");
  // Windows before 10 1809 cannot remove it without taking the flag away.
  Status removed = root_.remove("removed");
  EXPECT_EQ(test::permissionsOf(own), readOnly);
  EXPECT_EQ(mustRead(own), "the player's");
  if (removed) {
    EXPECT_TRUE(root_.stat("removed").error().is(ErrorKind::kNotFound));
  }

  // A file of one name is the launcher's to change.
  put("sole", "sole");
  ASSERT_TRUE(test::makeReadOnly(tmp_ / "sole"));
  put("new", "new");
  EXPECT_TRUE(root_.rename("new", root_, "sole"));
  ASSERT_TRUE(test::makeReadOnly(tmp_ / "sole"));
  EXPECT_TRUE(root_.remove("sole"));
}

// Only a regular file is held to be started, whatever a link there points
// to.
TEST_F(DirTest, OnlyARegularFileIsAProgram) {
  put("program", "bytes");
  EXPECT_TRUE(root_.openProgram("program"));
  ASSERT_TRUE(makeDirs(tmp_ / "dir", 0755));
  EXPECT_FALSE(root_.openProgram("dir"));
  EXPECT_TRUE(root_.openProgram("missing").error().is(ErrorKind::kNotFound));
  if (test::makeSymlink(tmp_ / "program", tmp_ / "link", false)) {
    EXPECT_EQ(contentOf(root_.openProgram("link")),
              "<" + words::notRegular(tmp_ / "link").message() + ">");
  }
}

// Every operation on a name where a link stands works on the link itself:
// nothing outside is read, written or removed, and a directory link is
// never entered.
TEST_F(DirTest, LinksAreNeverFollowed) {
  TempDir outside;
  ASSERT_TRUE(writeFile(outside / "precious.txt", "keep me", 0644));
  ASSERT_TRUE(makeDirs(outside / "dir", 0755));
  ASSERT_TRUE(writeFile(joinPath(outside / "dir", "inner.txt"), "me too", 0644));
  auto fileLink = [&](const std::string& name) {
    return test::makeSymlink(outside / "precious.txt", tmp_ / name, false);
  };
  auto dirLink = [&](const std::string& name) {
    return test::makeSymlink(outside / "dir", tmp_ / name, true);
  };
  if (Status s = fileLink("f"); !s) {
    GTEST_SKIP() << "no symbolic links here: " << s.error().message();
  }
  ASSERT_TRUE(dirLink("d"));
  ASSERT_TRUE(test::makeSymlink(tmp_ / "nowhere", tmp_ / "dangling", false));

  EXPECT_TRUE(root_.stat("f")->isSymlink);
  EXPECT_EQ(contentOf(root_.openRegular("f")),
            "<" + platform::words::notRegular(tmp_ / "f").message() + ">");
  EXPECT_FALSE(root_.openWriteExisting("f"));
  EXPECT_FALSE(root_.openDir("d"));
  EXPECT_FALSE(root_.createExclusive("dangling", 0644));
  EXPECT_FALSE(statPath(tmp_ / "nowhere")) << "nothing made where the link points";
  EXPECT_FALSE(DirChain(root_).place("d/inner.txt"));
  EXPECT_FALSE(root_.makeExecutable("f"));

  // Replaced, not written through.
  Result<File> fresh = root_.createReplacing("f", 0644);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->write(std::string_view("ours")));
  ASSERT_TRUE(fresh->close());
  EXPECT_TRUE(root_.stat("f")->isRegular);

  ASSERT_TRUE(fileLink("g"));
  put("new", "new");
  ASSERT_TRUE(root_.rename("new", root_, "g"));
  EXPECT_EQ(mustRead(tmp_ / "g"), "new");

  // A directory link in the way of a directory is replaced by a real one.
  Result<Dir> real = root_.makeDir("d", 0755);
  ASSERT_TRUE(real);
  EXPECT_TRUE(real->list(WalkInfo::kFull).empty());
  ASSERT_TRUE(dirLink("d2"));
  ASSERT_TRUE(DirChain(root_).place("d2/x", /*make=*/true));

  ASSERT_TRUE(makeDirs(tmp_ / "tree", 0755));
  ASSERT_TRUE(dirLink("tree/inside"));
  ASSERT_TRUE(fileLink("h"));
  EXPECT_TRUE(root_.remove("h"));
  EXPECT_TRUE(root_.removeTree("tree"));
  EXPECT_FALSE(root_.stat("tree"));

  EXPECT_EQ(mustRead(outside / "precious.txt"), "keep me");
  EXPECT_EQ(mustRead(joinPath(outside / "dir", "inner.txt")), "me too");
}

// A pipe would make a plain open wait for a writer for ever, a device
// would give endless data: neither is a regular file.
TEST_F(DirTest, PipesAndDevicesAreNoRegularFiles) {
  if (Status s = test::makeFifo(tmp_ / "fifo"); !s) GTEST_SKIP() << s.error().message();
  auto read = std::async(std::launch::async, [&] { return root_.openRegular("fifo"); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(read.get());
  auto write = std::async(std::launch::async, [&] { return root_.openWriteExisting("fifo"); });
  ASSERT_EQ(write.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(write.get());
  ASSERT_TRUE(test::makeSymlink("/dev/zero", tmp_ / "zero", false));
  EXPECT_FALSE(root_.openRegular("zero"));
  Dir dev = Dir::open("/dev").value();
  EXPECT_EQ(contentOf(dev.openRegular("zero")),
            "<" + platform::words::notRegular("/dev/zero").message() + ">");
}

// Windows does the work below an open directory by path: the directory,
// and those above it, must then keep their place, so that no one can put a
// junction there meanwhile.
TEST_F(DirTest, AnOpenDirectoryKeepsItsPlace) {
  if (kPathSeparator != '\\') GTEST_SKIP() << "POSIX works relative to the descriptor";
  ASSERT_TRUE(makeDirs(joinPath(tmp_ / "a", "b"), 0755));
  {
    Dir b = root_.openDir("a").value().openDir("b").value();
    EXPECT_FALSE(renameReplace(joinPath(tmp_ / "a", "b"), tmp_ / "moved"));
    EXPECT_FALSE(renameReplace(tmp_ / "a", tmp_ / "moved"));
  }
  EXPECT_TRUE(renameReplace(tmp_ / "a", tmp_ / "moved"));
}

// Windows: a file that a virus scanner holds for a moment is waited for.
TEST_F(DirTest, AFileHeldForAMomentIsWaitedFor) {
  if (!test::canHoldExclusively()) GTEST_SKIP() << "no exclusive opens here";
  put("held", "held");
  put("next", "next");
  ASSERT_TRUE(test::holdExclusivelyFor(tmp_ / "held", 500));
  EXPECT_TRUE(root_.rename("next", root_, "held"));
  EXPECT_EQ(mustRead(tmp_ / "held"), "next");
  ASSERT_TRUE(test::holdExclusivelyFor(tmp_ / "held", 500));
  EXPECT_TRUE(root_.remove("held"));
  // Held for good: the failure comes back after the wait.
  put("stuck", "stuck");
  ASSERT_TRUE(test::holdExclusively(tmp_ / "stuck"));
  EXPECT_FALSE(root_.remove("stuck"));
}

// Windows: files that stay held cost a few seconds in all, however many
// there are, where each used to cost two.
TEST_F(DirTest, FilesHeldForGoodCostAFewSecondsInAll) {
  if (!test::canHoldExclusively()) GTEST_SKIP() << "no exclusive opens here";
  constexpr int kHeld = 16;
  for (int i = 0; i < kHeld; ++i) {
    std::string name = "stuck" + std::to_string(i);
    put(name, name);
    ASSERT_TRUE(test::holdExclusively(tmp_ / name));
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kHeld; ++i) EXPECT_FALSE(root_.remove("stuck" + std::to_string(i)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kHeld / 2));
}

}  // namespace
}  // namespace zelvar::platform
