// The publisher's mistakes that would ship, stopped before anything is
// written: folders that would upload the key or the game, a key other than
// the one the players' launchers trust, a version given to other content;
// and the public key of a key file, printed for the launcher's build.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cmd/zelvar-publish/publish.h"
#include "cmd/zelvar-publish/signing_key.h"
#include "internal/dist/base64.h"
#include "internal/dist/dist.h"
#include "tests/publish/fixture.h"
#include "tests/support/system.h"
#include "tests/support/test_paths.h"

namespace zelvar::publish {
namespace {

class GuardsTest : public PublishTest {
 protected:
  std::vector<std::string> buildArgs(const std::string& version, const std::string& key,
                                     const std::string& out) const {
    return {"build", "--key",        key,       "--version",  version,
            "--exe", "bin/game.exe", "--quiet", game_.path(), out};
  }
  std::string otherKey() {
    const std::string path = work_ / "other.key";
    if (!exists(path)) {
      EXPECT_EQ(run({"keygen", path}).code, 0);
    }
    return path;
  }
};

// Refused: exit code 1, the reason on standard error, nothing on standard
// output, nothing written.
void expectRefused(const ToolRun& r, const std::string& want) {
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(GuardsTest, RefusesFoldersThatWouldPublishTheKeyOrTheGame) {
  test::TempDir t;
  put(t, "g/bin/game.exe", "MZ");
  put(t, "g/secret.key", read(otherKey()));
  put(t, "o/keys/publisher.key", read(keyFile()));
  const std::string game = t / "g";
  const std::string sep(1, platform::kPathSeparator);
  const std::string keyInOut = (t / "o") + sep + "keys" + sep + "publisher.key";
  struct Case {
    std::string name;
    std::string out, key;
    std::string want;  // "" for a build that goes on
  };
  std::vector<Case> cases = {
      {"output folder above the game", t.path(), keyFile(), "holds the game directory"},
      {"... spelt with ..", game + sep + "bin" + sep + ".." + sep + "..", keyFile(),
       "holds the game directory"},
      {"output folder that holds the key", t / "o", keyInOut, "holds the private key"},
      {"a key inside the game", t / "new-out", game + sep + "secret.key",
       "lies in the game directory"},
      {"a new output folder beside the game", t / "new-out", keyFile(), ""},
  };
  if (test::makeSymlink(t.path(), work_ / "to-t", true)) {
    cases.push_back({"output folder above the game through a link", work_ / "to-t", keyFile(),
                     "holds the game directory"});
    cases.push_back({"a key reached through a link", t / "o",
                     (work_ / "to-t") + sep + "o" + sep + "keys" + sep + "publisher.key",
                     "holds the private key"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, std::string> before = filesBelow(t.path());
    ToolRun r = run({"build", "--key", c.key, "--version", "1", "--exe", "bin/game.exe", "--quiet",
                     game, c.out});
    if (c.want.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      ASSERT_TRUE(platform::removeTree(c.out));
      continue;
    }
    expectRefused(r, c.want);
    EXPECT_EQ(filesBelow(t.path()), before);
  }
}

// The key under any name in the game directory, found by its bytes: a
// copy of the file, or another name of it that no folder check can see.
TEST_F(GuardsTest, RefusesAGameThatHoldsTheKey) {
  const std::vector<std::pair<std::string, std::function<Status(const test::TempDir&)>>> cases = {
      {"a copy",
       [&](const test::TempDir& t) {
         put(t, "g/keys/copy.key", read(keyFile()));
         return Status{};
       }},
      {"another name of the key file", [&](const test::TempDir& t) {
         put(t, "g/data/x", "");
         return test::makeHardLink(keyFile(), t / platform::fromSlash("g/data/level.bin"));
       }}};
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    test::TempDir t;
    put(t, "g/bin/game.exe", "MZ");
    if (Status s = plant(t); !s) GTEST_SKIP() << s.error().message();
    ToolRun r = run({"build", "--key", keyFile(), "--version", "1", "--exe", "bin/game.exe",
                     "--quiet", t / "g", t / "out"});
    expectRefused(r, "holds the private key " + keyFile() + ", byte for byte");
    EXPECT_FALSE(exists(t / "out"));
  }
}

// The players' launchers trust the key that signed the output folder's
// manifest: a release signed with another would reach none of them.
TEST_F(GuardsTest, SignsOnlyWithTheKeyThatSignedTheOutputFolder) {
  const std::string other = otherKey();
  struct Case {
    std::string name;
    std::string manifest;  // written over the first build's, "" to keep it
    std::string key;
    bool newKey;
    std::string want;  // "" for a build that goes on
  };
  const std::vector<Case> cases = {
      {"the same key", "", keyFile(), false, ""},
      {"another key", "", other, false, "manifest.signed is not signed with the key in " + other},
      {"another key, told --new-key", "", other, true, ""},
      {"the same key over a manifest that is none", "not a manifest", keyFile(), false,
       "manifest.signed is not signed with the key in"},
      {"a manifest that is none, told --new-key", "not a manifest", keyFile(), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir out;
    put(game_, "bin/game.exe", "MZ game");
    ASSERT_EQ(run(buildArgs("1", keyFile(), out.path())).code, 0);
    if (!c.manifest.empty()) put(out, "manifest.signed", c.manifest);
    put(game_, "bin/game.exe", "MZ game, patched");
    const std::map<std::string, std::string> before = filesBelow(out.path());
    std::vector<std::string> args = buildArgs("2", c.key, out.path());
    if (c.newKey) args.insert(args.begin() + 1, "--new-key");
    ToolRun r = run(args);
    if (!c.want.empty()) {
      expectRefused(r, c.want);
      EXPECT_EQ(filesBelow(out.path()), before);
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.err;
    ToolRun publicKey = run({"public-key", c.key});
    ASSERT_EQ(publicKey.code, 0) << publicKey.err;
    publicKey.out.pop_back();
    EXPECT_EQ(run({"verify", "--public-key", publicKey.out, out.path()}).code, 0);
  }
}

// Players who have a version take it for the release of that version: the
// same text for other content would leave them, and the publisher, unable
// to tell which they have.
TEST_F(GuardsTest, RefusesAVersionPublishedBeforeWithOtherContent) {
  // A copy of a release written by hand, whose version stands after more
  // than the first bytes that usually tell it.
  std::string late = "{\"exe\":\"bin/game.exe\",\"files\":[";
  for (int i = 0; late.size() < 100000; ++i) {
    late += "{\"path\":\"f" + std::to_string(i) + "\",\"size\":1,\"sha256\":\"" +
            std::string(64, 'a') + "\",\"gz\":21},";
  }
  late.back() = ']';
  late += ",\"version\":\"late\"}";
  struct Step {
    std::string version;
    std::string exe;  // the content of bin/game.exe
    std::vector<std::string> flags;
  };
  struct Case {
    std::string name;
    std::vector<Step> before;
    Step last;
    std::string want;  // "" for a build that goes on
  };
  const std::vector<Case> cases = {
      {"the same content again", {{"1.0", "a", {}}}, {"1.0", "a", {}}, ""},
      {"other content",
       {{"1.0", "a", {}}},
       {"1.0", "b", {}},
       "--version \"1.0\" was published before with other content (manifest.signed, created"},
      {"other content, told --force", {{"1.0", "a", {}}}, {"1.0", "b", {"--force"}}, ""},
      {"another version", {{"1.0", "a", {}}}, {"1.1", "b", {}}, ""},
      {"a version of a release before the current one",
       {{"1.0", "a", {}}, {"1.1", "b", {}}},
       {"1.0", "c", {}},
       "--version \"1.0\" was published before with other content (releases/000001.signed"},
      {"the content of that release again",
       {{"1.0", "a", {}}, {"1.1", "b", {}}},
       {"1.0", "a", {}},
       ""},
      {"another launcher",
       {{"1.0", "a", {"--launcher", "L"}}},
       {"1.0", "a", {}},
       "--version \"1.0\" was published before with other content"},
      {"a version that its copy tells late",
       {{"1.0", "a", {}}},
       {"late", "a", {}},
       "--version \"late\" was published before with other content (releases/000002.signed"},
  };
  put(work_, "zelvar-launcher.exe", "MZ launcher");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir out;
    auto build = [&](const Step& s) {
      put(game_, "bin/game.exe", "MZ game " + s.exe);
      std::vector<std::string> args = buildArgs(s.version, keyFile(), out.path());
      for (const std::string& f : s.flags) {
        args.insert(args.end() - 2, f == "L" ? work_ / "zelvar-launcher.exe" : f);
      }
      return run(args);
    };
    for (const Step& s : c.before) ASSERT_EQ(build(s).code, 0);
    if (c.last.version == "late") put(out, "releases/000002.signed", "unsigned\n" + late);
    const std::map<std::string, std::string> before = filesBelow(out.path());
    ToolRun r = build(c.last);
    if (c.want.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      continue;
    }
    expectRefused(r, c.want);
    EXPECT_NE(r.err.find("Give another version, or --force"), std::string::npos) << r.err;
    EXPECT_EQ(filesBelow(out.path()), before);
  }
}

// The value for the launcher's ZELVAR_PUBLIC_KEY, alone on standard output.
TEST_F(GuardsTest, PublicKeyPrintsTheKeyOfAKeyFile) {
  ToolRun ours = run({"public-key", keyFile()});
  EXPECT_EQ(ours.code, 0);
  EXPECT_EQ(ours.out, publicKey_ + "\n");
  EXPECT_EQ(ours.err, "");
  // The tests' key, whose public key the end-to-end launchers are built
  // with, as CMake gives it them.
  ToolRun e2e = run({"public-key", platform::joinPath(test::kTestDataDir, "e2e-publisher.key")});
  EXPECT_EQ(e2e.code, 0) << e2e.err;
  EXPECT_EQ(e2e.out, "joP5Ecs9nI7Vyce7khpC+eNKMu7qZMsvXGqJj8fiwvY=\n");

  const std::string secretLooking = "zelvar-ed25519-seed-v1 c2VjcmV0LXNlY3JldC1zZWNyZXQ=";
  put(work_, "short.key", secretLooking);
  ToolRun notAKey = run({"public-key", work_ / "short.key"});
  expectRefused(notAKey, work_ / "short.key" + " is not a private key file of this tool");
  EXPECT_EQ(notAKey.err.find("c2VjcmV0"), std::string::npos) << notAKey.err;

  ToolRun missing = run({"public-key", work_ / "missing.key"});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("reading the private key: "), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace zelvar::publish
