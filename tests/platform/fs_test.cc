/*
 * Runs the file-system layer against real files and compares what comes back as plain text or
 * ErrorKind. Tests that write files work inside a TempDir of their own, so they share nothing but
 * constants and helpers and can run in any order. A call is asserted to have succeeded or failed
 * before its value or error is examined; then come the kind and, through namesOp, the start of the
 * message. Trees are flattened by walked into a list of strings, so one comparison shows both what
 * is there and that nothing else was made or removed.
 */
#include "internal/platform/fs.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "internal/platform/file_words.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace zelvar::platform {
namespace {

using test::TempDir;

// Both sides of a choice on this are compiled on each platform and only the run picks one, so
// neither side may use a call that exists on one platform alone.
const bool kWindows = kPathSeparator == '\\';

// Whether `err` reads "<op> <path>: <reason>".
testing::AssertionResult namesOp(const Error& err, const std::string& op, const std::string& path) {
  // words::operation gives the word the message itself uses, so tests write "open" whatever
  // language is on. With the default words, "open" and "/g/a" make the prefix "открыть /g/a: ".
  std::string prefix = std::string(words::operation(op)) + " " + path + ": ";
  // The size check demands a reason: a message that stops right after ": " fails.
  if (err.message().starts_with(prefix) && err.message().size() > prefix.size()) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "message " << err.message() << " does not start with " << prefix;
}

// Drops the value and keeps only success or the error, so calls returning Result<File>,
// Result<FileInfo> or Result<std::string> fit in one table of Status.
template <class T>
Status statusOf(const Result<T>& result) {
  if (result) return {};
  return result.error();
}

// A failed read comes back as "<message>" and not as an abort, so a comparison with the expected
// content fails and prints the reason in the same line.
std::string mustRead(const std::string& path) {
  Result<std::string> data = readFile(path);
  return data ? *data : "<" + data.error().message() + ">";
}

// The left side of each pair is computed while the table is filled, so the branch decides which
// calls run at all, not just which results are compared.
TEST(PathText, JoinSplitAndSeparators) {
  std::vector<std::pair<std::string, std::string>> cases;
  if (kWindows) {
    cases = {
        {joinPath("C:\\g", "x"), "C:\\g\\x"},
        {joinPath("C:\\", "x"), "C:\\x"},
        {joinPath("C:\\g/", "x"), "C:\\g/x"},
        {dirName("C:\\a\\b"), "C:\\a"},
        {dirName("C:\\x"), "C:\\"},
        {dirName("C:\\"), "C:\\"},
        {dirName("C:x"), "C:"},
        {dirName("\\\\srv\\share\\x"), "\\\\srv\\share\\"},
        {dirName("\\\\?\\C:\\x"), "\\\\?\\C:\\"},
        {dirName("\\\\?\\UNC\\srv\\share\\x"), "\\\\?\\UNC\\srv\\share\\"},
        {dirName("\\x"), "\\"},
        {dirName("a/b"), "a"},
        {dirName("x"), "."},
        {fromSlash("a/b/c"), "a\\b\\c"},
        {toSlash("a\\b\\c"), "a/b/c"},
    };
  } else {
    // The parent of "/x" is "/", not an empty string, and a bare name has the parent "." as on
    // Windows. The separator is already a slash, so fromSlash and toSlash leave these texts as
    // they are.
    cases = {
        {joinPath("/g", "x"), "/g/x"}, {joinPath("/g/", "x"), "/g/x"},
        {dirName("/a/b"), "/a"},       {dirName("/x"), "/"},
        {dirName("x"), "."},           {fromSlash("a/b"), "a/b"},
        {toSlash("a/b"), "a/b"},
    };
  }
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// The entries of a walk as "<rel with slashes><'/' for a directory, '@' for a link>".
std::vector<std::string> walked(const std::string& root,
                                const std::function<WalkAction(const WalkEntry&)>& also = {}) {
  // Entries are kept in the order the callback gets them, so comparing the list checks the order
  // of the walk too.
  std::vector<std::string> out;
  walk(root, [&](const WalkEntry& e) {
    // An entry's path must be usable as it stands: the root joined with rel. The root itself has
    // rel "." and keeps the path it was given, without "/." at its end.
    EXPECT_EQ(e.path, e.rel == "." ? root : joinPath(root, e.rel));
    // A directory "a/z" becomes "a/z/", the root becomes "./", a link gets '@' and a regular file
    // nothing. Separators are turned to slashes so one expected list serves both platforms.
    out.push_back(toSlash(e.rel) + (e.info.isDir ? "/" : e.info.isSymlink ? "@" : ""));
    // The entry is recorded before `also` has its say, so a directory that is skipped still
    // appears itself. Without `also` the walk goes into everything.
    return also ? also(e) : WalkAction::kContinue;
  });
  return out;
}

TEST(Walk, DirectoryFirstInByteOrderOfUtf8Names) {
  TempDir tmp;
  // Byte order of UTF-8 differs from both case-insensitive order and UTF-16
  // order: "Ａ" (U+FF21) comes before the emoji here, after it in UTF-16.
  for (const char* dir : {"a/z", "b", "skip", "яблоко"}) {
    // One call makes the missing parents as well: "a/z" also gives "a".
    ASSERT_TRUE(makeDirs(tmp / fromSlash(dir), 0755));
  }
  for (const char* file : {"B.txt", "a/y.txt", "a/z/deep.txt", "b/inner.txt", "skip/hidden.txt",
                           "яблоко/файл.txt", "Ａ", "😀"}) {
    // Files are made in another order than the one expected below, so a walk that returned them as
    // created would fail.
    ASSERT_TRUE(writeFile(tmp / fromSlash(file), file, 0644));
  }
  // The first bytes decide: 'B' is 0x42, 'a' is 0x61, Cyrillic "я" starts with 0xD1, the wide "Ａ"
  // with 0xEF and the emoji with 0xF0. In UTF-16 the emoji starts with 0xD83D, below 0xFF21, and
  // would change places with "Ａ". A directory comes right before its own content, and that content
  // before the next sibling.
  std::vector<std::string> want = {"./",
                                   "B.txt",
                                   "a/",
                                   "a/y.txt",
                                   "a/z/",
                                   "a/z/deep.txt",
                                   "b/",
                                   "b/inner.txt",
                                   "skip/",
                                   "яблоко/",
                                   "яблоко/файл.txt",
                                   "Ａ",
                                   "😀"};
  EXPECT_EQ(walked(tmp.path(),
                   [](const WalkEntry& e) {
                     // kSkipDir leaves out skip/hidden.txt only; the siblings after "skip" are
                     // still visited.
                     return e.rel == "skip" ? WalkAction::kSkipDir : WalkAction::kContinue;
                   }),
            want);

  // A file as the root is the only entry; a missing root gives none.
  EXPECT_EQ(walked(tmp / "B.txt"), std::vector<std::string>{"."});
  EXPECT_TRUE(walked(tmp / "missing").empty());
}

TEST(Walk, LinksAreEntriesOfTheirOwn) {
  TempDir tmp;
  TempDir outside;
  ASSERT_TRUE(writeFile(outside / "secret.txt", "s", 0644));
  std::string root = tmp / "root";
  ASSERT_TRUE(makeDirs(root, 0755));
  // The last argument says whether the target is a directory, which Windows has to be told when
  // the link is made. Only this first link may cause a skip; once it works, the second one has to
  // work too.
  if (Status s = test::makeSymlink(outside.path(), joinPath(root, "dirlink"), true); !s) {
    GTEST_SKIP() << "no symbolic links here (Windows without the privilege, or Wine, whose "
                    "CreateSymbolicLinkW makes nothing): "
                 << s.error().message();
  }
  ASSERT_TRUE(test::makeSymlink(outside / "secret.txt", joinPath(root, "filelink"), false));

  // lstatPath describes the link itself and statPath what it leads to. isDir and isSymlink exclude
  // each other in both answers, so code that tests isDir after lstatPath does not walk into a
  // link.
  Result<FileInfo> link = lstatPath(joinPath(root, "dirlink"));
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_TRUE(link->isSymlink);
  EXPECT_FALSE(link->isDir);
  Result<FileInfo> target = statPath(joinPath(root, "dirlink"));
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_TRUE(target->isDir);
  EXPECT_FALSE(target->isSymlink);

  // The link to a directory is one entry with nothing below it.
  EXPECT_EQ(walked(root), (std::vector<std::string>{"./", "dirlink@", "filelink@"}));
  // Removing the tree takes away the links, not their targets; the last line of the test reads the
  // outside file to prove it.
  ASSERT_TRUE(removeTree(root));
  EXPECT_TRUE(statPath(root).error().is(ErrorKind::kNotFound));
  EXPECT_EQ(mustRead(outside / "secret.txt"), "s");
}

TEST(Stat, SizeTypeAndModificationTime) {
  TempDir tmp;
  std::string file = tmp / "f.txt";
  ASSERT_TRUE(writeFile(file, "12345", 0644));
  // 2023-11-14 22:13:20.1234567 UTC, and 1969-12-31 23:59:58.7654322 UTC:
  // FILETIME keeps 100 ns, and time before 1970 is negative.
  for (int64_t ns : {int64_t{1700000000123456700}, int64_t{-1234567800}}) {
    ASSERT_TRUE(test::setModTime(file, ns));
    Result<FileInfo> info = statPath(file);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->modTimeNs, ns);
    // For a file that is no link the two calls have to agree.
    EXPECT_EQ(lstatPath(file)->modTimeNs, ns);
    // The size is in bytes and survives the change of the time: five for "12345".
    EXPECT_EQ(info->size, 5);
    EXPECT_TRUE(info->isRegular);
    EXPECT_FALSE(info->isDir || info->isSymlink);
  }
  Result<FileInfo> dir = lstatPath(tmp.path());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->isDir);
  EXPECT_FALSE(dir->isRegular || dir->isSymlink);
}

