// Process tests. The test program doubles as the child: started with
// ZELVAR_TEST_CHILD_REPORT in its environment, it writes what it received
// (arguments, working directory, the probe variables, whether its standard
// output is the null device) to the file that variable names, and ends with
// the code in ZELVAR_TEST_CHILD_EXIT.
#include "internal/platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/platform/dir.h"
#include "internal/platform/fs.h"
#include "tests/support/host.h"
#include "tests/support/scoped_env.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace zelvar::platform {
namespace {

using test::TempDir;

// Its presence alone makes main act as the child, so a test sets it only for as long as it starts
// children.
constexpr char kReportEnv[] = "ZELVAR_TEST_CHILD_REPORT";
// Read as a decimal number; when it is not set the child ends with 0.
constexpr char kExitEnv[] = "ZELVAR_TEST_CHILD_EXIT";
// Makes the child swap its own executable for "<itself>.new" as the
// launcher's self-replacement does.
constexpr char kSwapEnv[] = "ZELVAR_TEST_CHILD_SWAP";
// The child reports every variable whose name starts with this, in any case.
constexpr char kProbePrefix[] = "zelvar_test_probe";

const bool kWindows = kPathSeparator == '\\';

// Turns a Status into one word or its message, for a line of the report.
std::string outcome(const Status& s) { return s ? "ok" : s.error().message(); }

// Runs in the child, on its own executable, and returns the lines that end its report. The parent
// compares them word for word, so a change of text here needs the same change in the test that
// sets kSwapEnv.
std::string swapOwnExecutable() {
  Result<std::string> self = executablePath();
  if (!self) return "self " + self.error().message() + "\n";
  std::string busy;
  {
    // The inner block closes the file, should it have opened, before the steps that move it. "yes"
    // means there but refused; "missing" would mean that the path found for itself is wrong.
    Result<File> w = openWriteExisting(*self);
    busy = w ? "no" : w.error().is(ErrorKind::kNotFound) ? "missing" : "yes";
  }
  // In the launcher's order: itself aside first, then the new one in place.
  Result<bool> aside = setAside(*self, *self + ".old");
  // True from setAside means that the file is still at its own path as well.
  std::string setAsideText = !aside ? aside.error().message() : *aside ? "ok, kept" : "ok, moved";
  std::string renamedNew = outcome(renameReplace(*self + ".new", *self));
  // What the launcher it starts then does with the old one, which still
  // runs: Windows refuses, and waiting would change nothing.
  auto start = std::chrono::steady_clock::now();
  // The time is taken because a removal that retries for long would also end in "refused". Less
  // than a second counts as at once.
  Status removedOld = removeFile(*self + ".old");
  bool atOnce = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000);
  return "self " + quote(*self) + "\nbusy " + busy + "\nset aside " + setAsideText +
         "\nrename new " + renamedNew + "\nremove old " + (removedOld ? "ok" : "refused") +
         (atOnce ? " at once" : " after waiting") + "\n";
}

// Writes the lines in the order that report() builds for the parent: arguments, directory, probe
// variables, standard output. The two functions have to be changed together.
int childMain(const std::string& reportPath, const std::vector<std::string>& args) {
  std::string report;
  // Starts at 1, since args[0] is the program's own name.
  for (size_t i = 1; i < args.size(); ++i) report += "arg " + quote(args[i]) + "\n";
  report += "cwd " + quote(test::currentDir()) + "\n";
  std::vector<std::string> probes;
  for (const std::string& entry : test::environment()) {
    // Compared in lower case but reported as found, so two variables that differ only in case show
    // up as two lines.
    if (toLower(entry).starts_with(kProbePrefix)) probes.push_back(entry);
  }
  // The environment has no order to rely on; report() sorts its side the same way.
  std::sort(probes.begin(), probes.end());
  for (const std::string& p : probes) report += "env " + quote(p) + "\n";
  report += std::string("null stdout ") + (test::stdoutIsNullDevice() ? "yes" : "no") + "\n";
  // Added after the rest, so the parent can check these lines as the end of the report without
  // knowing what comes before.
  if (getEnv(kSwapEnv)) report += swapOwnExecutable();
  // Whole or not at all: the parent of a detached child polls for the file.
  Result<Dir> dir = Dir::open(dirName(reportPath));
  const std::string name = baseName(reportPath);
  // The text goes to "<name>.tmp" first and takes the final name when complete. The code 99 is
  // used by no test, so it stands for a report that could not be written.
  if (!dir || !replaceFile(*dir, name, name + ".tmp", report, 0644, Durability::kWritten)) {
    return 99;
  }
  std::optional<std::string> code = getEnv(kExitEnv);
  return code ? std::stoi(*code) : 0;
}

