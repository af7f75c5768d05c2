#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace zelvar {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {"bin/game.exe", "\"bin/game.exe\""},
      {"a\\b", "\"a\\\\b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"игра/Данные", "\"игра/Данные\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"\xff", "\"\\xff\""},                    // not UTF-8
      {"\xc2\xa0", "\"\\u00a0\""},              // no-break space
      {"\xe2\x80\x8b", "\"\\u200b\""},          // zero-width space (format)
      {"\xef\xbb\xbf", "\"\\ufeff\""},          // byte-order mark
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // language tag (format)
      {"日本", "\"日本\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji, a symbol
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// What reaches the player's terminal: nothing of it may start an escape
// sequence (ESC, CSI as C1 or as a lone byte) or show what follows in
// another order (the bidirectional controls), while the launcher's own
// line feeds and carriage returns, and Cyrillic, pass. A value put into a
// line ("line") may not even break it or go back over it.
TEST(EscapeControls, NothingThatSteersATerminal) {
  const struct {
    std::string in, want, line;
  } cases[] = {
      {"Скачиваю 3 файла\n\r  50.0%", "Скачиваю 3 файла\n\r  50.0%",
       "Скачиваю 3 файла\\n\\r  50.0%"},
      {"503 x\rИгра свежая.", "503 x\rИгра свежая.", "503 x\\rИгра свежая."},
      {"404 \x1b]0;pwned\x07 Not Found", "404 \\x1b]0;pwned\\a Not Found", ""},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", ""},
      {"tab\there", "tab\\there", ""},
      {"del\x7f", "del\\x7f", ""},
      {"c1 \xc2\x9b"
       "2J",
       "c1 \\u009b2J", ""},
      {"lone \x9b"
       "2J",
       "lone \\x9b2J", ""},
      {std::string("nul\0x", 5), "nul\\x00x", ""},
      // Shown right to left from the override on: "503 x Игра свежая."
      {"503 x\u202e.яавежс аргИ", "503 x\\u202e.яавежс аргИ", ""},
      {"\u2066isolate\u2069 \u200fmark\u061c", "\\u2066isolate\\u2069 \\u200fmark\\u061c", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.in), c.want) << quote(c.in);
    // Without line breaks, both escape alike.
    EXPECT_EQ(escapeLineControls(c.in), c.line.empty() ? c.want : c.line) << quote(c.in);
  }
}

TEST(TrimSpace, UnicodeWhiteSpaceButNotTheByteOrderMark) {
  EXPECT_EQ(trimSpace(" \t\r\v\fkey\r\n"), "key");
  EXPECT_EQ(trimSpace("\xc2\xa0key\xe3\x80\x80"), "key");  // NBSP, ideographic space
  EXPECT_EQ(trimSpace("\xef\xbb\xbfkey"), "\xef\xbb\xbfkey");
  EXPECT_EQ(trimSpace("a b"), "a b");
  EXPECT_EQ(trimSpace(" \xff "), "\xff");
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(ToLower, SimpleMappingBeyondAscii) {
  EXPECT_EQ(toLower("Data/README.TXT"), "data/readme.txt");
  EXPECT_EQ(toLower("ДАННЫЕ/Ёж"), "данные/ёж");
  EXPECT_EQ(toLower("ĀĂĄ"), "āăą");     // alternating pairs
  EXPECT_EQ(toLower("\xc4\xb0"), "i");  // U+0130 maps simply to i
  EXPECT_EQ(toLower("ΣΑ"), "σα");
  EXPECT_EQ(toLower("\xff"
                    "A"),
            "\xff"
            "a");
  EXPECT_EQ(toLower("Data/ДАННЫЕ.TXT"), "data/данные.txt");  // ASCII, then the rest
}

TEST(IsValidUTF8, RefusesCutOffOverlongAndSurrogateSequences) {
  EXPECT_TRUE(isValidUTF8(""));
  EXPECT_TRUE(isValidUTF8("данные/игра 1.bin"));
  EXPECT_TRUE(isValidUTF8("\xf0\x9f\x98\x80"));
  EXPECT_TRUE(isValidUTF8(std::string("nul\0", 4)));
  for (std::string bad : {"\xff", "ok\xd0", "ok\xe2\x80", "\xf0\x9f\x98", "\xc0\xaf",
                          "\xed\xa0\x80", "\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(isValidUTF8(bad)) << quote(bad);
  }
}

}  // namespace
}  // namespace zelvar