TEST(Errors, MissingFilesAreNotFound) {
  TempDir tmp;
  // This plain file is what makes "file/x" impossible: something stands where a directory is
  // needed. That counts as not found, the same as a path with nothing on it.
  ASSERT_TRUE(writeFile(tmp / "file", "x", 0644));
  // A missing file, a missing directory on the way, and a file on the way.
  for (std::string path :
       {tmp / "missing", tmp / fromSlash("missing/x"), tmp / fromSlash("file/x")}) {
    // The first string is the operation the message must name, not the function called: readFile
    // and syncFile fail while opening, so they report "open". The calls run one after another as
    // the table is built.
    std::vector<std::pair<std::string, Status>> results = {
        {"stat", statusOf(statPath(path))}, {"lstat", statusOf(lstatPath(path))},
        {"open", statusOf(openRead(path))}, {"open", statusOf(openWriteExisting(path))},
        {"open", statusOf(readFile(path))}, {"open", syncFile(path)},
        {"remove", removeFile(path)},       {"remove", removeEmptyDir(path)},
    };
    for (const auto& [op, result] : results) {
      ASSERT_FALSE(result) << op << " " << path;
      EXPECT_TRUE(result.error().is(ErrorKind::kNotFound)) << result.error().message();
      EXPECT_TRUE(namesOp(result.error(), op, path));
    }
    // A failed rename names both paths, source first, with a space between them, so namesOp gets
    // the two joined as one path.
    Status renamed = renameReplace(path, tmp / "to");
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(renamed.error().is(ErrorKind::kNotFound)) << renamed.error().message();
    EXPECT_TRUE(namesOp(renamed.error(), "rename", path + " " + (tmp / "to")));
    EXPECT_TRUE(removeTree(path));  // nothing there is not an error
  }
  // None of the failed calls may have created a directory or file on the way, and removeTree on
  // "file/x" must have left "file" alone.
  EXPECT_EQ(walked(tmp.path()), (std::vector<std::string>{"./", "file"}));
}