std::string self() { return executablePath().value(); }

// The text expected from childMain, without the swap lines. env is taken by value because it is
// sorted here, so a test may list its entries in any order.
std::string report(const std::vector<std::string>& args, const std::string& cwd,
                   std::vector<std::string> env, bool nullStdout) {
  std::string out;
  for (const std::string& a : args) out += "arg " + quote(a) + "\n";
  out += "cwd " + quote(cwd) + "\n";
  std::sort(env.begin(), env.end());
  for (const std::string& e : env) out += "env " + quote(e) + "\n";
  return out + "null stdout " + (nullStdout ? "yes" : "no") + "\n";
}

// A missing report turns into text that cannot equal an expected one, and the failed comparison
// prints why.
std::string readReport(const std::string& path) {
  Result<std::string> text = readFile(path);
  return text ? *text : "no report: " + text.error().message();
}

// Windows passes a command line as one string, which the child splits again, so quotes, and
// backslashes in front of a quote, have to be escaped. Hence a backslash at the end of an argument
// with spaces, where it would meet the closing quote, two backslashes before a quote, and the
// empty argument, which vanishes unless quoted.
TEST(RunChild, EveryArgumentArrivesAsOne) {
  TempDir tmp;
  // Set only now, after main has looked for it, so this process stays the parent and the children
  // it starts see it.
  test::ScopedEnv reportTo(kReportEnv, tmp / "report");
  std::vector<std::string> args = {
      "plain",
      "with space",
      "tab\there",
      "quote\"inside",
      "\"",
      "\"quoted\"",
      "trailing\\",
      "two trailing\\\\",
      "a\\\\\"b",
      "a\\b",
      "\\\\server\\share\\",
      "",
      "  ",
      "Привет, мир",
      "😀",
      "--opt=a b",
      "dir with space\\",
  };
  std::vector<std::string> command = {self()};
  command.insert(command.end(), args.begin(), args.end());
  // The added variable does not start with the probe prefix, so the report leaves it out.
  ASSERT_TRUE(runChild(command, "ZELVAR_TEST_OTHER=1"));
  // A child started this way shares the parent's standard output, so whether it is the null device
  // depends on how the tests were started.
  EXPECT_EQ(readReport(tmp / "report"),
            report(args, test::currentDir(), {}, test::stdoutIsNullDevice()));
}

