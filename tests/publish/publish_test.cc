// The publisher's tool: distributions it builds verify with the launcher's
// Verify and hold what they name; bad trees and keys are refused before
// anything is written; keys are never overwritten or shown.
#include "cmd/zelvar-publish/publish.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/zelvar-publish/signing_key.h"
#include "internal/dist/base64.h"
#include "internal/dist/dist.h"
#include "internal/gzip/gzip.h"
#include "internal/platform/fs.h"
#include "tests/publish/fixture.h"
#include "tests/support/system.h"

namespace zelvar::publish {
namespace {

TEST_F(PublishTest, BuiltDistributionVerifiesAndHoldsEveryContent) {
  put(work_, "launcher/zelvar-launcher.exe", "MZ launcher");
  BuildOptions o = options();
  o.launcherFile = work_ / platform::fromSlash("launcher/zelvar-launcher.exe");
  Result<BuildReport> report = buildDistribution(o);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->files, 5);
  EXPECT_EQ(report->blobsWritten, 5);  // "a/b" and "a-c" share one

  Result<dist::Manifest> m = verifyOut();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "1.0 «первая»");
  EXPECT_EQ(m->Exe, "bin/game.exe");
  EXPECT_TRUE(isRfc3339Utc(m->Created)) << m->Created;
  std::vector<std::string> paths;
  for (const dist::File& f : m->Files) paths.push_back(f.Path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"a-c", "a/b", "bin/game.exe", "data/Карта.pak", "empty"}));
  ASSERT_TRUE(m->Launcher);
  EXPECT_EQ(m->Launcher->Path, "zelvar-launcher.exe");

  std::vector<dist::File> all = m->Files;
  all.push_back(*m->Launcher);
  for (const dist::File& f : all) {
    const std::string gz = read(blob(f.SHA256));
    EXPECT_EQ(static_cast<int64_t>(gz.size()), f.GzSize) << f.Path;
    Result<std::string> content = gzip::decompress(gz);
    ASSERT_TRUE(content) << f.Path;
    EXPECT_EQ(static_cast<int64_t>(content->size()), f.Size) << f.Path;
    const std::string want =
        f.Path == "zelvar-launcher.exe" ? "MZ launcher" : read(game_ / platform::fromSlash(f.Path));
    EXPECT_EQ(*content, want) << f.Path;
  }
  EXPECT_EQ(run({"verify", "--public-key", publicKey_, outDir()}).code, 0);
}

TEST_F(PublishTest, NextReleaseAddsOnlyWhatChanged) {
  ASSERT_TRUE(buildDistribution(options()));
  put(game_, "bin/game.exe", "MZ game, patched");
  BuildOptions o = options();
  o.version = "1.1";
  Result<BuildReport> report = buildDistribution(o);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->blobsWritten, 1);
  EXPECT_EQ(report->blobsKept, 3);
  Result<dist::Manifest> m = verifyOut();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "1.1");
  ToolRun r = run({"verify", "--public-key", publicKey_, outDir()});
  EXPECT_EQ(r.code, 0) << r.out;
}

TEST_F(PublishTest, RefusesBadTreesBeforeWritingAnything) {
  struct Case {
    std::string name;
    std::string file;  // put into the game directory; "" for none
    std::string exe;
    std::string want;  // part of the message
  };
  std::vector<Case> cases = {
      {"state file of an installed game", ".zelvar-state.json", "bin/game.exe",
       "\".zelvar-state.json\" belongs to the launcher"},
      {"temp area of an installed game", ".zelvar-tmp/0123", "bin/game.exe",
       "\".zelvar-tmp\" belongs to the launcher"},
      {"exe not among the files", "", "bin/other.exe",
       "--exe \"bin/other.exe\" is not among the files"},
      {"exe with backslashes", "", "bin\\game.exe", "--exe \"bin\\\\game.exe\" is not among"},
  };
  if (kPosix) {
    cases.push_back({"colon in a name", "sub/a:b", "bin/game.exe",
                     "\"sub/a:b\": the launcher refuses this path (недопустимый путь в "
                     "манифесте: \"sub/a:b\")"});
    cases.push_back({"backslash in a name", "a\\b", "bin/game.exe",
                     "\"a\\\\b\": the launcher refuses this path"});
    cases.push_back(
        {"name not UTF-8", "bad\xFF", "bin/game.exe", "\"bad\\xff\": the name is not valid UTF-8"});
    cases.push_back({"names that differ only in case", "BIN/Game.exe", "bin/game.exe",
                     "\"BIN/Game.exe\" and \"bin/game.exe\" differ only in letter case"});
  }
  for (const Case& c : cases) {
    test::TempDir game;
    put(game, "bin/game.exe", "MZ");
    if (!c.file.empty()) put(game, c.file, "x");
    BuildOptions o = options();
    o.gameDir = game.path();
    o.exe = c.exe;
    Result<BuildReport> r = buildDistribution(o);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos)
        << c.name << ": " << r.error().message();
    EXPECT_FALSE(exists(outDir())) << c.name;
  }
}