TEST(Errors, PathWithNulIsRefusedNotCutShort) {
  TempDir tmp;
  ASSERT_TRUE(writeFile(tmp / "a", "keep", 0644));
  // The length is given because a C string would end at the NUL and leave just "a". That is the
  // danger tested: cut short, this path names the existing file, so a stat would succeed, a write
  // would replace "keep" and a remove would delete it.
  std::string nul = tmp / std::string("a\0b", 3);
  // Each call that takes a path has to look for the NUL itself; renameReplace has two paths and is
  // tried with either one bad. removeTree reports "lstat", since it looks at the path before
  // removing anything.
  std::vector<std::pair<std::string, Status>> results = {
      {"stat", statusOf(statPath(nul))},
      {"lstat", statusOf(lstatPath(nul))},
      {"open", statusOf(openRead(nul))},
      {"open", statusOf(openWriteExisting(nul))},
      {"open", statusOf(createTruncate(nul, 0644))},
      {"open", statusOf(createExclusive(nul, 0644))},
      {"open", writeFile(nul, "lost", 0644)},
      {"open", syncFile(nul)},
      {"rename", renameReplace(tmp / "a", nul)},
      {"rename", renameReplace(nul, tmp / "c")},
      {"remove", removeFile(nul)},
      {"remove", removeEmptyDir(nul)},
      {"lstat", removeTree(nul)},
      {"mkdir", makeDirs(joinPath(nul, "d"), 0755)},
  };
  for (const auto& [op, result] : results) {
    ASSERT_FALSE(result) << op;
    // The kind must differ from kNotFound, because callers read that as "nothing there":
    // removeTree turns it into success, and a refused name would pass as a finished removal.
    EXPECT_FALSE(result.error().is(ErrorKind::kNotFound)) << result.error().message();
    EXPECT_TRUE(result.error().message().starts_with(std::string(words::operation(op)) + " "))
        << result.error().message();
  }
  EXPECT_EQ(walked(tmp.path()), (std::vector<std::string>{"./", "a"}));
  // The content shows that neither a write nor a truncating open reached the file with the
  // shortened name.
  EXPECT_EQ(mustRead(tmp / "a"), "keep");
}