TEST(RunChild, EnvironmentWithOneEntryAddedOrReplaced) {
  struct Case {
    const char* inheritedName;  // nullptr: none
    const char* extra;
    std::vector<std::string> want;
  };
  // Names match without regard to case on Windows only.
  std::vector<std::string> otherCase = {"ZELVAR_TEST_PROBE=new"};
  // On Windows the added entry replaces the one in other case; on POSIX they are two variables and
  // both arrive. An entry is split at its first '=', so "a=b Привет" is a whole value, and nothing
  // after the '=' means set but empty.
  if (!kWindows) otherCase.push_back("zelvar_test_probe=old");
  const std::vector<Case> cases = {
      {nullptr, "ZELVAR_TEST_PROBE=new", {"ZELVAR_TEST_PROBE=new"}},
      {"ZELVAR_TEST_PROBE", "ZELVAR_TEST_PROBE=new", {"ZELVAR_TEST_PROBE=new"}},
      {"zelvar_test_probe", "ZELVAR_TEST_PROBE=new", otherCase},
      {nullptr, "ZELVAR_TEST_PROBE=", {"ZELVAR_TEST_PROBE="}},
      {nullptr, "ZELVAR_TEST_PROBE=a=b Привет", {"ZELVAR_TEST_PROBE=a=b Привет"}},
  };
  TempDir tmp;
  test::ScopedEnv reportTo(kReportEnv, tmp / "report");
  // This one is in no row's extra entry, so each run also shows that the rest of the environment
  // is passed on.
  test::ScopedEnv kept("ZELVAR_TEST_PROBE_KEPT", "inherited");
  for (const Case& c : cases) {
    // Made anew for each row, so the old value is undone before the next row, and a row without a
    // name starts with none.
    std::optional<test::ScopedEnv> inherited;
    if (c.inheritedName != nullptr) inherited.emplace(c.inheritedName, "old");
    (void)removeFile(tmp / "report");
    // The report of the row before is deleted first, so a child that writes nothing cannot pass
    // with an old one. In the first round there is none, which is why that result is dropped.
    ASSERT_TRUE(runChild({self()}, c.extra)) << c.extra;
    std::vector<std::string> want = c.want;
    want.push_back("ZELVAR_TEST_PROBE_KEPT=inherited");
    EXPECT_EQ(readReport(tmp / "report"),
              report({}, test::currentDir(), want, test::stdoutIsNullDevice()))
        << c.extra;
  }
}

TEST(RunChild, EntryWithoutANameIsRefused) {
  TempDir tmp;
  test::ScopedEnv reportTo(kReportEnv, tmp / "report");
  // No '=' at all, an empty name before it, and an empty entry.
  for (const char* extra : {"NO_EQUALS_SIGN", "=value", ""}) {
    Status s = runChild({self()}, extra);
    ASSERT_FALSE(s) << extra;
    // No process ran, so there is no exit code that a caller could take for the program's own
    // answer.
    EXPECT_FALSE(s.error().exitCode()) << s.error().message();
    EXPECT_TRUE(s.error().message().starts_with("запустить " + self() + ": "))
        << s.error().message();
  }
  EXPECT_TRUE(statPath(tmp / "report").error().is(ErrorKind::kNotFound));  // never started
}

TEST(RunChild, NonZeroExitCodeIsAnErrorOfItsOwnKind) {
  TempDir tmp;
  test::ScopedEnv reportTo(kReportEnv, tmp / "report");
  test::ScopedEnv exitWith(kExitEnv, "7");
  Status s = runChild({self(), "x"}, "ZELVAR_TEST_OTHER=1");
  ASSERT_FALSE(s);
  // The child did start, so the message is the program and its code, without the "запустить" that
  // marks a failed start.
  EXPECT_EQ(s.error().kind(), ErrorKind::kExitCode);
  EXPECT_EQ(s.error().code(), 7);
  EXPECT_EQ(s.error().message(), self() + ": exit status 7");
  // Wrapping with %w keeps the code within reach: exitCode() finds 7 through the added text.
  Error wrapped = errorf("обновить лаунчер: %w", s.error());
  EXPECT_EQ(wrapped.exitCode(), 7);
}

