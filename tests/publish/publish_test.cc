// The publisher's tool: distributions it builds verify with the launcher's
// verify and hold what they name, the same bytes whatever the number of
// threads; a killed build leaves nothing half-written under a final name;
// bad trees and keys are refused before anything is written; keys are never
// overwritten or shown.
#include "cmd/zelvar-publish/publish.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zelvar-publish/blobs.h"
#include "cmd/zelvar-publish/game_tree.h"
#include "cmd/zelvar-publish/signing_key.h"
#include "internal/base/format.h"
#include "internal/dist/base64.h"
#include "internal/dist/dist.h"
#include "internal/dist/keep.h"
#include "internal/gzip/gzip.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "tests/publish/fixture.h"
#include "tests/support/blobs.h"
#include "tests/support/host.h"
#include "tests/support/run_captured.h"
#include "tests/support/system.h"
#include "tests/support/test_paths.h"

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
  EXPECT_EQ(m->version, "1.0 «первая»");
  EXPECT_EQ(m->exe, "bin/game.exe");
  EXPECT_TRUE(isRfc3339Utc(m->created)) << m->created;
  std::vector<std::string> paths;
  for (const dist::FileEntry& f : m->files) paths.push_back(f.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"a-c", "a/b", "bin/game.exe", "data/Карта.pak", "empty"}));
  ASSERT_TRUE(m->launcher);
  EXPECT_EQ(m->launcher->path, "zelvar-launcher.exe");

  std::vector<dist::FileEntry> all = m->files;
  all.push_back(*m->launcher);
  for (const dist::FileEntry& f : all) {
    const std::string gz = read(blob(f.sha256));
    EXPECT_EQ(static_cast<int64_t>(gz.size()), f.gzSize) << f.path;
    Result<std::string> content = test::decompress(gz);
    ASSERT_TRUE(content) << f.path;
    EXPECT_EQ(static_cast<int64_t>(content->size()), f.size) << f.path;
    const std::string want =
        f.path == "zelvar-launcher.exe" ? "MZ launcher" : read(game_ / platform::fromSlash(f.path));
    EXPECT_EQ(*content, want) << f.path;
  }
  EXPECT_EQ(run({"verify", "--public-key", publicKey_, outDir()}).code, 0);
}

TEST_F(PublishTest, SameBytesWhateverTheNumberOfJobs) {
  // Contents of several pieces, one that ends on a cut, and many small ones;
  // the large ones with their index blobs.
  put(game_, "data/big.pak", textLike(3 * kPieceSize + 12345, 1));
  put(game_, "data/cut.pak", textLike(2 * kPieceSize, 2));
  put(game_, "data/noise.pak", test::noise(kPieceSize + 7, 3));
  for (int i = 0; i < 24; ++i) put(game_, "small/" + std::to_string(i), textLike(i * 997, 10 + i));
  std::vector<std::map<std::string, std::string>> outs;
  for (int jobs : {1, 4}) {
    BuildOptions o = options();
    o.jobs = jobs;
    o.created = "2026-12-15T10:00:00Z";
    o.outDir = work_ / ("out" + std::to_string(jobs));
    o.indexFrom = kPieceSize;
    Result<BuildReport> r = buildDistribution(o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->filesIndexed, 3);
    outs.push_back(filesBelow(o.outDir));
  }
  ASSERT_EQ(outs[0].size(), outs[1].size());
  for (const auto& [name, content] : outs[0]) {
    EXPECT_TRUE(outs[1].contains(name) && outs[1][name] == content) << name;
  }

  Result<dist::PublicKey> key = dist::parsePublicKey(publicKey_);
  ASSERT_TRUE(key);
  Result<dist::Manifest> m = dist::verify(outs[0]["manifest.signed"], *key);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(outs[0]["releases/000001.signed"], outs[0]["manifest.signed"]);
  for (const dist::FileEntry& f : m->files) {
    const std::string& gz = outs[0]["blobs/" + f.sha256 + ".gz"];
    // No name, no time: nothing in the header but the content's own making.
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\x02\xff", 10)) << f.path;
    EXPECT_EQ(static_cast<int64_t>(gz.size()), f.gzSize) << f.path;
    Result<std::string> content = test::decompress(gz);
    ASSERT_TRUE(content) << f.path << ": " << content.error().message();
    EXPECT_TRUE(*content == read(game_ / platform::fromSlash(f.path))) << f.path;
  }
}