TEST(Files, OpenModes) {
  TempDir tmp;
  std::string path = tmp / "f";
  Result<File> created = createExclusive(path, 0644);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(created->write(std::string_view("abc")));
  ASSERT_TRUE(created->close());
  // The file exists now, so exclusive creation is refused, and with a kind that cannot be mistaken
  // for a missing file.
  Result<File> again = createExclusive(path, 0644);
  ASSERT_FALSE(again);
  EXPECT_FALSE(again.error().is(ErrorKind::kNotFound)) << again.error().message();
  EXPECT_TRUE(namesOp(again.error(), "open", path));

  // Writing without creating leaves the rest of the content.
  Result<File> existing = openWriteExisting(path);
  ASSERT_TRUE(existing) << existing.error().message();
  // Writing starts at the first byte and replaces only what it covers: "abc" becomes "Xbc".
  // Truncation would leave "X", appending "abcX".
  ASSERT_TRUE(existing->write(std::string_view("X")));
  ASSERT_TRUE(existing->close());
  EXPECT_EQ(mustRead(path), "Xbc");
  EXPECT_TRUE(openWriteExisting(tmp / "new").error().is(ErrorKind::kNotFound));
  // The failed open just before must not have created the file.
  EXPECT_TRUE(statPath(tmp / "new").error().is(ErrorKind::kNotFound));

  // A file held open for writing can still be read, then is truncated.
  Result<File> writer = createTruncate(path, 0644);
  ASSERT_TRUE(writer) << writer.error().message();
  ASSERT_TRUE(writer->write(std::string_view("new")));
  // The writer is still open and was not flushed by hand, so this checks two things: opening for
  // writing does not shut out readers, and write has handed the bytes to the OS by the time it
  // returns.
  Result<File> reader = openRead(path);
  ASSERT_TRUE(reader) << reader.error().message();
  char buf[16];
  // The buffer holds 16 bytes and the file 3, so the first read is short and the next gives 0,
  // which means the end and is no error.
  EXPECT_EQ(reader->read(buf).value(), 3u);
  EXPECT_EQ(std::string_view(buf, 3), "new");
  EXPECT_EQ(reader->read(buf).value(), 0u);
}

TEST(Files, RenameReplacesTheTarget) {
  TempDir tmp;
  ASSERT_TRUE(writeFile(tmp / "from", "new", 0644));
  ASSERT_TRUE(writeFile(tmp / "to", "old content", 0644));
  ASSERT_TRUE(renameReplace(tmp / "from", tmp / "to"));
  // The new content is shorter than the old, so any bytes left over from the target would show.
  EXPECT_EQ(mustRead(tmp / "to"), "new");
  EXPECT_TRUE(statPath(tmp / "from").error().is(ErrorKind::kNotFound));
}