TEST(StartChild, MissingOrUnrunnableProgramIsAnOrdinaryError) {
  TempDir tmp;
  std::string missing = tmp / (kWindows ? "missing.exe" : "missing");
  struct Case {
    std::string program;
    bool notFound;
  };
  // A directory is there but cannot be run, so only the first program may give kNotFound.
  for (const Case& c : {Case{missing, true}, Case{tmp.path(), false}}) {
    // Both ways of starting have to report the failure to the caller at once, with the same words,
    // though one of them does not wait for the child.
    for (Status s : {runChild({c.program, "a"}, "ZELVAR_TEST_OTHER=1"),
                     startDetached({c.program, "a"}, tmp.path())}) {
      ASSERT_FALSE(s) << c.program;
      EXPECT_FALSE(s.error().is(ErrorKind::kExitCode)) << s.error().message();
      EXPECT_FALSE(s.error().exitCode().has_value());
      EXPECT_EQ(s.error().is(ErrorKind::kNotFound), c.notFound) << s.error().message();
      EXPECT_TRUE(s.error().message().starts_with("запустить " + c.program + ": "))
          << s.error().message();
    }
  }
}

TEST(StartChild, DetachedInItsDirectoryWithNullStreams) {
  TempDir tmp;
  std::string workDir = tmp / "рабочая папка";
  ASSERT_TRUE(makeDirs(workDir, 0755));
  std::string reportPath = tmp / "report";
  {
    // Needed only for the start: the child has its own copy of the environment by the time
    // startDetached returns.
    test::ScopedEnv reportTo(kReportEnv, reportPath);
    ASSERT_TRUE(startDetached({self(), "one arg", "", "tail\\"}, workDir));
  }
  // Not waited for: the report shows up when the child gets to it.
  for (int i = 0; i < 3000 && !statPath(reportPath); ++i) {
    // 3000 rounds of 20 ms give the child up to a minute; then the comparison below fails with "no
    // report".
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The last argument is true whatever the parent's output is: a detached child must not hold on
  // to the parent's streams.
  EXPECT_EQ(readReport(reportPath), report({"one arg", "", "tail\\"}, workDir, {}, true));
  // Windows keeps a process's working directory until the process ends.
  Status removed = removeTree(workDir);
  // The child may still be on its way out after the report appears, so removal is tried again for
  // up to a minute.
  for (int i = 0; i < 3000 && !removed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    removed = removeTree(workDir);
  }
  EXPECT_TRUE(removed) << removed.error().message();
}

// Started from a directory, what runs is the regular file at the relative
// path below it, in that directory; a link on the way or in its place is
// refused, not followed.
TEST(StartChild, FromADirectoryOnlyTheFileBelowIt) {
  TempDir tmp;
  const std::string program = kWindows ? "программа.exe" : "программа";
  const std::string programPath = joinPath(tmp / "папка", program);
  ASSERT_TRUE(makeDirs(tmp / "папка", 0755));
  // A copy of this test program, so the file started below reports like any other child.
  ASSERT_TRUE(writeFile(programPath, readFile(self()).value(), 0755));
  ASSERT_TRUE(makeExecutable(programPath));
  Dir root = Dir::open(tmp.path()).value();
  std::string reportPath = tmp / "report";
  {
    test::ScopedEnv reportTo(kReportEnv, reportPath);
    // The first string is only the name the child is given for itself, not what is run, and the
    // report leaves it out. The child's directory is the one root stands for, not the folder the
    // program lies in.
    ASSERT_TRUE(startDetached(root, "папка/" + program, {"shown", "one arg", "", "tail\\"}));
  }
  for (int i = 0; i < 3000 && !statPath(reportPath); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(readReport(reportPath), report({"one arg", "", "tail\\"}, tmp.path(), {}, true));

  struct Refused {
    std::string rel;
    std::string named;  // the path the error names
  };
  // The path with ".." would lead back to the very file that ran above, and is refused all the
  // same. The error names the place where the way down stopped, here "папка/..".
  std::vector<Refused> refused = {{"missing.exe", tmp / "missing.exe"},
                                  {"папка", tmp / "папка"},
                                  {"папка/../папка/" + program, joinPath(tmp / "папка", "..")}};
  // Where links cannot be made, the rows that need them are left out and the others still run.
  if (Status s = test::makeHostSymlink(programPath, tmp / "link.exe", false)) {
    refused.push_back({"link.exe", tmp / "link.exe"});
  } else {
    std::cout << "no link to a file here: " << s.error().message() << "\n";
  }
  if (Status s = test::makeHostSymlink(tmp / "папка", tmp / "ссылка", true)) {
    // A link on the way is named itself, not the program below it.
    refused.push_back({"ссылка/" + program, tmp / "ссылка"});
  } else {
    std::cout << "no link to a folder here: " << s.error().message() << "\n";
  }
  for (const Refused& r : refused) {
    Status s = startDetached(root, r.rel, {"x"});
    ASSERT_FALSE(s) << r.rel;
    EXPECT_NE(s.error().message().find(r.named), std::string::npos) << s.error().message();
  }
}

// POSIX keeps the running file at its path until the new one replaces it
// there; Windows can only rename it away first, and refuses its removal
// while it runs.
TEST(RunChild, RunningExecutableIsBusyAndCanBeSetAsideAndReplaced) {
  TempDir tmp;
  // The child replaces its own executable, so it has to be a copy and not the running test
  // program.
  std::string copy = tmp / (kWindows ? "launcher.exe" : "launcher");
  Result<std::string> bytes = readFile(self());
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(writeFile(copy, *bytes, 0644));
  ASSERT_TRUE(makeExecutable(copy));
  // Plain text will do: it is put in place but not started.
  ASSERT_TRUE(writeFile(copy + ".new", "the new launcher", 0644));

  test::ScopedEnv reportTo(kReportEnv, tmp / "report");
  test::ScopedEnv swap(kSwapEnv, "1");
  ASSERT_TRUE(runChild({copy}, "ZELVAR_TEST_OTHER=1"));
  // These are the lines that swapOwnExecutable returns, and they differ by platform in two places:
  // whether the file stayed at its path, and whether the old one could be removed.
  std::string want = "self " + quote(copy) + "\nbusy yes\nset aside " +
                     (kWindows ? "ok, moved" : "ok, kept") + "\nrename new ok\nremove old " +
                     (kWindows ? "refused" : "ok") + " at once\n";
  std::string got = readReport(tmp / "report");
  // Only the end is compared; the lines before it are covered by other tests.
  EXPECT_TRUE(got.ends_with(want)) << got;
  EXPECT_EQ(readReport(copy), "the new launcher");
  if (kWindows) {
    // The removal was refused there, so the old program is still beside the new one in its full
    // size. On POSIX it is gone.
    EXPECT_EQ(statPath(copy + ".old")->size, static_cast<int64_t>(bytes->size()));
  } else {
    EXPECT_FALSE(lstatPath(copy + ".old"));
  }
}

TEST(Environment, SetEmptyAndUnsetDiffer) {
  {
    // The block undoes the variable before the second question. A caller can thus tell a variable
    // set to nothing from one that is not set.
    test::ScopedEnv empty("ZELVAR_TEST_EMPTY", "");
    EXPECT_EQ(getEnv("ZELVAR_TEST_EMPTY"), std::optional<std::string>(""));
  }
  EXPECT_EQ(getEnv("ZELVAR_TEST_EMPTY"), std::nullopt);
  test::ScopedEnv cyrillic("ZELVAR_TEST_VALUE", "значение");
  EXPECT_EQ(getEnv("ZELVAR_TEST_VALUE"), std::optional<std::string>("значение"));
}

}  // namespace
}  // namespace zelvar::platform

// The tests need this main of their own because the same program is also the child.
int main(int argc, char** argv) {
  using namespace zelvar::platform;
  // Taken before InitGoogleTest, which removes the flags it knows from argv.
  std::vector<std::string> args = commandLine(argc, argv);
  if (std::optional<std::string> reportPath = getEnv(kReportEnv)) {
    // Has to come before the tests are set up; otherwise each child would run the whole suite and
    // start children in turn.
    return childMain(*reportPath, args);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
