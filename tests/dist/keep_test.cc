// The manifest's "keep": which patterns a manifest may carry, what they
// match, and how verify reads the key, from manifests that never had it to
// ones that try to abuse it.
#include "internal/dist/keep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/dist/dist.h"
#include "tests/dist/test_signer.h"

namespace zelvar::dist {
namespace {

using namespace std::string_literals;

// Tests keep patterns at three depths: checkKeepPattern judges one pattern's text, KeepList
// matches a list against paths, and verify reads the "keep" key out of a whole manifest. Bodies
// for the last go through this helper, which signs them first, so a refusal comes from the content
// and not from the signature. The signer is a static local: one key pair is made on the first call
// and serves later ones, and the signature and the public key have to come from that same object.
Result<Manifest> verifyBody(std::string_view body) {
  static const test::TestSigner signer;
  return verify(signer.sign(body), signer.publicKey());
}

TEST(Keep, PatternsAManifestMayCarry) {
  // Exactly at the limit, so it must pass. The refused table appends one byte to it, which pins
  // the boundary from both sides.
  const std::string longest(kMaxKeepPatternBytes, 'x');
  // The elements need the s suffix: a braced list in a range-for deduces one element type, and
  // `longest` is already a std::string. "..a" and "a..b" pass because ".." is refused as a whole
  // path element, not as a substring.
  for (const std::string& good :
       {"saves/**"s, "*.cfg"s, "**"s, "**/*.log"s, "a*b*c"s, "*"s, "Сохранения/*"s,
        "name with spaces.txt"s, ".hidden/**"s, "a/**/b/**"s, longest, "..a"s, "a..b"s}) {
    EXPECT_TRUE(checkKeepPattern(good)) << good;
  }
  // `why` is just the label printed on failure. The star cases mark a fine line: "**" filling an
  // element passes above, as does "a*b*c", but "a**" and "**.cfg" mix the double star with other
  // characters and are refused.
  const struct {
    std::string pattern;
    const char* why;
  } bad[] = {
      {"", "empty"},
      {longest + "x", "one byte too long"},
      {"/saves/**", "absolute"},
      {"saves/", "trailing slash"},
      {"a//b", "empty element"},
      {"..", "parent"},
      {"../x", "leads out"},
      {"saves/../../x", "leads out deeper"},
      {"./x", "dot element"},
      {"saves\\**", "backslash"},
      {"C:/x", "drive"},
      {"a:b", "stream"},
      {"***", "three stars"},
      {"a**", "double star within a name"},
      {"**.cfg", "double star within a name"},
      {"save?.sav", "question mark"},
      {"[ab].cfg", "bracket"},
      {"{a,b}", "brace"},
      {"a\nb", "line feed"},
      {"a\x7f", "DEL"},
      {"a|b", "bar"},
      {"a\"b", "quote"},
  };
  for (const auto& c : bad) {
    Status s = checkKeepPattern(c.pattern);
    // ASSERT, because the next line reads the error and needs a failed status.
    ASSERT_FALSE(s) << c.why;
    EXPECT_TRUE(s.error().message().starts_with("недопустимый шаблон keep в манифесте: \""))
        << s.error().message();
  }
  // The message quotes the pattern in escaped form: the three bytes a\b are shown as a\\b, and the
  // C++ literal doubles both backslashes once more.
  EXPECT_EQ(checkKeepPattern("a\\b").error().message(),
            "недопустимый шаблон keep в манифесте: \"a\\\\b\"");
}

TEST(Keep, WhatPatternsMatch) {
  const struct {
    std::vector<std::string> patterns;
    std::string path;
    bool kept;
  } cases[] = {
      {{"saves/**"}, "saves/slot1.sav", true},
      {{"saves/**"}, "saves/deep/er/slot.sav", true},
      {{"saves/**"}, "saves", true},  // the folder itself: none counts as any number
      {{"saves/**"}, "savesx/a", false},
      {{"saves/**"}, "data/saves/a", false},
      {{"*.cfg"}, "game.cfg", true},
      {{"*.cfg"}, ".cfg", true},
      {{"*.cfg"}, "conf/game.cfg", false},  // "*" never crosses a "/"
      {{"*.cfg"}, "game.cfg.bak", false},
      {{"**/*.log"}, "a.log", true},
      {{"**/*.log"}, "x/y/z.log", true},
      {{"**/*.log"}, "x/y/z.log/inner", false},
      {{"a/**/b"}, "a/b", true},
      {{"a/**/b"}, "a/x/y/b", true},
      {{"a/**/b"}, "a/x/y/c", false},
      {{"a*b*c"}, "abc", true},
      {{"a*b*c"}, "aXbYbZc", true},
      {{"a*b*c"}, "acb", false},
      {{"**"}, "anything/at/all", true},
      {{"SAVES/**"}, "Saves/Slot.SAV", true},             // letter case aside
      {{"сохранения/*"}, "СОХРАНЕНИЯ/слот 1.sav", true},  // Cyrillic too
      {{"*"}, "a/b", false},
      {{}, "a", false},
      {{"x", "y/**", "*.ini"}, "y/z", true},
      {{"x", "y/**", "*.ini"}, "z.ini", true},
      {{"x", "y/**", "*.ini"}, "x/z", false},
      // Adversarial: much backtracking, bounded by the lengths.
      {{"*a*a*a*a*a*a*a*a*a*a*a*b"}, std::string(4000, 'a'), false},
      {{"**/**/**/**/**/x"}, "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/y", false},
  };
  for (const auto& c : cases) {
    KeepList k(c.patterns);
    EXPECT_EQ(k.keeps(toLower(c.path)), c.kept) << c.path;
  }
}

TEST(Keep, VerifyReadsTheKey) {
  // The hash is 64 lower-case hex digits, so this entry passes the hash check and leaves "keep" as
  // what varies.
  const std::string entry = R"({"path":"a","sha256":")" + std::string(64, 'a') + R"("})";
  // A manifest from before the key: nothing kept.
  Result<Manifest> old = verifyBody(R"({"exe":"a","files":[)" + entry + "]}");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_TRUE(old->keep.empty());

  // The key is spelled "Keep" here on purpose: its letter case does not matter. The comparison
  // below also fixes that the patterns retain their order.
  Result<Manifest> m =
      verifyBody(R"({"exe":"a","Keep":["saves/**","*.cfg"],"files":[)" + entry + "]}");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->keep, (std::vector<std::string>{"saves/**", "*.cfg"}));
  EXPECT_TRUE(verifyBody(R"({"exe":"a","keep":null})")->keep.empty());

  std::string many = R"({"exe":"a","keep":[)";
  // The <= makes kMaxKeepPatterns + 1 entries, "0" to "256", the first one without a comma. Plain
  // digits are valid patterns, so the count alone causes the refusal.
  for (size_t i = 0; i <= kMaxKeepPatterns; ++i)
    many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  const struct {
    std::string body;
    std::string error;
  } refused[] = {
      {R"({"exe":"a","keep":["../x"]})", "недопустимый шаблон keep в манифесте: \"../x\""},
      {R"({"exe":"a","keep":["/etc/**"]})", "недопустимый шаблон keep в манифесте: \"/etc/**\""},
      {R"({"exe":"a","keep":[""]})", "недопустимый шаблон keep в манифесте: \"\""},
      {R"({"exe":"a","keep":"saves/**"})", "манифест: \"keep\": want an array, got a string"},
      {R"({"exe":"a","keep":[1]})", "манифест: \"keep\" entry: want a string, got a number"},
      {R"({"exe":"a","keep":[null]})", "манифест: \"keep\" entry: want a string, got null"},
      {R"({"exe":"a","keep":[["x"]]})", "манифест: \"keep\" entry: want a string, got an array"},
      {R"({"exe":"a","keep":[{}]})", "манифест: \"keep\" entry: want a string, got an object"},
      {many + "]}", "манифест: \"keep\": more than 256 patterns"},
  };
  for (const auto& c : refused) {
    Result<Manifest> r = verifyBody(c.body);
    // The body is cut to 80 bytes, since the one with too many patterns would flood the output.
    ASSERT_FALSE(r) << c.body.substr(0, 80);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Exactly the most is fine.
  std::string most = R"({"exe":"a","keep":[)";
  // With < in place of <= the last entry is "255", which gives 256 patterns.
  for (size_t i = 0; i < kMaxKeepPatterns; ++i)
    most += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  Result<Manifest> full = verifyBody(most + "]}");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->keep.size(), kMaxKeepPatterns);
}

}  // namespace
}  // namespace zelvar::dist