TEST_F(PublishTest, KilledBuildLeavesNoHalfWrittenBlobAndARerunCompletes) {
  for (int i = 0; i < 6; ++i) put(game_, "data/" + std::to_string(i), textLike(2 * kPieceSize, i));
  const size_t contents = 10;  // the fixture's four, and these
  test::RunOptions build;
  build.args = {
      platform::joinPath(test::kBuildDir, std::string("zelvar-publish") + test::kExecutableSuffix),
      "build",
      "--key",
      keyFile(),
      "--version",
      "2",
      "--exe",
      "bin/game.exe",
      "--jobs",
      "2",
      "--quiet",
      game_.path(),
      outDir()};
  // Killed ever later, each run going on from what the last one left, until
  // one completes: however fast this machine is, some kill lands while blobs
  // are being written.
  int midway = 0;
  bool completed = false;
  for (auto delay = std::chrono::milliseconds(20); !completed && delay.count() < 60000;
       delay *= 2) {
    build.killAfter = delay;
    Result<test::RunResult> r = test::runCaptured(build);
    ASSERT_TRUE(r) << r.error().message();
    completed = !r->killed;
    if (completed) {
      EXPECT_EQ(r->exitCode, 0) << r->out;
    }
    size_t whole = 0;
    bool writing = false;
    for (const auto& [name, gz] : filesBelow(platform::joinPath(outDir(), "blobs"))) {
      if (name.ends_with(".tmp")) {
        writing = true;
        continue;
      }
      // Every name a blob bears is the hash of what it unpacks to.
      Result<std::string> content = test::decompress(gz);
      ASSERT_TRUE(content) << name << ": " << content.error().message();
      EXPECT_EQ(test::hashOf(*content) + ".gz", name);
      ++whole;
    }
    if (r->killed && (writing || (whole > 0 && whole < contents))) ++midway;
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(midway, 0);
  ToolRun verified = run({"verify", "--public-key", publicKey_, outDir()});
  EXPECT_EQ(verified.code, 0) << verified.out;
}

TEST_F(PublishTest, BlobThatCannotBeWrittenStopsTheBuildCleanly) {
  for (int i = 0; i < 8; ++i) put(game_, "data/" + std::to_string(i), textLike(kPieceSize + i, i));
  const std::string blocked = test::hashOf(read(game_ / platform::fromSlash("data/3")));
  // A folder where the blob's temporary file would go.
  const std::string blobs = platform::joinPath(outDir(), "blobs");
  ASSERT_TRUE(platform::makeDirs(platform::joinPath(blobs, blocked + ".gz.tmp"), 0755));
  BuildOptions o = options();
  o.jobs = 4;
  Result<BuildReport> r = buildDistribution(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("writing the blob of data/3: "))
      << r.error().message();
  EXPECT_FALSE(exists(platform::joinPath(outDir(), "manifest.signed")));
  for (const auto& [name, content] : filesBelow(blobs)) {
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
    Result<std::string> unpacked = test::decompress(content);
    EXPECT_TRUE(unpacked && test::hashOf(*unpacked) + ".gz" == name) << name;
  }
}

TEST(PublishProgressTest, LineTellsCountsRateAndTimeLeft) {
  const int64_t mib = 1 << 20;
  const std::vector<std::pair<ProgressSnapshot, std::string>> cases = {
      {{"hashing", 3, 10, 50 * mib, 100 * mib, 2.0},
       "hashing      3/10 files   50.0/100.0 MiB   25.0 MiB/s   0:02 left"},
      {{"compressing", 0, 1800, 0, 1024 * mib, 0.05},
       "compressing    0/1800 files   0.0/1024.0 MiB   0.0 MiB/s   --:-- left"},
      {{"compressing", 1, 2, mib, 10000 * mib, 1.0},
       "compressing 1/2 files   1.0/10000.0 MiB   1.0 MiB/s   2:46:39 left"},
  };
  for (const auto& [snapshot, want] : cases) EXPECT_EQ(progressLine(snapshot), want);
}

TEST_F(PublishTest, ProgressIsOneLineRedrawnOnATerminalAndNoneWhenQuiet) {
  std::string shown;
  const ProgressOutput terminal{[&](std::string_view text) { shown += text; }, true};
  const std::vector<std::string> build = {"build", "--key",        keyFile(),    "--version", "1",
                                          "--exe", "bin/game.exe", game_.path(), outDir()};
  ToolRun r = run(build, terminal);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(shown.starts_with("\rhashing ")) << shown;
  EXPECT_NE(shown.find("\rcompressing 0/4 files"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
  // Cleared at the end, so that the summary starts on an empty line. The
  // last line drawn may carry spaces that wiped a longer one before it.
  const size_t lastDraw = shown.rfind("\rcompressing");
  size_t drawn = shown.find('\r', lastDraw + 1) - lastDraw - 1;
  while (drawn > 0 && shown[lastDraw + drawn] == ' ') --drawn;
  EXPECT_TRUE(shown.ends_with("\r" + std::string(drawn, ' ') + "\r")) << shown;
  EXPECT_NE(r.out.find("5 files; 4 new blobs"), std::string::npos) << r.out;

  shown.clear();
  std::vector<std::string> quiet = build;
  quiet.insert(quiet.begin() + 1, "--quiet");
  EXPECT_EQ(run(quiet, terminal).code, 0);
  EXPECT_EQ(shown, "");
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
  EXPECT_EQ(m->version, "1.1");
  ToolRun r = run({"verify", "--public-key", publicKey_, outDir()});
  EXPECT_EQ(r.code, 0) << r.out;
}

// --keep goes into the signed manifest as given, verify and diff show it,
// a pattern launchers would refuse is refused before anything is written,
// and the next build states its own: nothing is taken over.
TEST_F(PublishTest, KeepPatternsRoundTrip) {
  const std::string base = "--key=" + keyFile();
  auto build = [&](std::vector<std::string> extra, const std::string& version) {
    std::vector<std::string> args = {"build", base,           "--version", version,
                                     "--exe", "bin/game.exe", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {game_.path(), outDir()});
    return run(args);
  };
  const struct {
    const char* pattern;
    const char* shown;
  } bad[] = {{"../saves/**", "../saves/**"}, {"/abs", "/abs"}, {"", ""}, {"a\\b", "a\\\\b"},
             {"save?.sav", "save?.sav"},     {"a**", "a**"}};
  for (const auto& c : bad) {
    ToolRun r = build({"--keep", "saves/**", "--keep", c.pattern}, "1");
    EXPECT_EQ(r.code, 1) << c.pattern;
    EXPECT_NE(r.err.find(format("--keep \"%s\" is no pattern launchers take", c.shown)),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(outDir())) << c.pattern;
  }
  std::vector<std::string> tooMany;
  for (size_t i = 0; i <= dist::kMaxKeepPatterns; ++i) {
    tooMany.insert(tooMany.end(), {"--keep", format("p%d", i)});
  }
  EXPECT_EQ(build(tooMany, "1").code, 1);

  ToolRun first = build({"--keep", "saves/**", "--keep=*.cfg"}, "1");
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  Result<dist::Manifest> m = verifyOut();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->keep, (std::vector<std::string>{"saves/**", "*.cfg"}));
  ToolRun verified = run({"verify", "--public-key", publicKey_, outDir()});
  EXPECT_EQ(verified.code, 0) << verified.err;
  EXPECT_NE(verified.out.find("\nplayers' files kept: \"saves/**\", \"*.cfg\"\n"),
            std::string::npos)
      << verified.out;
  const std::string firstRelease = platform::joinPath(outDir(), "releases/000001.signed");

  ToolRun second = build({}, "2");
  ASSERT_EQ(second.code, 0) << second.err;
  m = verifyOut();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->keep.empty());
  EXPECT_EQ(read(platform::joinPath(outDir(), "manifest.signed")).find("\"keep\""),
            std::string::npos);
  ToolRun diff = run({"diff", firstRelease, outDir()});
  EXPECT_EQ(diff.code, 0) << diff.err;
  EXPECT_NE(diff.out.find("\nold players' files kept: \"saves/**\", \"*.cfg\"\n"
                          "new players' files kept: none (every file the release does not list "
                          "is removed)\n"),
            std::string::npos)
      << diff.out;
  ToolRun json = run({"diff", "--json", firstRelease, outDir()});
  EXPECT_NE(json.out.find("\"keep\":[\"saves/**\",\"*.cfg\"]}"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"keep\":[]}"), std::string::npos) << json.out;
  EXPECT_NE(run({"build", "--help"}).out.find("not taken over from OUTDIR's\n"), std::string::npos);

  // A pattern that matches files the release lists, or a folder of them,
  // keeps none of them from the release: the publisher is warned, once a
  // pattern.
  ToolRun listed = build({"--keep", "A/*", "--keep", "**", "--keep", "saves/**"}, "3");
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.err,
            "zelvar-publish build: warning: --keep \"A/*\" matches 1 file that the release lists "
            "(\"a/b\"): launchers install the release's copy there all the same, over the "
            "player's\n"
            "zelvar-publish build: warning: --keep \"**\" matches 5 files that the release lists "
            "(\"a-c\", \"a/b\", \"bin/game.exe\", ...): launchers install the release's copy "
            "there all the same, over the player's\n");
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
      {"state file in other letter case", ".Zelvar-State.json", "bin/game.exe",
       "\".Zelvar-State.json\" belongs to the launcher"},
      {"exe not among the files", "", "bin/other.exe",
       "--exe \"bin/other.exe\" is not among the files"},
      {"exe with backslashes", "", "bin\\game.exe", "--exe \"bin\\\\game.exe\" is not among"},
  };
  if (kPosix) {
    cases.push_back({"colon in a name", "sub/a:b", "bin/game.exe",
                     "\"sub/a:b\": the launcher refuses this path (the launcher takes no "
                     "\"\\\" or \":\" in a path)"});
    cases.push_back({"backslash in a name", "a\\b", "bin/game.exe",
                     "\"a\\\\b\": the launcher refuses this path"});
    cases.push_back(
        {"name not UTF-8", "bad\xFF", "bin/game.exe", "\"bad\\xff\": the name is not valid UTF-8"});
    cases.push_back({"names that differ only in case", "BIN/Game.exe", "bin/game.exe",
                     "\"BIN/Game.exe\" and \"bin/game.exe\" differ only in letter case"});
    // Windows would make one file of the two: it upper-cases dotless i to I.
    cases.push_back({"names that Windows upper-cases alike", "b\u0131n/game.exe", "bin/game.exe",
                     "\"bin/game.exe\" and \"b\u0131n/game.exe\" differ only in letter case"});
    cases.push_back({"a file and a folder in other case", "BIN", "bin/game.exe",
                     "\"BIN\" and the folder \"bin\" differ only in letter case"});
    cases.push_back({"character Windows refuses", "data/a<b", "bin/game.exe",
                     "\"data/a<b\": Windows cannot hold this name (it holds the character <)"});
    cases.push_back({"control character", "x\x1b[2J", "bin/game.exe",
                     "\"x\\x1b[2J\": Windows cannot hold this name (it holds a control "
                     "character)"});
    cases.push_back({"folder ending in a dot", "data./x", "bin/game.exe",
                     "\"data.\": Windows cannot hold this name (it ends in a dot)"});
    cases.push_back({"name ending in a space", "readme ", "bin/game.exe",
                     "\"readme \": Windows cannot hold this name (it ends in a space)"});
    cases.push_back({"device name with an extension", "sound/Nul.wav", "bin/game.exe",
                     "\"sound/Nul.wav\": Windows cannot hold this name (\"Nul\" names a device, "
                     "with or without an extension)"});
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

// An output folder in the game would be published with it the next time,
// blobs, manifest and all.
TEST_F(PublishTest, RefusesAnOutputFolderInTheGame) {
  put(work_, "g/bin/game.exe", "MZ");
  const std::string game = work_ / "g";
  const std::string sep(1, platform::kPathSeparator);
  struct Case {
    std::string out;
    bool refused;
  };
  std::vector<Case> cases = {
      {game, true},
      {game + sep, true},
      {game + sep + "out", true},
      {game + sep + "bin" + sep + ".." + sep + "new", true},
      {work_ / "g-out", false},
      {game + sep + ".." + sep + "out", false},
  };
  if (!kPosix) cases.push_back({work_ / "G" + sep + "out", true});
  // Links and ".." after them: where the folder really lies decides.
  if (test::makeSymlink(game, work_ / "to-game", true) &&
      test::makeSymlink(game + sep + "bin", work_ / "to-bin", true)) {
    cases.push_back({work_ / "to-game", true});
    cases.push_back({work_ / "to-game" + sep + "out", true});
    // As text, a sibling of "to-bin"; really, a folder of the game.
    cases.push_back({work_ / "to-bin" + sep + ".." + sep + "new", true});
    cases.push_back({work_ / "to-bin" + sep + ".." + sep + ".." + sep + "g-out2", false});
  }
  for (const Case& c : cases) {
    BuildOptions o = options();
    o.gameDir = game;
    o.outDir = c.out;
    o.exe = "bin/game.exe";
    Result<BuildReport> r = buildDistribution(o);
    if (!c.refused) {
      EXPECT_TRUE(r) << c.out << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.out;
    EXPECT_NE(r.error().message().find("is the game directory or inside it"), std::string::npos)
        << r.error().message();
    EXPECT_EQ(filesBelow(game), (std::map<std::string, std::string>{{"bin/game.exe", "MZ"}}))
        << c.out;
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

// Links planted in OUTDIR point build at files outside it: it writes
// neither through them nor into a linked folder.
TEST_F(PublishTest, NeverWritesThroughLinksInTheOutputFolder) {
  const std::string exeBlob = "blobs/" + test::hashOf("MZ game") + ".gz";
  struct Case {
    std::string link;  // in OUTDIR
    bool directory;
    std::string want;  // "" when build goes on
  };
  const std::vector<Case> cases = {
      {exeBlob + ".tmp", false, ""},
      {"releases/000001.signed.tmp", false, ""},
      {"manifest.signed.tmp", false, ""},
      {"blobs", true, "blobs is a symbolic link"},
      {"releases", true, "releases is a symbolic link"},
  };
  for (const Case& c : cases) {
    test::TempDir out;
    test::TempDir outside;
    put(outside, "precious", "precious");
    const std::string link = out / platform::fromSlash(c.link);
    ASSERT_TRUE(platform::makeDirs(platform::dirName(link), 0755));
    const std::string target = c.directory ? outside.path() : outside / "precious";
    if (!test::makeSymlink(target, link, c.directory)) {
      GTEST_SKIP() << "symbolic links are not available";
    }
    BuildOptions o = options();
    o.outDir = out.path();
    Result<BuildReport> r = buildDistribution(o);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.link << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.link;
      EXPECT_NE(r.error().message().find(c.want), std::string::npos)
          << c.link << ": " << r.error().message();
    }
    EXPECT_EQ(filesBelow(outside.path()),
              (std::map<std::string, std::string>{{"precious", "precious"}}))
        << c.link;
  }
}

TEST_F(PublishTest, KeysAreNeverOverwrittenOrShown) {
  const std::string key = read(keyFile());
  ASSERT_TRUE(key.starts_with(std::string(kKeyFileTag) + " ")) << key;
  const std::string seed = key.substr(kKeyFileTag.size() + 1, 44);

  ToolRun again = run({"keygen", keyFile()});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("already exists; a key file is never overwritten"), std::string::npos)
      << again.err;
  EXPECT_EQ(read(keyFile()), key);

  ToolRun fresh = run({"keygen", work_ / "second.key"});
  ASSERT_EQ(fresh.code, 0);
  ToolRun built = run({"build", "--key", keyFile(), "--version", "1", "--exe", "bin/game.exe",
                       game_.path(), outDir()});
  ASSERT_EQ(built.code, 0) << built.out;
  for (const ToolRun& r : {again, fresh, built}) {
    EXPECT_EQ(r.out.find(seed), std::string::npos);
    EXPECT_EQ(r.err.find(seed), std::string::npos);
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
    for (const dist::FileEntry& f : m->files) {
      if (f.path == path) return f.sha256;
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
  EXPECT_NE(
      r.out.find("blob " + map + " is " + std::to_string(gzip::compress("other content").size()) +
                 " bytes, but \"data/Карта.pak\" gives its blob "),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("blob " + empty + " (for \"empty\") is unreadable: unexpected EOF"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\n5 faults found\n")) << r.out;
  EXPECT_EQ(r.err, "");

  // A rerun of build writes again the blobs that are missing or cut short
  // (a crash of the machine can leave one so under its final name).
  Result<BuildReport> rerun = buildDistribution(options());
  ASSERT_TRUE(rerun) << rerun.error().message();
  EXPECT_EQ(rerun->blobsWritten, 3);
  ToolRun repaired = run({"verify", "--public-key", publicKey_, outDir()});
  EXPECT_EQ(repaired.code, 0) << repaired.out;

  ToolRun wrongKey =
      run({"verify", "--public-key", dist::encodeBase64(std::string(32, '\x05')), outDir()});
  EXPECT_EQ(wrongKey.code, 1);
  EXPECT_EQ(wrongKey.out, "");
  EXPECT_NE(
      wrongKey.err.find("manifest.signed: the signature does not verify with this public key"),
      std::string::npos)
      << wrongKey.err;
}

// Every file is read through the folders the scan went through, and must
// be the very file the scan saw: a swap after the scan, while the build
// reads, fails the build with the file's name and publishes nothing of
// what was swapped in. Progress drawn as on a terminal calls the swap: a
// phase's first line is drawn when it begins, on the building thread,
// before any file of the phase is read.
TEST_F(PublishTest, FileSwappedDuringTheBuildFailsIt) {
  const std::string key = read(keyFile());
  // As large as the key, so that its size tells nothing.
  const std::string map = "data/Карта.pak";
  const size_t size = key.size();
  struct Case {
    std::string name;
    std::string phase;  // which one's beginning the swap comes at
    std::function<Status(const test::TempDir& game)> swap;
    std::string want;  // of the message; "{}" stands for the OS path of the map
  };
  auto mapPath = [&](const test::TempDir& game) { return game / platform::fromSlash(map); };
  const std::vector<Case> cases = {
      {"a link to the key", "hashing",
       [&](const test::TempDir& game) -> Status {
         if (Status s = platform::removeFile(mapPath(game)); !s) return s;
         return test::makeSymlink(keyFile(), mapPath(game), false);
       },
       "{} changed while the distribution was being built"},
      {"a folder on the way swapped for a link to a folder that holds the key", "hashing",
       [&](const test::TempDir& game) -> Status {
         put(work_, "keys/Карта.pak", key);
         if (Status s = platform::renameReplace(game / "data", work_ / "old-data"); !s) return s;
         return test::makeSymlink(work_ / "keys", game / "data", true);
       },
       "reading {}: open "},
      // Wine makes no links, and shows one that its host made as the file
      // it points to: only the file's id tells. (Wine removes what such a
      // link points to with the link: it points to a copy of the key.)
      {"a link that Wine's host made", "hashing",
       [&](const test::TempDir& game) -> Status {
         if (!test::runsUnderWine()) return Error("only under Wine");
         put(work_, "copy.key", key);
         if (Status s = platform::removeFile(mapPath(game)); !s) return s;
         if (Status s = platform::startDetached(
                 {test::fromHostPath("/bin/ln"), "-s", test::hostPath(work_ / "copy.key"),
                  test::hostPath(mapPath(game))},
                 game.path());
             !s) {
           return s;
         }
         // The host's program is not waited for: its link is.
         for (int i = 0; i < 1000 && read(mapPath(game)) != key; ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
         if (read(mapPath(game)) != key) return Error("ln made no link");
         return {};
       },
       "{} changed while the distribution was being built"},
      {"a hard link to the key", "hashing",
       [&](const test::TempDir& game) -> Status {
         if (Status s = platform::removeFile(mapPath(game)); !s) return s;
         return test::makeHardLink(keyFile(), mapPath(game));
       },
       "{} changed while the distribution was being built"},
      // Opened as a file, it would keep the build waiting for a writer.
      {"a named pipe", "hashing",
       [&](const test::TempDir& game) -> Status {
         if (Status s = platform::removeFile(mapPath(game)); !s) return s;
         return test::makeFifo(mapPath(game));
       },
       "{} changed while the distribution was being built"},
      {"a folder", "hashing",
       [&](const test::TempDir& game) -> Status {
         if (Status s = platform::removeFile(mapPath(game)); !s) return s;
         return platform::makeDirs(mapPath(game), 0755);
       },
       "{} changed while the distribution was being built"},
      {"another file of the same size", "hashing",
       [&](const test::TempDir& game) -> Status {
         put(game, "data/new", std::string(size, 'y'));
         return platform::renameReplace(game / platform::fromSlash("data/new"), mapPath(game));
       },
       "{} changed while the distribution was being built"},
      {"grown in place", "hashing",
       [&](const test::TempDir& game) {
         return platform::writeFile(mapPath(game), std::string(size + 1, 'x'), 0644);
       },
       "{} changed while the distribution was being built"},
      {"changed in place once hashed", "compressing",
       [&](const test::TempDir& game) {
         return platform::writeFile(mapPath(game), std::string(size, 'y'), 0644);
       },
       "writing the blob of " + map + ": {} changed while the distribution was being built"},
      {"a link to the key once hashed", "compressing",
       [&](const test::TempDir& game) -> Status {
         if (Status s = platform::removeFile(mapPath(game)); !s) return s;
         return test::makeSymlink(keyFile(), mapPath(game), false);
       },
       "writing the blob of " + map + ": {} changed while the distribution was being built"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir game;
    test::TempDir out;
    put(game, "bin/game.exe", "MZ game");
    put(game, map, std::string(size, 'x'));
    std::optional<Status> swapped;
    BuildOptions o = options();
    o.gameDir = game.path();
    o.outDir = out.path();
    o.progress = {[&](std::string_view text) {
                    if (!swapped && text.starts_with("\r" + c.phase)) swapped = c.swap(game);
                  },
                  true};
    Result<BuildReport> r = buildDistribution(o);
    ASSERT_TRUE(swapped) << (r ? "built" : r.error().message());
    if (!*swapped) {
      std::cout << "skipped \"" << c.name << "\": " << swapped->error().message() << "\n";
      continue;
    }
    ASSERT_FALSE(r);
    std::string want = c.want;
    want.replace(want.find("{}"), 2, mapPath(game));
    EXPECT_NE(r.error().message().find(want), std::string::npos) << r.error().message();
    EXPECT_FALSE(exists(platform::joinPath(out.path(), "manifest.signed")));
    for (const auto& [name, content] : filesBelow(out.path())) {
      Result<std::string> unpacked = test::decompress(content);
      EXPECT_FALSE(content == key || (unpacked && *unpacked == key)) << name;
    }
  }
}

// The launcher file is swapped like any other: read through the folder it
// lies in, and checked to be the file that was scanned.
TEST_F(PublishTest, LauncherSwappedDuringTheBuildFailsIt) {
  put(work_, "launcher/zelvar-launcher.exe", "MZ launcher");
  const std::string launcher = work_ / platform::fromSlash("launcher/zelvar-launcher.exe");
  put(work_, "other.exe", "MZ other!!!");
  BuildOptions o = options();
  o.launcherFile = launcher;
  bool swapped = false;
  o.progress = {[&](std::string_view text) {
                  if (!swapped && text.starts_with("\rhashing")) {
                    swapped = platform::renameReplace(work_ / "other.exe", launcher).has_value();
                  }
                },
                true};
  Result<BuildReport> r = buildDistribution(o);
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(launcher + " changed while the distribution was being built"),
            std::string::npos)
      << r.error().message();
}

// Files that build is told of must be regular files: a pipe would keep it
// waiting for ever, a device would give endless bytes.
TEST_F(PublishTest, KeyAndLauncherMustBeRegularFiles) {
  put(work_, "launcher.exe", "MZ launcher");
  put(work_, "big.key", std::string(5000, ' '));
  ASSERT_TRUE(platform::makeDirs(work_ / "folder", 0755));
  struct Case {
    std::string name;
    bool key;  // --key, or else --launcher
    std::function<Result<std::string>()> make;
    std::string want;  // of the message; "{}" stands for the path
  };
  auto made = [](Status s, const std::string& path) -> Result<std::string> {
    if (!s) return s.error();
    return path;
  };
  const std::vector<Case> cases = {
      {"launcher is a folder", false, [&] { return Result<std::string>(work_ / "folder"); },
       "--launcher: {} is not a regular file"},
      {"launcher is a pipe", false,
       [&] { return made(test::makeFifo(work_ / "pipe.exe"), work_ / "pipe.exe"); },
       "--launcher: {} is not a regular file"},
      {"launcher is a link", false,
       [&] {
         return made(test::makeSymlink(work_ / "launcher.exe", work_ / "link.exe", false),
                     work_ / "link.exe");
       },
       "--launcher: {} is not a regular file"},
      {"key is a folder", true, [&] { return Result<std::string>(work_ / "folder"); },
       "reading the private key: {} is not a regular file"},
      {"key is a pipe", true,
       [&] { return made(test::makeFifo(work_ / "pipe.key"), work_ / "pipe.key"); },
       "reading the private key: {} is not a regular file"},
      {"key is a device", true, [&] { return Result<std::string>("/dev/zero"); },
       "reading the private key: {} is not a regular file"},
      {"key is too large", true, [&] { return Result<std::string>(work_ / "big.key"); },
       "reading the private key: file larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    if (c.name == "key is a device" && !kPosix) continue;
    Result<std::string> path = c.make();
    if (!path) {
      std::cout << "skipped \"" << c.name << "\": " << path.error().message() << "\n";
      continue;
    }
    BuildOptions o = options();
    (c.key ? o.keyFile : o.launcherFile) = *path;
    Result<BuildReport> r = buildDistribution(o);
    ASSERT_FALSE(r) << c.name;
    std::string want = c.want;
    if (size_t at = want.find("{}"); at != std::string::npos) want.replace(at, 2, *path);
    EXPECT_NE(r.error().message().find(want), std::string::npos)
        << c.name << ": " << r.error().message();
    EXPECT_FALSE(exists(outDir())) << c.name;
  }
}

// A blob found in the output folder is kept only once it decodes to its
// content: one planted with the right header and size field but other
// content would otherwise reach players, who would fail that file every
// run.
TEST_F(PublishTest, BlobsFoundAreKeptOnlyOnceProven) {
  put(game_, "kept", "kept as it is");
  ASSERT_TRUE(buildDistribution(options()));
  // The blob of other content of the same size, made the same way: the same
  // header, the same length and the same size field.
  const std::string other(300000, 'y');
  test::TempDir side;
  put(side, "y", other);
  BuildOptions sideBuild = options();
  sideBuild.gameDir = side.path();
  sideBuild.exe = "y";
  sideBuild.outDir = work_ / "side";
  ASSERT_TRUE(buildDistribution(sideBuild));
  const std::string otherBlob = read(platform::joinPath(
      platform::joinPath(sideBuild.outDir, "blobs"), test::hashOf(other) + ".gz"));
  struct Case {
    std::string name;
    std::string content;  // whose blob is planted
    std::function<std::string(std::string blob)> plant;
  };
  const std::vector<Case> cases = {
      {"the blob of other content of the same length", std::string(300000, 'x'),
       [&](const std::string& gz) {
         EXPECT_EQ(otherBlob.size(), gz.size());
         return otherBlob;
       }},
      {"its CRC-32 changed", "MZ game",
       [](std::string gz) {
         gz[gz.size() - 8] ^= 0x01;
         return gz;
       }},
      {"another member before its content", "shared content",
       [](const std::string&) { return gzip::compress("!") + gzip::compress("shared content"); }},
      {"nothing", "", [](const std::string&) { return std::string(); }},
  };
  for (const Case& c : cases) {
    const std::string path = blob(test::hashOf(c.content));
    const std::string planted = c.plant(read(path));
    ASSERT_TRUE(platform::writeFile(path, planted, 0644)) << c.name;
    Result<std::string> unpacked = test::decompress(planted);
    EXPECT_FALSE(unpacked && *unpacked == c.content) << c.name;
  }
  Result<BuildReport> r = buildDistribution(options());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->blobsWritten, 4);
  EXPECT_EQ(r->blobsKept, 1);
  for (const Case& c : cases) {
    Result<std::string> unpacked = test::decompress(read(blob(test::hashOf(c.content))));
    EXPECT_TRUE(unpacked && *unpacked == c.content) << c.name;
  }
  ToolRun verified = run({"verify", "--public-key", publicKey_, outDir()});
  EXPECT_EQ(verified.code, 0) << verified.out;
}

// Every name the scan refuses is listed, each with the rule it breaks.
TEST_F(PublishTest, ListsEveryNameWindowsCannotHold) {
  if (!kPosix) GTEST_SKIP() << "Windows makes no such names";
  for (const std::string name :
       {"a|b", "CON", "com\u00b2.dat", "trailing.", "s.txt", "\u017f.txt"}) {
    put(game_, "data/" + name, "x");
  }
  Result<BuildReport> r = buildDistribution(options());
  ASSERT_FALSE(r);
  for (const std::string want : {
           "\n  \"data/CON\": Windows cannot hold this name (\"CON\" names a device",
           "\n  \"data/a|b\": Windows cannot hold this name (it holds the character |)",
           "\n  \"data/com\u00b2.dat\": Windows cannot hold this name (\"com\u00b2\" names a "
           "device",
           "\n  \"data/trailing.\": Windows cannot hold this name (it ends in a dot)",
           "\n  \"data/s.txt\" and \"data/\u017f.txt\" differ only in letter case",
       }) {
    EXPECT_NE(r.error().message().find(want), std::string::npos) << want << "\n"
                                                                 << r.error().message();
  }
  EXPECT_FALSE(exists(outDir()));
}

TEST(PublishReadingOrderTest, LargeFilesFirstThenTheRestAsListed) {
  const int64_t mib = 1 << 20;
  EXPECT_EQ(readingOrder({10, 2 * mib, 5, 3 * mib, mib, 0}),
            (std::vector<size_t>{3, 1, 0, 2, 4, 5}));
}

// A bad command line: exit code 2, what is wrong and the usage on standard
// error, nothing on standard output.
TEST(PublishCliTest, BadCommandLines) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "usage:\n  zelvar-publish keygen KEYFILE\n"},
      {{"sign"}, "zelvar-publish: unknown command sign\nusage:\n"},
      {{"help", "sign"}, "zelvar-publish help: unknown command sign\n"},
      {{"keygen"},
       "zelvar-publish keygen: wants 1 operand (KEYFILE), got 0\n"
       "usage: zelvar-publish keygen KEYFILE\n"
       "(zelvar-publish keygen --help tells more)\n"},
      {{"public-key", "a", "b"}, "zelvar-publish public-key: wants 1 operand (KEYFILE), got 2\n"},
      {{"build", "--key", "k", "--version", "1", "g", "o"},
       "zelvar-publish build: --exe RELPATH is missing\nusage: zelvar-publish build --key KEYFILE"},
      {{"build", "--key", "k", "--version", "1", "--exe", "e", "g"},
       "zelvar-publish build: wants 2 operands (GAMEDIR OUTDIR), got 1\n"},
      {{"build", "--key=k", "--key=j"}, "zelvar-publish build: --key given twice"},
      {{"build", "--private-key", "x"}, "zelvar-publish build: unknown option --private-key"},
      {{"verify", "o", "--public-key"}, "zelvar-publish verify: --public-key needs a value"},
      {{"build", "--jobs", "0", "--key", "k", "--version", "1", "--exe", "e", "g", "o"},
       "zelvar-publish build: --jobs takes a whole number from 1 to 256\n"},
      {{"build", "--jobs", "-1", "--key", "k", "--version", "1", "--exe", "e", "g", "o"},
       "zelvar-publish build: --jobs takes a whole number"},
      {{"build", "--jobs=4x", "--key", "k", "--version", "1", "--exe", "e", "g", "o"},
       "zelvar-publish build: --jobs takes a whole number"},
      {{"build", "--quiet=yes"}, "zelvar-publish build: --quiet takes no value"},
      {{"build", "--new-key", "--new-key"}, "zelvar-publish build: --new-key given twice"},
      {{"diff", "old"}, "zelvar-publish diff: wants 2 operands (OLD NEW), got 1"},
      {{"diff", "--json", "--public-key", "short", "a", "b"},
       "zelvar-publish diff: --public-key is not 32 bytes"},
      {{"verify", "--public-key", "short", "o"},
       "zelvar-publish verify: --public-key is not 32 bytes"},
      {{"gc", "--keep", "0", "out"}, "zelvar-publish gc: --keep takes a whole number from 1"},
      {{"gc", "--keep", "99999999999", "out"}, "zelvar-publish gc: --keep takes a whole number"},
      {{"gc"}, "zelvar-publish gc: wants 1 operand (OUTDIR), got 0"},
      // After "--", "--help" is an operand like any other.
      {{"gc", "--", "--help"}, "zelvar-publish gc: "},
  };
  for (const auto& [args, want] : cases) {
    ToolRun r = run(args);
    EXPECT_EQ(r.code, args.size() == 3 && args[1] == "--" ? 3 : 2) << want;
    EXPECT_TRUE(r.err.starts_with(want)) << r.err;
    EXPECT_EQ(r.out, "") << want;
  }
}

// --help and --version: what was asked for on standard output, exit code
// 0. Each command's help comes from the same table as its parsing: the
// usage line it shows is the one a bad command line shows.
TEST(PublishCliTest, HelpAndVersion) {
  ToolRun version = run({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "zelvar-publish test-version\n");
  EXPECT_EQ(version.err, "");

  ToolRun all = run({"--help"});
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(all.err, "");
  EXPECT_NE(all.out.find("Exit codes:\n  0  done"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("  3  anything else failed"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("zelvar-ed25519-seed-v1 <base64 of the 32-byte Ed25519 seed>"),
            std::string::npos);
  for (const std::string command : {"keygen", "public-key", "build", "verify", "diff", "gc"}) {
    const ToolRun bare = run({command});
    const std::string usageLine = bare.err.substr(bare.err.find("\nusage: ") + 8);
    const std::string synopsis = usageLine.substr(0, usageLine.find("\n("));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{command, "--help"}, std::vector<std::string>{command, "-h"},
          std::vector<std::string>{"help", command},
          std::vector<std::string>{command, "x", "--help", "--bogus"}}) {
      ToolRun help = run(args);
      EXPECT_EQ(help.code, 0) << command;
      EXPECT_EQ(help.err, "") << command;
      EXPECT_TRUE(help.out.starts_with("usage:\n  zelvar-publish " + command)) << help.out;
      EXPECT_NE(help.out.find("\nExit codes:\n"), std::string::npos) << help.out;
      // The same words, wrapped at another place perhaps.
      auto words = [](std::string text) {
        std::string out;
        for (char c : text) {
          if (c != ' ' && c != '\n') out += c;
        }
        return out;
      };
      EXPECT_NE(words(help.out).find(words(synopsis)), std::string::npos) << synopsis << "\n"
                                                                          << help.out;
    }
  }
  EXPECT_NE(run({"build", "--help"}).out.find("--new-key signs all the same"), std::string::npos);
}

// What borrowed code says reaches the publisher in English: here the
// Linux transport's refusal of the trusted certificates that SSL_CERT_FILE
// names (Windows, which takes none from there, fails to connect instead).
TEST(PublishCliTest, BorrowedRefusalsInEnglish) {
  test::TempDir dir;
  test::RunOptions diff;
  diff.args = {
      platform::joinPath(test::kBuildDir, std::string("zelvar-publish") + test::kExecutableSuffix),
      "diff", "https://localhost:9/", "https://localhost:9/"};
  diff.setEnv = {{"SSL_CERT_FILE", dir / "missing.pem"}};
  Result<test::RunResult> r = test::runCaptured(diff);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 3) << r->out;
  EXPECT_TRUE(r->out.starts_with("zelvar-publish diff: https://localhost:9/: ")) << r->out;
  // No Cyrillic letter (U+0400 to U+04FF: lead bytes 0xD0 to 0xD3).
  EXPECT_EQ(r->out.find_first_of("\xD0\xD1\xD2\xD3"), std::string::npos) << r->out;
  if (std::string_view(test::kExecutableSuffix).empty()) {
    EXPECT_NE(r->out.find("SSL_CERT_FILE names a file that does not exist"), std::string::npos)
        << r->out;
  }
}

// The command lines the README shows are the ones the tool prints.
TEST(PublishCliTest, ReadmeShowsTheUsageLines) {
  const std::string readme = read(
      platform::joinPath(platform::dirName(platform::dirName(test::kTestDataDir)), "README.md"));
  const ToolRun bare = run({});
  ASSERT_TRUE(bare.err.starts_with("usage:\n")) << bare.err;
  EXPECT_NE(readme.find("\n" + bare.err), std::string::npos) << "README.md should show, as it is:\n"
                                                             << bare.err;
}

}  // namespace
}  // namespace zelvar::publish
