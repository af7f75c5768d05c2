// The Windows build's path conversion and error text (Windows build only).
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/platform/file_words.h"
#include "internal/platform/fs.h"
#include "internal/platform/win/os_error.h"
#include "internal/platform/win/path.h"
#include "internal/platform/win/wide.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace zelvar::platform {
namespace {

constexpr unsigned long kFileNotFound = 2;
constexpr unsigned long kAccessDenied = 5;
constexpr unsigned long kNoUnicodeTranslation = 1113;

TEST(WinPath, ExtendedForm) {
  struct Case {
    std::wstring in;
    std::optional<std::wstring> want;
  };
  const Case cases[] = {
      {L"C:\\a\\b", L"\\\\?\\C:\\a\\b"},
      {L"c:/a/b/", L"\\\\?\\c:\\a\\b"},
      {L"C:\\", L"\\\\?\\C:\\"},
      {L"C:\\a\\.\\b\\..\\c", L"\\\\?\\C:\\a\\c"},
      {L"C:\\..\\..\\a", L"\\\\?\\C:\\a"},
      {L"C:\\a\\\\b\\.", L"\\\\?\\C:\\a\\b"},
      // The Win32 rewriting of names stays away: trailing dots and spaces,
      // device names and "..." are names like any other.
      {L"C:\\g\\dots.\\space \\con\\nul.txt\\...",
       L"\\\\?\\C:\\g\\dots.\\space \\con\\nul.txt\\..."},
      {L"\\\\srv\\share\\x\\..\\y", L"\\\\?\\UNC\\srv\\share\\y"},
      {L"\\\\srv\\share\\..", L"\\\\?\\UNC\\srv\\share\\"},
      {L"//srv/share/x", L"\\\\?\\UNC\\srv\\share\\x"},
      {L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
      {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
      {L"a\\b", std::nullopt},
      {L"\\a", std::nullopt},
      {L"C:a", std::nullopt},
      {L"\\\\srv", std::nullopt},
      {L"\\\\srv\\", std::nullopt},
      {L"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extendedForm(c.in), c.want) << toUtf8Lossy(c.in);
  }
}

TEST(WinPath, UsualForm) {
  EXPECT_EQ(usualForm(L"\\\\?\\C:\\x"), L"C:\\x");
  EXPECT_EQ(usualForm(L"\\\\?\\UNC\\srv\\share\\x"), L"\\\\srv\\share\\x");
  EXPECT_EQ(usualForm(L"C:\\x"), L"C:\\x");
  // The prefix comes off before a drive or UNC alone. A volume name without it would read as a
  // relative path.
  EXPECT_EQ(usualForm(L"\\\\?\\Volume{1}\\x"), L"\\\\?\\Volume{1}\\x");
}

TEST(WinPath, RelativePathsTakeTheWorkingDirectory) {
  std::wstring cwd = toWide(test::currentDir()).value();
  // The lines below cut the root, as in "C:\", from the first three characters and the drive from
  // the first two.
  ASSERT_GE(cwd.size(), 3u);
  EXPECT_EQ(osPath("x", "rel\\..\\a/b").value(), extendedForm(cwd + L"\\a\\b").value());
  // A path with a leading separator takes just the drive from the working directory, while a drive
  // without a separator, as in "C:rel", takes that drive's working directory, here the current
  // one.
  EXPECT_EQ(osPath("x", "\\top").value(), extendedForm(cwd.substr(0, 3) + L"top").value());
  EXPECT_EQ(osPath("x", toUtf8Lossy(cwd.substr(0, 2)) + "rel").value(),
            extendedForm(cwd + L"\\rel").value());
}

TEST(WinPath, Utf8ConversionIsStrict) {
  EXPECT_EQ(toWide("Привет 😀"), std::wstring(L"Привет \U0001F600"));
  EXPECT_EQ(toUtf8(L"Привет \U0001F600"), std::string("Привет 😀"));
  // Half of a surrogate pair has no UTF-8 form: the strict conversion gives nothing, the lossy one
  // U+FFFD, whose bytes are EF BF BD.
  EXPECT_EQ(toUtf8(std::wstring(1, wchar_t(0xD800))), std::nullopt);
  EXPECT_EQ(toUtf8Lossy(std::wstring(1, wchar_t(0xDC00))), "\xEF\xBF\xBD");
  // In turn: a byte UTF-8 never uses, an overlong "/", an encoded surrogate, and a sequence cut
  // short.
  for (const char* bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "a\xE2\x82"}) {
    EXPECT_EQ(toWide(bad), std::nullopt) << quote(bad);
  }

  // A path that is not UTF-8 names no file at all, and is never mapped to
  // one that is.
  test::TempDir tmp;
  std::string bad = tmp / "a\xFF";
  // This is the name a lossy conversion of `bad` would give. With the file in place, such a
  // mapping would show as a stat that succeeds or as content overwritten with "x".
  ASSERT_TRUE(writeFile(tmp / "a\xEF\xBF\xBD", "replacement", 0644));
  Result<FileInfo> info = statPath(bad);
  ASSERT_FALSE(info);
  for (Status s : {writeFile(bad, "x", 0644), Status(info.error())}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), static_cast<int>(kNoUnicodeTranslation));
    // "Not found" would let a caller take the path for a free name.
    EXPECT_FALSE(s.error().is(ErrorKind::kNotFound));
  }
  EXPECT_EQ(readFile(tmp / "a\xEF\xBF\xBD").value(), "replacement");
}

TEST(WinPath, NamesWin32WouldRewriteAreKept) {
  test::TempDir tmp;
  // Ordinary Win32 parsing can take the first two for devices and strips the trailing dot or
  // space. Each file holds its own name, so reading one back shows which file was reached.
  for (const char* name : {"con", "nul.txt", "dot.", "space "}) {
    ASSERT_TRUE(writeFile(tmp / name, name, 0644)) << name;
  }
  std::vector<std::string> names;
  walk(tmp.path(), [&](const WalkEntry& e) {
    if (e.rel != ".") names.emplace_back(e.rel);
    return WalkAction::kContinue;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"con", "dot.", "nul.txt", "space "}));
  EXPECT_EQ(readFile(tmp / "dot.").value(), "dot.");
  ASSERT_TRUE(removeTree(tmp / "con"));
}

// The system's own text, as the publisher's tool, which speaks English,
// reads it.
TEST(WinError, SystemTextWithoutTrailingPeriodOrLineEnd) {
  words::useEnglish();
  Error missing = osError("open", "C:\\x", kFileNotFound);
  EXPECT_TRUE(missing.is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.code(), 2);
  EXPECT_TRUE(missing.message().starts_with("open C:\\x: ")) << missing.message();
  Error denied = osError("remove", kAccessDenied);
  // The language is a setting shared by the whole process, so it is switched back as soon as both
  // errors are made, before the checks.
  words::useEnglish(false);
  EXPECT_EQ(denied.kind(), ErrorKind::kNoAccess);
  EXPECT_TRUE(denied.message().starts_with("remove: ")) << denied.message();
  for (const Error& e : {missing, denied}) {
    // "open C:\x: " alone is 11 characters, so a longer message shows that text follows the
    // prefix.
    EXPECT_GT(e.message().size(), 12u) << e.message();
    // Windows' own messages usually end in a period and a line break, which would spoil a one-line
    // message.
    EXPECT_EQ(e.message().find_first_of("\r\n"), std::string::npos) << e.message();
    EXPECT_NE(e.message().back(), '.') << e.message();
  }
}

}  // namespace
}  // namespace zelvar::platform
