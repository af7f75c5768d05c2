// The pure rules of the manifest module: paths, hash text, the public key
// and the base64 decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/dist/base64.h"
#include "internal/dist/dist.h"

namespace zelvar::dist {
namespace {

using namespace std::string_literals;

// checkPath's error text, "" when the path passes.
std::string pathError(std::string_view path) {
  // Turning the status into text lets one comparison cover both passing and failing rows of the
  // table.
  Status s = checkPath(path);
  return s ? "" : s.error().message();
}

TEST(CheckPathTest, Table) {
  // Two different refusals. The reserved one concerns the first element alone, ignoring letter
  // case, and needs the hyphen: "sub/.zelvar-x" and ".zelvar" pass, ".ZELVAR-x" does not. A path
  // that breaks both rules, such as ".zelvar-x/../y", is reported as invalid.
  const std::string invalid = "недопустимый путь в манифесте: ";
  const std::string reserved = "служебный путь в манифесте: ";
  // Expected messages hold the path quoted and escaped, with a tab as \t and a NUL as \x00, while
  // Cyrillic stays readable. The NUL row needs the s suffix: without it the string would end at
  // "nul", which is an acceptable path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bin/game.exe", ""},
      {".", ""},
      {"..a", ""},
      {"...", ""},
      {"a..b", ""},
      {"a/.b", ""},
      {"a b/ c .", ""},
      {"CON/nul.txt", ""},
      {"ctl\x01/x", ""},
      {"Данные/файл.txt", ""},
      {".zelvar", ""},
      {"sub/.zelvar-x", ""},
      {"x.zelvar-", ""},
      {"..", invalid + "\"..\""},
      {"../a", invalid + "\"../a\""},
      {"a/..", invalid + "\"a/..\""},
      {"a/../b", invalid + "\"a/../b\""},
      {"./a", invalid + "\"./a\""},
      {"a/.", invalid + "\"a/.\""},
      {"a/./b", invalid + "\"a/./b\""},
      {"a//b", invalid + "\"a//b\""},
      {"a/", invalid + "\"a/\""},
      {"/", invalid + "\"/\""},
      {"/a", invalid + "\"/a\""},
      {"//a", invalid + "\"//a\""},
      {"C:x", invalid + "\"C:x\""},
      {"a:b", invalid + "\"a:b\""},
      {"a\\b", invalid + "\"a\\\\b\""},
      {"", invalid + "\"\""},
      {"say \"hi\"/..", invalid + "\"say \\\"hi\\\"/..\""},
      {"tab\t/../x", invalid + "\"tab\\t/../x\""},
      {"Папка/../x", invalid + "\"Папка/../x\""},
      {"nul\0/.."s, invalid + "\"nul\\x00/..\""},
      {".zelvar-x", reserved + "\".zelvar-x\""},
      {".zelvar-", reserved + "\".zelvar-\""},
      {".zelvar-x/y", reserved + "\".zelvar-x/y\""},
      {".zelvar-state.json", reserved + "\".zelvar-state.json\""},
      {".ZELVAR-x", reserved + "\".ZELVAR-x\""},
      {".Zelvar-State.json", reserved + "\".Zelvar-State.json\""},
      {".zelvar\xE2\x80\x94x", ""},
      {"/.zelvar-x", invalid + "\"/.zelvar-x\""},
      {".zelvar-x/../y", invalid + "\".zelvar-x/../y\""},
      {".zelvar-x/", invalid + "\".zelvar-x/\""},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(pathError(path), want) << path;
  }
}

TEST(IsHashTest, OnlyLowerCaseHexOf64) {
  EXPECT_TRUE(isHash("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(isHash("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(isHash(std::string(63, 'a')));
  EXPECT_FALSE(isHash(std::string(65, 'a')));
  EXPECT_FALSE(isHash(std::string(63, 'a') + "g"));
  // The Cyrillic letter takes two bytes in UTF-8, so the text is 64 bytes long and gets past a
  // length check; its characters must be what fails.
  EXPECT_FALSE(isHash(std::string(62, 'a') + "ё"));
  // The s suffix keeps the NUL, making 64 bytes. A plain "\0" would append nothing and repeat the
  // 63-byte case.
  EXPECT_FALSE(isHash(std::string(63, 'a') + "\0"s));
  EXPECT_FALSE(isHash(""));
}

TEST(ParsePublicKeyTest, ThirtyTwoBytesOfPaddedBase64) {
  std::string raw(32, '\0');
  // Gives 1, 8, 15 and so on up to 218: distinct values that fit a byte, some of them above 127,
  // so a swapped or sign-damaged byte would show.
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<char>(i * 7 + 1);
  const std::string text = encodeBase64(raw);
  // 32 bytes make 11 groups of three, the last one short by a byte: 11 * 4 = 44 characters, ending
  // in a single "=".
  ASSERT_EQ(text.size(), 44u);
  for (const std::string& good : {text, text + "\n", "  " + text + " \r\n", "\t" + text}) {
    Result<PublicKey> key = parsePublicKey(good);
    ASSERT_TRUE(key) << good;
    EXPECT_EQ(std::string(key->begin(), key->end()), raw);
  }
  // One message covers every kind of bad key, from an empty text to a wrong length.
  const std::string noKey = "лаунчер собран без ключа проверки";
  std::string withBom = "\xEF\xBB\xBF";
  withBom += text;
  std::string illegal = text;
  illegal[0] = '#';
  // White space is trimmed at the ends but refused inside, even here at offset 20, between two
  // groups of four.
  std::string spaceInside = text.substr(0, 20);
  spaceInside += ' ';
  spaceInside += text.substr(20);
  // The 31-byte and 33-byte keys also encode to 44 characters, as 32 bytes do, and are valid
  // base64. Counting characters would not catch them; the decoded length has to be checked.
  for (const std::string& bad : {""s, " \n"s, text.substr(0, 43), encodeBase64(raw.substr(0, 31)),
                                 encodeBase64(raw + "x"), spaceInside, withBom, illegal}) {
    Result<PublicKey> key = parsePublicKey(bad);
    ASSERT_FALSE(key) << bad;
    EXPECT_EQ(key.error().message(), noKey) << bad;
    // The decoder's error is not attached as a cause here, unlike in verify.
    EXPECT_EQ(key.error().cause(), nullptr);
  }
}

TEST(Base64Test, Decodes) {
  // "QR==" and "QUJ=" carry non-zero leftover bits, which are dropped without an error. In "QR=="
  // the values 16 and 17 give the bits 010000 010001: the first eight are "A", and the remaining
  // 0001 is ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"QR==", "A"},
      {"QUJ=", "AB"},
      {"+/+/", "\xFB\xFF\xBF"},
  };
  for (const auto& [text, want] : cases) {
    Result<std::string> got = decodeBase64(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(Base64Test, ErrorPositions) {
  // An illegal character is reported at its own index, but an incomplete last group at the index
  // where that group starts: "QUJDQQ" gives 4, not 6. A missing second "=" is reported at the end
  // of the input, so "QQ=" gives 3.
  const std::vector<std::pair<std::string, int>> cases = {
      {"QUJD!", 4},       // illegal character
      {"-_==", 0},        // the URL alphabet is not the standard one
      {" QUJD", 0},       // nothing is skipped
      {"QU\rJD", 2},      // not even CR
      {"QUJD\nQUJD", 4},  // nor LF
      {"Q", 0},           // incomplete final quantum of 1
      {"QUJDQQ", 4},      // ... of 2
      {"QUJDQUI", 4},     // ... of 3
      {"=", 0},           // "=" at quantum position 0
      {"QUJD=QQ=", 4},    // ... after a full quantum
      {"Q===", 1},        // "=" at position 1
      {"QQ=", 3},         // second "=" missing at the end
      {"QQ=A", 2},        // something else where the second "=" belongs
      {"QQ==A", 4},       // garbage after padding
      {"QUI==", 4},       // a second "=" after one is enough
      {"QQ==QQ==", 4},    // padding in the middle
  };
  for (const auto& [text, position] : cases) {
    Result<std::string> got = decodeBase64(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(),
              "illegal base64 data at input byte " + std::to_string(position))
        << text;
  }
}

TEST(Base64Test, EncodeRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths cover the three remainders modulo 3, hence no padding, one "=" and two, plus the
  // empty string.
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 100u, 256u}) {
    const std::string text = encodeBase64(all.substr(0, n));
    // Integer division rounds up to whole groups, so it must come before the multiplication: for 4
    // bytes, (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    Result<std::string> back = decodeBase64(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all.substr(0, n));
  }
}

}  // namespace
}  // namespace zelvar::dist
