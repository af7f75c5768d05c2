/*
 * Runs parseArgs over tables of command lines and compares the resulting options. The launcher's
 * own flags are recognised by exact spelling and taken out wherever they stand, and everything
 * else must reach the game unchanged and in order.
 */
#include "cmd/zelvar-launcher/args.h"

#include <gtest/gtest.h>

namespace zelvar {
namespace {

// Ends in a slash, so rows that fall back to it expect it back unchanged.
const std::string kDefault = "http://updates.example/zelvar/windows/";

TEST(ParseArgs, Table) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    Args args;
    // nullopt is an unset variable and "" a set but empty one; both keep the default. An empty
    // --update-url= does replace it, and becomes "/".
    std::optional<std::string> env;
    bool noUpdate, noLaunch;
    std::string url;
    Args gameArgs;
  } cases[] = {
      {"nothing", {}, std::nullopt, false, false, kDefault, {}},
      {"empty env keeps default", {}, "", false, false, kDefault, {}},
      {"env replaces verbatim", {}, " http://e/x", false, false, " http://e/x/", {}},
      {"empty url flag", {"--update-url="}, std::nullopt, false, false, "/", {}},
      {"slash appended once",
       {"--update-url=http://h/a"},
       std::nullopt,
       false,
       false,
       "http://h/a/",
       {}},
      {"slash kept", {"--update-url=http://h/a/"}, std::nullopt, false, false, "http://h/a/", {}},
      {"backslash is no separator",
       {"--update-url=http://h/a\\"},
       std::nullopt,
       false,
       false,
       "http://h/a\\/",
       {}},
      {"command line beats env, last wins",
       {"--update-url=http://1/", "--update-url=http://2"},
       "http://env/",
       false,
       false,
       "http://2/",
       {}},
      {"flags anywhere, game args keep order",
       {"-windowed", "--no-update", "x y", "--no-update", "--no-launch", "last"},
       std::nullopt,
       true,
       true,
       kDefault,
       {"-windowed", "x y", "last"}},
      {"near misses are game args",
       {"--No-Update", "-no-update", "--no-update=1", "--no-launchx", "--update-url", "--", ""},
       std::nullopt,
       false,
       false,
       kDefault,
       {"--No-Update", "-no-update", "--no-update=1", "--no-launchx", "--update-url", "--", ""}},
  };
  for (const Case& c : cases) {
    Options o = parseArgs(c.args, c.env, kDefault);
    EXPECT_EQ(o.noUpdate, c.noUpdate) << c.name;
    EXPECT_EQ(o.noLaunch, c.noLaunch) << c.name;
    EXPECT_EQ(o.updateURL, c.url) << c.name;
    EXPECT_EQ(o.gameArgs, c.gameArgs) << c.name;
  }
}

// "--repair" is the launcher's wherever it stands, and never reaches the
// game; its near misses do.
TEST(ParseArgs, Repair) {
  using Args = std::vector<std::string>;
  // Repeating the flag is harmless, and each copy is removed.
  const struct {
    Args args;
    bool repair;
    Args gameArgs;
  } cases[] = {
      {{}, false, {}},
      {{"-windowed", "--repair", "x"}, true, {"-windowed", "x"}},
      {{"--repair", "--repair"}, true, {}},
      {{"--Repair", "-repair", "--repair=1", "--repairs"},
       false,
       {"--Repair", "-repair", "--repair=1", "--repairs"}},
  };
  for (const auto& c : cases) {
    Options o = parseArgs(c.args, std::nullopt, kDefault);
    // Rows have no name here, so a failure prints the arguments instead.
    EXPECT_EQ(o.repair, c.repair) << testing::PrintToString(c.args);
    EXPECT_EQ(o.gameArgs, c.gameArgs) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace zelvar