TEST(Files, SetAsideKeepsTheFileOnPosixAndMovesItOnWindows) {
  TempDir tmp;
  ASSERT_TRUE(writeFile(tmp / "file", "content", 0644));
  Result<bool> kept = setAside(tmp / "file", tmp / "file.old");
  ASSERT_TRUE(kept) << kept.error().message();
  // The value tells the caller whether the file is still at its own path: true on POSIX, false on
  // Windows, where it was moved. Either way the second path now holds the content.
  EXPECT_EQ(*kept, !kWindows);
  EXPECT_EQ(mustRead(tmp / "file.old"), "content");
  EXPECT_EQ(statPath(tmp / "file").has_value(), !kWindows);

  // Something that cannot be replaced where the file would go: nothing moves.
  ASSERT_TRUE(writeFile(tmp / "other", "other", 0644));
  // The directory has something in it, so no rename can replace it. The call then has to fail with
  // "other" still at its place, or the caller would lose the file.
  ASSERT_TRUE(makeDirs(tmp / fromSlash("dir.old/inside"), 0755));
  EXPECT_FALSE(setAside(tmp / "other", tmp / "dir.old"));
  EXPECT_EQ(mustRead(tmp / "other"), "other");
}

TEST(Files, ReadOnlyFileIsNotOpenedForWriting) {
  TempDir tmp;
  std::string path = tmp / "ro";
  ASSERT_TRUE(writeFile(path, "r", 0644));
  ASSERT_TRUE(test::makeReadOnly(path));
  // This has to come before the open: a process that may write read-only files would open this
  // one, and the test would fail over its privileges.
  if (test::writesReadOnlyFiles()) {
    GTEST_SKIP() << "this process may write read-only files (root, or Wine run by root)";
  }
  Result<File> w = openWriteExisting(path);
  ASSERT_FALSE(w);
  // The file is there, so a caller must be able to tell this refusal from a missing file.
  EXPECT_FALSE(w.error().is(ErrorKind::kNotFound)) << w.error().message();
  EXPECT_TRUE(namesOp(w.error(), "open", path));
}

TEST(Files, ReadOnlyFilesAreStillRemoved) {
  TempDir tmp;
  std::string lone = tmp / "lone";
  ASSERT_TRUE(makeDirs(tmp / fromSlash("tree/sub"), 0755));
  std::string inTree = tmp / fromSlash("tree/sub/ro");
  // One file is for removeFile and one, two levels down, for removeTree. Windows refuses to delete
  // a file with the read-only attribute, while POSIX looks at the rights of the directory, so both
  // calls have to give the same result from different rules.
  for (const std::string& path : {lone, inTree}) {
    ASSERT_TRUE(writeFile(path, "r", 0644));
    ASSERT_TRUE(test::makeReadOnly(path));
  }
  ASSERT_TRUE(removeFile(lone));
  EXPECT_TRUE(statPath(lone).error().is(ErrorKind::kNotFound));
  ASSERT_TRUE(removeTree(tmp / "tree"));
  EXPECT_TRUE(statPath(tmp / "tree").error().is(ErrorKind::kNotFound));
}

TEST(Dirs, MakeDirsAndRemoveTree) {
  TempDir tmp;
  std::string deep = tmp / fromSlash("a/b/c");
  ASSERT_TRUE(makeDirs(deep, 0755));
  ASSERT_TRUE(makeDirs(deep, 0755));  // already there
  EXPECT_TRUE(statPath(deep)->isDir);
  ASSERT_TRUE(writeFile(joinPath(deep, "f"), "x", 0644));
  ASSERT_TRUE(makeDirs(tmp / fromSlash("a/empty/er"), 0755));

  // A file in the way.
  for (const std::string& path : {joinPath(deep, "f"), tmp / fromSlash("a/b/c/f/g")}) {
    // In the first path the file is the last name, in the second it stands in the middle. Both
    // errors must name the file that is in the way, "a/b/c/f", and not the longer path asked for.
    // The kind may not be kNotFound, though ENOTDIR by itself maps to that on POSIX.
    Status s = makeDirs(path, 0755);
    ASSERT_FALSE(s) << path;
    EXPECT_FALSE(s.error().is(ErrorKind::kNotFound)) << s.error().message();
    EXPECT_TRUE(namesOp(s.error(), "mkdir", joinPath(deep, "f")));
  }

  // A directory with content is refused, not emptied. Once "er" is gone, "a/empty" is left for
  // removeTree below.
  Status notEmpty = removeEmptyDir(tmp / "a");
  ASSERT_FALSE(notEmpty);
  EXPECT_FALSE(notEmpty.error().is(ErrorKind::kNotFound)) << notEmpty.error().message();
  ASSERT_TRUE(removeEmptyDir(tmp / fromSlash("a/empty/er")));

  ASSERT_TRUE(removeTree(tmp / "a"));
  EXPECT_EQ(walked(tmp.path()), std::vector<std::string>{"./"});
}