TEST_F(PublishTest, RefusesSymbolicLinks) {
  if (!test::makeSymlink(game_ / "bin", game_ / "link", true)) {
    GTEST_SKIP() << "symbolic links are not available";
  }
  Result<BuildReport> r = buildDistribution(options());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("\"link\" is a symbolic link"), std::string::npos)
      << r.error().message();
  EXPECT_FALSE(exists(outDir()));
}

TEST_F(PublishTest, KeysAreNeverOverwrittenOrShown) {
  const std::string key = read(keyFile());
  ASSERT_TRUE(key.starts_with(std::string(kKeyFileTag) + " ")) << key;
  const std::string seed = key.substr(kKeyFileTag.size() + 1, 44);

  ToolRun again = run({"keygen", keyFile()});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.out.find("already exists; a key file is never overwritten"), std::string::npos)
      << again.out;
  EXPECT_EQ(read(keyFile()), key);

  ToolRun fresh = run({"keygen", work_ / "second.key"});
  ASSERT_EQ(fresh.code, 0);
  ToolRun built = run({"build", "--key", keyFile(), "--version", "1", "--exe", "bin/game.exe",
                       game_.path(), outDir()});
  ASSERT_EQ(built.code, 0) << built.out;
  for (const ToolRun& r : {again, fresh, built}) {
    EXPECT_EQ(r.out.find(seed), std::string::npos);
  }
  EXPECT_EQ(fresh.out.find(read(work_ / "second.key").substr(kKeyFileTag.size() + 1, 44)),
            std::string::npos);
  if (kPosix) {
    EXPECT_EQ(std::filesystem::status(keyFile()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST_F(PublishTest, RefusesBadKeyFiles) {
  const std::string secretLooking = "zelvar-ed25519-seed-v1 c2VjcmV0LXNlY3JldC1zZWNyZXQ=";
  put(work_, "short.key", secretLooking);
  put(work_, "other.key", "-----BEGIN PRIVATE KEY-----\n");
  for (const std::string name : {"short.key", "other.key"}) {
    BuildOptions o = options();
    o.keyFile = work_ / name;
    Result<BuildReport> r = buildDistribution(o);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), o.keyFile +
                                       " is not a private key file of this tool (one line: "
                                       "zelvar-ed25519-seed-v1 <base64 of the 32-byte seed>)");
    EXPECT_FALSE(exists(outDir()));
  }
  BuildOptions o = options();
  o.keyFile = work_ / "missing.key";
  Result<BuildReport> r = buildDistribution(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("reading the private key: ")) << r.error().message();
  EXPECT_TRUE(r.error().is(ErrorKind::kNotFound));
}

TEST_F(PublishTest, VerifyReportsMissingAndCorruptBlobs) {
  ASSERT_TRUE(buildDistribution(options()));
  Result<dist::Manifest> m = verifyOut();
  ASSERT_TRUE(m);
  auto hashOf = [&](std::string_view path) {
    for (const dist::File& f : m->Files) {
      if (f.Path == path) return f.SHA256;
    }
    return std::string();
  };
  const std::string exe = hashOf("bin/game.exe");
  const std::string map = hashOf("data/Карта.pak");
  const std::string empty = hashOf("empty");
  ASSERT_TRUE(platform::removeFile(blob(exe)));
  ASSERT_TRUE(platform::writeFile(blob(map), gzip::compress("other content"), 0644));
  const std::string gz = read(blob(empty));
  ASSERT_TRUE(platform::writeFile(blob(empty), gz.substr(0, gz.size() - 4), 0644));

  ToolRun r = run({"verify", "--public-key", publicKey_, outDir()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("blob " + exe + " (for \"bin/game.exe\") is missing"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("blob " + map +
                       " (for \"data/Карта.pak\") decompresses to content with "
                       "SHA-256 "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("blob " + map +
                       " decompresses to 13 bytes, but \"data/Карта.pak\" is "
                       "listed with 300000"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("blob " + empty + " (for \"empty\") is unreadable: unexpected EOF"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("4 faults found"), std::string::npos) << r.out;

  ToolRun wrongKey =
      run({"verify", "--public-key", dist::EncodeBase64(std::string(32, '\x05')), outDir()});
  EXPECT_EQ(wrongKey.code, 1);
  EXPECT_NE(wrongKey.out.find("manifest.signed: подпись манифеста не сходится"), std::string::npos)
      << wrongKey.out;
}

TEST(PublishCliTest, BadCommandLines) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "usage:"},
      {{"sign"}, "zelvar-publish: unknown command sign"},
      {{"keygen"}, "usage: zelvar-publish keygen KEYFILE"},
      {{"build", "--key", "k", "--version", "1", "g", "o"}, "usage: zelvar-publish build"},
      {{"build", "--key=k", "--key=j"}, "zelvar-publish build: --key given twice"},
      {{"build", "--private-key", "x"}, "zelvar-publish build: unknown option --private-key"},
      {{"verify", "o", "--public-key"}, "zelvar-publish verify: --public-key needs a value"},
  };
  for (const auto& [args, want] : cases) {
    ToolRun r = run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.out.starts_with(want)) << r.out;
  }
  EXPECT_EQ(run({"--help"}).code, 0);
}

}  // namespace
}  // namespace zelvar::publish
