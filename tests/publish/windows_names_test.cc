// What Windows can hold, from the text of names: the rules a name breaks,
// and the paths that Windows takes for one because it compares names by
// upper case, code unit by code unit.
#include "cmd/zelvar-publish/windows_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvar::publish {
namespace {

TEST(WindowsNamesTest, RuleANameBreaks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"game.exe", ""},
      {"a b.txt", ""},
      {".hidden", ""},
      {"Карта.pak", ""},
      {std::string("a\x01z", 3), "it holds a control character"},
      {"tab\tname", "it holds a control character"},
      {"esc\x1b", "it holds a control character"},
      {"del\x7f", ""},  // DEL is no control character to Windows
      {"a<b", "it holds the character <"},
      {"a>b", "it holds the character >"},
      {"a:b", "it holds the character :"},
      {"a\"b", "it holds the character \""},
      {"a\\b", "it holds the character \\"},
      {"a|b", "it holds the character |"},
      {"what?", "it holds the character ?"},
      {"*.pak", "it holds the character *"},
      {"name.", "it ends in a dot"},
      {"...", "it ends in a dot"},
      {"name ", "it ends in a space"},
      {"CON", "\"CON\" names a device, with or without an extension"},
      {"nul", "\"nul\" names a device, with or without an extension"},
      {"Aux.txt", "\"Aux\" names a device, with or without an extension"},
      {"prn.tar.gz", "\"prn\" names a device, with or without an extension"},
      {"NUL .txt", "\"NUL\" names a device, with or without an extension"},
      {"com1", "\"com1\" names a device, with or without an extension"},
      {"LPT9.log", "\"LPT9\" names a device, with or without an extension"},
      {"COM\u00b9", "\"COM\u00b9\" names a device, with or without an extension"},
      {"lpt\u00b3.dat", "\"lpt\u00b3\" names a device, with or without an extension"},
      {"conin$", "\"conin$\" names a device, with or without an extension"},
      {"CONOUT$.txt", "\"CONOUT$\" names a device, with or without an extension"},
      {"COM0", ""},
      {"COM10", ""},
      {"LPT\u2074", ""},  // superscript four: not taken for a digit
      {"CONSOLE", ""},
      {"NULL.txt", ""},
      {"con_", ""},
      {"x.con", ""},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(windowsNameRule(name), want) << name;
  }
}

TEST(WindowsNamesTest, TwinsAsWindowsFindsThem) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> want;  // "path|other", "path|folder other"
  };
  const std::vector<Case> cases = {
      {"ASCII case", {"BIN/Game.exe", "bin/game.exe"}, {"bin/game.exe|BIN/Game.exe"}},
      {"Cyrillic", {"Данные/a", "данные/A"}, {"данные/A|Данные/a"}},
      {"long s upper-cases to S", {"s.txt", "\u017f.txt"}, {"\u017f.txt|s.txt"}},
      {"dotless i upper-cases to I", {"bin/x", "b\u0131n/x"}, {"b\u0131n/x|bin/x"}},
      {"final sigma and sigma", {"\u03c3", "\u03c2"}, {"\u03c2|\u03c3"}},
      {"iota subscript upper-cases to its title case", {"\u1f80", "\u1f88"}, {"\u1f88|\u1f80"}},
      // Lower-case folding would take these for one; Windows does not.
      {"Kelvin sign and k", {"\u212a", "k"}, {}},
      {"Angstrom sign and a with ring", {"\u212b", "\u00e5"}, {}},
      {"sharp s and capital sharp s", {"\u00df", "\u1e9e"}, {}},
      {"sharp s and SS", {"\u00df", "SS"}, {}},
      // Windows upper-cases UTF-16 code units: surrogates stay as they are.
      {"Deseret beyond the BMP", {"\U00010400", "\U00010428"}, {}},
      {"file and folder", {"DATA/x", "data"}, {"data|folder DATA"}},
      {"file and folder deeper", {"a/B", "a/b/c"}, {"a/B|folder a/b"}},
      {"folders in two cases are one folder", {"A/y", "a/x"}, {}},
      {"a twin of a twin", {"A", "a", "\u0430"}, {"a|A"}},  // Cyrillic a is another letter
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> files(c.files.begin(), c.files.end());
    std::vector<std::string> got;
    for (const WindowsTwin& t : windowsTwins(files)) {
      got.push_back(std::string(t.path) + "|" + (t.otherIsFolder ? "folder " : "") +
                    std::string(t.other));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace zelvar::publish