TEST(Paths, LongerThan300CharactersAndCyrillic) {
  TempDir tmp;
  std::string dir = tmp.path();
  for (int i = 0; i < 7; ++i) {
    dir = joinPath(dir, "каталог-" + std::to_string(i) + std::string(40, 'x'));
  }
  std::string file = joinPath(dir, "файл с пробелом.txt");
  // size() counts bytes, and a Cyrillic letter takes two, so a level is 57 bytes here with its
  // separator; the length in characters is the smaller number worked out above.
  ASSERT_GT(file.size(), 300u);

  ASSERT_TRUE(makeDirs(dir, 0755));
  ASSERT_TRUE(writeFile(file, "long", 0644));
  EXPECT_EQ(mustRead(file), "long");
  EXPECT_EQ(statPath(file)->size, 4);
  std::string renamed = joinPath(dir, "переименован.txt");
  // Both paths are long, so source and target each need the treatment that lifts the limit.
  ASSERT_TRUE(renameReplace(file, renamed));

  std::string lastRel;
  walk(tmp.path(), [&](const WalkEntry& e) {
    // The renamed file is the only regular one in the tree. If the walk did not get down to it,
    // lastRel stays empty and the comparison after the walk fails.
    if (e.info.isRegular) {
      EXPECT_EQ(e.path, renamed);
      lastRel = toSlash(e.rel);
    }
    return WalkAction::kContinue;
  });
  // The extra 1 steps over the separator between the temporary directory and the rest.
  EXPECT_EQ(lastRel, toSlash(renamed.substr(tmp.path().size() + 1)));

  // The search starts behind the separator that follows the temporary directory, so it finds the
  // end of the first level. Removing that one directory has to take all seven with it.
  std::string top = dir.substr(0, dir.find(kPathSeparator, tmp.path().size() + 1));
  ASSERT_TRUE(removeTree(top));
  EXPECT_EQ(walked(tmp.path()), std::vector<std::string>{"./"});
}

TEST(Paths, ExecutablePathIsTheRunningFile) {
  Result<std::string> self = executablePath();
  ASSERT_TRUE(self) << self.error().message();
  // lstatPath is used so that a link does not pass for a regular file: the path has to be that of
  // the program itself.
  Result<FileInfo> info = lstatPath(*self);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->isRegular);
  // The name is that of the built test program, so renaming the build target means changing it
  // here as well.
  EXPECT_TRUE(self->ends_with(kWindows ? "platform_test.exe" : "platform_test")) << *self;
  EXPECT_NE(dirName(*self), ".");

  // The OS keeps the running executable from being written: the update
  // takes that as "the game is running".
  Result<File> w = openWriteExisting(*self);
  // On Linux the refusal is ETXTBSY. If the open did succeed, nothing is written, so the program
  // stays whole.
  ASSERT_FALSE(w);
  EXPECT_FALSE(w.error().is(ErrorKind::kNotFound)) << w.error().message();
}

TEST(Paths, TempDirsAreNewAndDistinct) {
  Result<std::string> a = makeTempDir("zelvar-x-");
  Result<std::string> b = makeTempDir("zelvar-x-");
  // Both are checked before either is dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& d : {*a, *b}) {
    // Only the last name is searched: for "/tmp/zelvar-x-1" the part after dirName is
    // "/zelvar-x-1". The same text in a parent directory does not count.
    EXPECT_TRUE(d.substr(dirName(d).size()).find("zelvar-x-") != std::string::npos) << d;
    EXPECT_EQ(walked(d), std::vector<std::string>{"./"});
    // No TempDir owns these two, so the test removes them itself; that also needs them to be still
    // empty.
    EXPECT_TRUE(removeEmptyDir(d));
  }
}

}  // namespace
}  // namespace zelvar::platform
