// Releases side by side: what `diff` says one release costs the players of
// another, read from folders, release copies and servers; and what `gc`
// removes, which is never what a kept release names.
#include "cmd/zelvar-publish/releases.h"

#include <rapidjson/document.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "cmd/zelvar-publish/diff.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/dist/base64.h"
#include "tests/publish/fixture.h"
#include "tests/support/blobs.h"
#include "tests/support/http_server.h"
#include "tests/support/system.h"

namespace zelvar::publish {
namespace {

// An entry whose content is named by one letter; its blob is 10 times that
// letter's place in the alphabet.
dist::FileEntry entry(const std::string& path, char content) {
  // Equal letters give equal hashes and equal blob sizes, so a letter alone decides whether two
  // entries share content. 'a' costs 10 bytes, 'c' 30 and 'z' 260. The uncompressed size is 100
  // whatever the letter, so a sum taken over the wrong size field shows up at once in the expected
  // numbers.
  return {path, 100, std::string(64, content), 10 * (content - 'a' + 1)};
}

// Files and launcher come in by value and are moved into the manifest, so a case can pass
// `old.files` and leave `old` as it was. The initialiser goes by position: it depends on the order
// of the members of dist::Manifest.
dist::Manifest release(std::vector<dist::FileEntry> files,
                       std::optional<dist::FileEntry> launcher = std::nullopt) {
  return {"v", "", "a", std::move(files), std::move(launcher), {}, {}, {}};
}

// Keeps the order of the changes, so comparing the result with a case's list also checks the order
// in which diffReleases reports them.
std::vector<std::string> paths(const std::vector<FileChange>& changes) {
  std::vector<std::string> out;
  for (const FileChange& c : changes) out.push_back(c.path);
  return out;
}

TEST(ReleaseDiffTest, WhatChangedAndWhatPlayersDownload) {
  using Paths = std::vector<std::string>;
  // The base that the cases are compared with: blobs of 10, 20 and 30 bytes, so 60 bytes for a
  // fresh install.
  const dist::Manifest old = release({entry("a", 'a'), entry("b", 'b'), entry("c", 'c')});
  // One target release and what diffReleases must say about going there from `old`. The update
  // numbers count what a player who has `old` fetches, the fresh numbers what a player with
  // nothing fetches; the launcher's blob is counted in neither and has its own field.
  struct Case {
    std::string name;
    dist::Manifest to;
    Paths added, changed, removed;
    int64_t updateContents, updateBytes;
    LauncherChange launcher;
    int64_t launcherGz, freshContents, freshBytes;
  };
  // With "b" going from 'b' to 'd', the update is the one blob of 40 bytes and a fresh install is
  // 10 + 40 + 30 = 80. In the last case 'e' sits at two paths but counts once: the update is 50
  // bytes and a fresh install 10 + 20 + 50 = 80, not 130.
  const std::vector<Case> cases = {
      {"nothing changed", old, {}, {}, {}, 0, 0, LauncherChange::kNone, 0, 3, 60},
      {"one file changed",
       release({entry("a", 'a'), entry("b", 'd'), entry("c", 'c')}),
       {},
       {"b"},
       {},
       1,
       40,
       LauncherChange::kNone,
       0,
       3,
       80},
      // The launcher fetches by path: content it holds elsewhere comes again.
      {"renamed path with the same content",
       release({entry("a", 'a'), entry("b", 'b'), entry("d", 'c')}),
       {"d"},
       {},
       {"c"},
       1,
       30,
       LauncherChange::kNone,
       0,
       3,
       60},
      {"removed files",
       release({entry("c", 'c')}),
       {},
       {},
       {"a", "b"},
       0,
       0,
       LauncherChange::kNone,
       0,
       1,
       30},
      {"a launcher added",
       release(old.files, entry("zelvar-launcher.exe", 'z')),
       {},
       {},
       {},
       0,
       0,
       LauncherChange::kAdded,
       260,
       3,
       60},
      {"one new content at two paths, fetched once",
       release({entry("a", 'a'), entry("b", 'b'), entry("c", 'e'), entry("x/y", 'e')}),
       {"x/y"},
       {"c"},
       {},
       1,
       50,
       LauncherChange::kNone,
       0,
       3,
       80},
  };
  for (const Case& c : cases) {
    const ReleaseDiff d = diffReleases(old, c.to);
    EXPECT_EQ(paths(d.added), c.added) << c.name;
    EXPECT_EQ(paths(d.changed), c.changed) << c.name;
    EXPECT_EQ(paths(d.removed), c.removed) << c.name;
    EXPECT_EQ(d.updateContents, c.updateContents) << c.name;
    EXPECT_EQ(d.updateBytes, c.updateBytes) << c.name;
    EXPECT_EQ(d.launcher, c.launcher) << c.name;
    // An added launcher reports its blob of 260 bytes here while updateBytes stays 0 and
    // freshBytes stays 60, so a launcher's cost cannot slip into the game's totals unnoticed.
    EXPECT_EQ(d.launcherGzSize, c.launcherGz) << c.name;
    EXPECT_EQ(d.freshContents, c.freshContents) << c.name;
    EXPECT_EQ(d.freshBytes, c.freshBytes) << c.name;
  }
  // The table starts from a release without a launcher, so it can reach only kNone and kAdded.
  // These checks start from one that has a launcher and cover the other three outcomes.
  const dist::Manifest withLauncher = release(old.files, entry("l", 'l'));
  EXPECT_EQ(diffReleases(withLauncher, release(old.files, entry("l", 'm'))).launcher,
            LauncherChange::kChanged);
  EXPECT_EQ(diffReleases(withLauncher, withLauncher).launcher, LauncherChange::kSame);
  EXPECT_EQ(diffReleases(withLauncher, old).launcher, LauncherChange::kRemoved);
  // A removed launcher leaves nothing to fetch, so its size is 0 rather than that of the old blob.
  EXPECT_EQ(diffReleases(withLauncher, old).launcherGzSize, 0);

  // Sizes come from the manifest as they stand: sums stop at the largest.
  const int64_t most = std::numeric_limits<int64_t>::max();
  // Both paths are new to `old` and their hashes differ, so both blobs enter both sums. Plain
  // addition of two such values would overflow int64_t, which is undefined behaviour in C++.
  const dist::Manifest huge =
      release({{"x", most, std::string(64, 'x'), most}, {"y", most, std::string(64, 'y'), most}});
  const ReleaseDiff d = diffReleases(old, huge);
  EXPECT_EQ(d.updateBytes, most);
  EXPECT_EQ(d.freshBytes, most);
  rapidjson::Document doc;
  // The report takes the manifests by address, so both must outlive the call. It is parsed again
  // below to show that the extreme values still make valid JSON.
  const std::string json = diffJson({"old", "new", &old, &huge, false}, d);
  ASSERT_FALSE(doc.Parse(json.c_str()).HasParseError()) << json;
  // The total of uncompressed sizes stops at the largest value too. GetInt64 needs a number that
  // fits int64_t, so a total that had grown past it would not pass here.
  EXPECT_EQ(doc["new"]["size"].GetInt64(), most);
}

class ReleasesTest : public PublishTest {
 protected:
  // Builds the game as it stands as `version`; returns its manifest.
  dist::Manifest build(const std::string& version) {
    // Every call writes to the same output folder: manifest.signed then holds the latest version,
    // while the copies in releases/ and the blobs of earlier calls remain. The tests below depend
    // on that build-up.
    BuildOptions o = options();
    o.version = version;
    Result<BuildReport> r = buildDistribution(o);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // method returns a manifest. After a failure the caller gets an empty manifest and the test
    // goes on.
    EXPECT_TRUE(r) << r.error().message();
    Result<dist::Manifest> m = verifyOut();
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : dist::Manifest{};
  }
  // Gives the file name that a path's content has in blobs/: its hash plus ".gz". A path that the
  // manifest lacks gives an empty string, which matches no blob, so a mistyped path makes the
  // comparison fail instead of crashing.
  std::string blobName(const dist::Manifest& m, std::string_view path) const {
    for (const dist::FileEntry& f : m.files) {
      if (f.path == path) return f.sha256 + ".gz";
    }
    return "";
  }
  // Names only, as a set, so that a test can take the state before gc, erase what should go and
  // compare the rest in one step.
  std::set<std::string> blobsThere() const {
    std::set<std::string> names;
    for (const auto& [name, content] : filesBelow(platform::joinPath(outDir(), "blobs"))) {
      names.insert(name);
    }
    return names;
  }
};

TEST_F(ReleasesTest, DiffReadsFoldersReleaseCopiesAndServers) {
  // Between the two builds one file changes and one is added, so the diff has exactly one entry of
  // each kind and nothing removed.
  const dist::Manifest v1 = build("1");
  put(game_, "bin/game.exe", "MZ game, patched");
  put(game_, "data/new.pak", textLike(5000, 7));
  const dist::Manifest v2 = build("2");
  // The first build's copy stays here after the second build has replaced manifest.signed. Naming
  // this file means release 1, while naming the output folder means release 2.
  const std::string first =
      platform::joinPath(platform::joinPath(outDir(), "releases"), "000001.signed");
  // Taken from the manifest of release 2 rather than written as a number, since compressed sizes
  // depend on the compressor. The other files are unchanged and cost an updating player nothing.
  int64_t wantBytes = 0;
  for (const dist::FileEntry& f : v2.files) {
    if (f.path == "bin/game.exe" || f.path == "data/new.pak") wantBytes += f.gzSize;
  }

  ToolRun text = run({"diff", first, outDir()});
  ASSERT_EQ(text.code, 0) << text.out;
  // Each piece is looked up by itself, so the test does not fix their order or the text between
  // them. The game goes from 7 bytes to 16, the length of "MZ game, patched".
  for (const std::string& want :
       {std::string("signatures not checked (no --public-key)"),
        std::string("added: 1 file\n  + \"data/new.pak\"  5000 bytes\n"),
        std::string("changed: 1 file\n  ~ \"bin/game.exe\"  7 -> 16 bytes; whole blob, 36 bytes "
                    "(no index)\n"),
        std::string("removed: 0 files\n"), std::string("launcher: none\n"),
        format("a player on \"1\" downloads 2 blobs, %.1f MiB (%d bytes)\n",
               static_cast<double>(wantBytes) / 1048576, wantBytes)}) {
    EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
  }

  test::HttpServer server;
  const std::string releaseBytes = read(first);
  const std::string currentBytes = read(platform::joinPath(outDir(), "manifest.signed"));
  server.handle("/old/manifest.signed",
                [&](test::Exchange& ex) { ex.respond(200, "OK", {}, releaseBytes); });
  server.handle("/new/manifest.signed",
                [&](test::Exchange& ex) { ex.respond(200, "OK", {}, currentBytes); });
  // One address ends without a slash and the other with one; both must lead to the manifest.signed
  // below it. This run also passes the public key, which is why signaturesChecked is true below,
  // unlike in the run before.
  ToolRun json =
      run({"diff", "--json", "--public-key", publicKey_, server.url("/old"), server.url("/new/")});
  ASSERT_EQ(json.code, 0) << json.out;
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(json.out.c_str()).HasParseError()) << json.out;
  EXPECT_TRUE(doc["signaturesChecked"].GetBool());
  EXPECT_EQ(std::string(doc["old"]["version"].GetString()), "1");
  EXPECT_EQ(doc["new"]["files"].GetInt64(), 6);
  EXPECT_EQ(doc["added"].Size(), 1u);
  EXPECT_EQ(std::string(doc["changed"][0]["path"].GetString()), "bin/game.exe");
  // blobName adds ".gz" to the hash, so the first 64 characters are the hash itself, here that of
  // the content in release 1.
  EXPECT_EQ(std::string(doc["changed"][0]["oldSha256"].GetString()),
            blobName(v1, "bin/game.exe").substr(0, 64));
  EXPECT_EQ(doc["update"]["contents"].GetInt64(), 2);
  EXPECT_EQ(doc["update"]["bytes"].GetInt64(), wantBytes);
  EXPECT_EQ(std::string(doc["launcher"]["change"].GetString()), "none");
  // A fresh install fetches each distinct content once: insert reports true only the first time a
  // hash is seen, so files that share content add their blob's size once.
  int64_t fresh = 0;
  std::set<std::string> seen;
  for (const dist::FileEntry& f : v2.files) {
    if (seen.insert(f.sha256).second) fresh += f.gzSize;
  }
  EXPECT_EQ(doc["freshInstall"]["bytes"].GetInt64(), fresh);
  // An HTTP cache on the way could otherwise answer with an older manifest, and the diff would
  // describe the wrong release. The pointer is tested first because a missing header gives null.
  for (const auto& r : server.requests()) {
    const std::string* cache = platform::findHeader(r.headers, "Cache-Control");
    EXPECT_TRUE(cache != nullptr && *cache == "no-cache") << r.target;
  }
}

TEST_F(ReleasesTest, DiffRefusesWhatIsNotAReleaseItCanTrust) {
  build("1");
  test::HttpServer server;
  // A signed manifest is a signature line followed by the body. Without a line feed there is
  // nothing to split, so this is refused even though no public key was given.
  put(work_, "no-line-feed.signed", "just text");
  // One byte over the limit, the smallest file that is too long.
  put(work_, "long.signed", std::string(dist::kManifestLimit + 1, 'x'));
  // Has the form of a public key but did not sign these manifests, so the refusal comes from
  // checking the signature and not from reading the key.
  const std::string otherKey = dist::encodeBase64(std::string(32, '\x05'));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string want;  // of standard error
  };
  // Exit code 3 stands for a release that could not be fetched at all: a missing folder, or a port
  // where no server is expected. Code 1 stands for an answer that is no usable release, which
  // includes a 404, since there the server did reply.
  const std::vector<Case> cases = {
      {{"diff", "--public-key", otherKey, outDir(), outDir()},
       1,
       outDir() + ": the signature does not verify with this public key"},
      {{"diff", work_ / "missing", outDir()}, 3, work_ / "missing" + ": "},
      {{"diff", outDir(), server.url("/gone/")},
       1,
       server.url("/gone/") + ": " + server.url("/gone/manifest.signed") +
           ": the server answered 404 Not Found"},
      {{"diff", outDir(), "http://127.0.0.1:9/zelvar/"},
       3,
       "Get \"http://127.0.0.1:9/zelvar/manifest.signed\": "},
      {{"diff", outDir(), work_ / "no-line-feed.signed"},
       1,
       work_ / "no-line-feed.signed" + ": not a signed manifest"},
      {{"diff", work_ / "long.signed", outDir()},
       1,
       "is longer than the 8388608 bytes that the launcher reads"},
  };
  for (const Case& c : cases) {
    for (bool json : {false, true}) {
      std::vector<std::string> args = c.args;
      // The option goes in after the subcommand, which has to stay the first argument.
      if (json) args.insert(args.begin() + 1, "--json");
      ToolRun r = run(args);
      EXPECT_EQ(r.code, c.code) << c.want;
      EXPECT_TRUE(r.err.starts_with("zelvar-publish diff: ")) << r.err;
      EXPECT_NE(r.err.find(c.want), std::string::npos) << c.want << "\n" << r.err;
      // A script that reads the JSON finds none rather than text.
      EXPECT_EQ(r.out, "") << c.want;
    }
  }
}

TEST_F(ReleasesTest, EachBuildKeepsItsCopyUnderTheNextNumber) {
  struct Case {
    std::vector<std::string> there;  // in releases/ before the build
    std::string want;                // the copy's name, or part of the error
  };
  // In the second case 7 is the highest number, giving 8; had the ".tmp" name counted, it would be
  // 10. In the third, "12.signed" counts without leading zeros and the longer run of nines is
  // passed over, giving 13. The last case already holds the highest number allowed, so the build
  // fails rather than wrap or reuse a name.
  const std::vector<Case> cases = {
      {{}, "000001.signed"},
      {{"000007.signed", "notes.txt", "000003.signed", "000009.signed.tmp"}, "000008.signed"},
      {{"12.signed", "99999999999999999999.signed"}, "000013.signed"},
      {{"999999999999999999.signed"}, "no number after 999999999999999999"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty output folder, since a copy left by the case before would
    // raise the next number.
    ASSERT_TRUE(platform::removeTree(outDir()));
    // The content is no manifest, so the next name has to come from the file names alone.
    for (const std::string& name : c.there) put(work_, "out/releases/" + name, "x");
    Result<BuildReport> r = buildDistribution(options());
    // The expected text tells the two kinds of case apart: a copy's name means that the build
    // succeeds, anything else is part of its error.
    if (c.want.ends_with(".signed")) {
      ASSERT_TRUE(r) << c.want << ": " << r.error().message();
      EXPECT_EQ(platform::baseName(r->releasePath), c.want);
    } else {
      ASSERT_FALSE(r) << c.want;
      EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
      // The refusal leaves no current manifest behind, so a build that cannot keep its copy does
      // not publish either.
      EXPECT_FALSE(exists(platform::joinPath(outDir(), "manifest.signed")));
    }
  }
}

// Paths, versions and server answers are outside text: what the tool prints
// carries none of their control characters raw, and --json stays JSON.
TEST_F(ReleasesTest, ReportsCarryNoRawControlCharacters) {
  build("1");
  const std::string hash(64, 'a');
  // The first line is no real signature, which works because these runs pass no public key. The
  // version holds JSON escapes that turn into a raw escape character and a bell once the manifest
  // is parsed.
  auto body = [&](const std::string& path) {
    return "not checked\n{\"version\":\"v\\u001b]0;t\\u0007\",\"exe\":\"x\",\"files\":[{"
           "\"path\":\"" +
           path + "\",\"size\":1,\"sha256\":\"" + hash + "\",\"gz\":2}]}";
  };
  // The first path uses a JSON escape; the others hold the characters themselves as UTF-8. The
  // last has only a no-break space and an accented letter, which are no control characters and
  // must come through --json unchanged.
  const std::vector<std::string> hostile = {"esc\\u001b[2Jx", "del\u007fx", "csi\u009b31mx",
                                            "nbsp\u00a0\u00e9x"};
  for (const std::string& path : hostile) {
    put(work_, "hostile.signed", body(path));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"diff", outDir(), work_ / "hostile.signed"},
          std::vector<std::string>{"diff", "--json", outDir(), work_ / "hostile.signed"}}) {
      ToolRun r = run(args);
      ASSERT_EQ(r.code, 0) << r.out;
      // The last of these is U+009B in its two UTF-8 bytes. Looking for the byte 9b alone could
      // match inside some other character.
      for (const std::string raw : {"\x1b", "\x07", "\x7f", "\xc2\x9b"}) {
        EXPECT_EQ(r.out.find(raw), std::string::npos) << quote(path) << " " << quote(r.out);
      }
      if (args[1] != "--json") continue;
      rapidjson::Document doc;
      ASSERT_FALSE(doc.Parse(r.out.c_str()).HasParseError()) << quote(r.out);
      rapidjson::Document want;
      // The expected path is read from the manifest's own JSON, after the signature line, so
      // escaped and raw spellings are both compared in decoded form.
      want.Parse(body(path).substr(body(path).find('\n') + 1).c_str());
      EXPECT_EQ(std::string(doc["added"][0]["path"].GetString()),
                want["files"][0]["path"].GetString());
      // Parsing the report gives the control characters back: --json has to escape them, not drop
      // or replace them.
      EXPECT_EQ(std::string(doc["new"]["version"].GetString()), "v\x1b]0;t\x07");
    }
  }

  if (kPosix) {
    // The byte ff is not valid UTF-8, and file names can hold it on POSIX systems. RapidJSON
    // accepts broken encoding unless told to validate, hence the flag on the parse below.
    put(work_, "bad\xff.signed", body("p"));
    ToolRun r = run({"diff", "--json", outDir(), work_ / "bad\xff.signed"});
    ASSERT_EQ(r.code, 0) << r.out;
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(r.out.c_str());
    EXPECT_FALSE(doc.HasParseError()) << quote(r.out);
  }

  test::HttpServer server;
  // Here the escape character sits in the status line's reason, which the error message repeats.
  // It has to appear as the visible text \x1b.
  server.handle("/evil/manifest.signed",
                [&](test::Exchange& ex) { ex.respond(404, "\x1b[2J gone", {}, ""); });
  ToolRun refused = run({"diff", outDir(), server.url("/evil")});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("answered 404 \\x1b[2J gone"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find('\x1b'), std::string::npos) << quote(refused.err);

  // gc reads release copies and names in blobs/ that nobody checked.
  put(work_, "out/releases/000002.signed", body("p"));
  // Collects what this platform could put to the test, so that a failure message says which inputs
  // were in play. File names with control characters are tried on POSIX only.
  std::string names = "release versions";
  if (kPosix) {
    put(work_, "out/blobs/\x1b]0;owned\x07", "x");
    names += " and blob folder entries";
  }
  ToolRun gc = run({"gc", "--dry-run", outDir()});
  ASSERT_EQ(gc.code, 0) << gc.out;
  EXPECT_EQ(gc.out.find('\x1b'), std::string::npos) << names << ": " << quote(gc.out);
  EXPECT_NE(gc.out.find("000002.signed, version \"v\\x1b]0;t\\a\""), std::string::npos) << gc.out;
}

TEST_F(ReleasesTest, GcKeepsWhatTheKeptReleasesNameAndNothingElse) {
  std::vector<dist::Manifest> releases;
  // The three releases differ only in data/level.pak. Each names 5 blobs and shares four of them
  // with the others, so dropping release 1 frees exactly one blob.
  for (const std::string v : {"1", "2", "3"}) {
    put(game_, "data/level.pak", "level " + v);
    releases.push_back(build(v));
  }
  const std::string only1 = blobName(releases[0], "data/level.pak");
  const std::string blobs = platform::joinPath(outDir(), "blobs");
  // What gc must leave alone: names it does not make, a leftover of a
  // killed build, a link to a file outside that bears a blob's name.
  std::string upper = test::hashOf("x");
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  put(work_, "out/blobs/README.txt", "notes");
  put(work_, "out/blobs/" + upper + ".gz", "upper");
  // Begins with the full name of the one blob that gc will remove, so a match on the beginning of
  // a name would take this file too.
  put(work_, "out/blobs/" + only1 + ".tmp", "half");
  put(work_, "out/releases/notes.txt", "not a release");
  put(work_, "outside.gz", "precious");
  // Creating a link can fail on some systems, so the result is kept and only the check of the
  // report depends on it. No release names this hash, so as a plain file it would be up for
  // removal.
  const bool linked = static_cast<bool>(test::makeSymlink(
      work_ / "outside.gz", platform::joinPath(blobs, test::hashOf("outside") + ".gz"), false));
  const std::set<std::string> before = blobsThere();

  ToolRun dry = run({"gc", "--dry-run", outDir()});
  ASSERT_EQ(dry.code, 0) << dry.err;
  // Without --keep the two newest releases are kept besides the current manifest. Release 1 is
  // outside that, and its own level.pak is the one blob to go.
  EXPECT_TRUE(
      dry.out.starts_with("current manifest, version \"3\": all 5 blobs there\n"
                          "the 2 newest releases:\n"
                          "  000003.signed, version \"3\": all 5 blobs there, kept whole\n"
                          "  000002.signed, version \"2\": all 5 blobs there, kept whole\n"))
      << dry.out;
  EXPECT_NE(dry.out.find("would remove 1 blob, "), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("  " + only1 + "  "), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("left alone: blobs/README.txt (not a blob name)"), std::string::npos)
      << dry.out;
  EXPECT_EQ(blobsThere(), before);

  ToolRun gc = run({"gc", outDir()});
  ASSERT_EQ(gc.code, 0) << gc.err;
  EXPECT_TRUE(gc.out.ends_with("\nremoved 1 blob\n")) << gc.out;
  EXPECT_EQ(gc.err, "");
  // The expected set starts from everything that was there, stray files included, so one missing
  // entry too many fails the comparison.
  std::set<std::string> want = before;
  want.erase(only1);
  EXPECT_EQ(blobsThere(), want);
  EXPECT_EQ(read(work_ / "outside.gz"), "precious");
  if (linked) {
    EXPECT_NE(gc.out.find(" (a symbolic link)"), std::string::npos) << gc.out;
  }
  ToolRun verified = run({"verify", "--public-key", publicKey_, outDir()});
  EXPECT_EQ(verified.code, 0) << verified.out;

  // A release whose blob an earlier gc removed is no longer called kept.
  ToolRun wider = run({"gc", "--dry-run", "--keep", "3", outDir()});
  ASSERT_EQ(wider.code, 0) << wider.err;
  EXPECT_NE(wider.out.find("\n  000001.signed, version \"1\": 4 of its 5 blobs there, 1 missing, "
                           "not whole: it cannot be published again\n"),
            std::string::npos)
      << wider.out;
  EXPECT_EQ(wider.out.find("000001.signed, version \"1\": all"), std::string::npos) << wider.out;
  EXPECT_NE(wider.out.find("would remove 0 blobs, "), std::string::npos) << wider.out;

  // A release among the kept ones that cannot be read: nothing goes.
  put(work_, "out/releases/000004.signed", "garbage");
  ToolRun refused = run({"gc", "--keep", "1", outDir()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("000004.signed is among the 1 newest releases but is not a manifest"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(blobsThere(), want);

  // releases/ that gc cannot read as a folder of its own: nothing goes.
  const std::string releaseDir = platform::joinPath(outDir(), "releases");
  ASSERT_TRUE(platform::removeFile(platform::joinPath(releaseDir, "000004.signed")));
  ASSERT_TRUE(platform::setAside(releaseDir, work_ / "kept-releases").has_value());
  if (test::makeSymlink(work_ / "kept-releases", releaseDir, true)) {
    ToolRun linked = run({"gc", outDir()});
    EXPECT_EQ(linked.code, 1) << linked.err;
    EXPECT_NE(linked.err.find("releases is not a folder"), std::string::npos) << linked.err;
    EXPECT_EQ(blobsThere(), want);
    // Removes the link itself, so that a plain file can take its place.
    ASSERT_TRUE(platform::removeFile(releaseDir));
  }
  put(work_, "out/releases", "a file");
  ToolRun notDir = run({"gc", outDir()});
  EXPECT_EQ(notDir.code, 1) << notDir.err;
  EXPECT_NE(notDir.err.find("releases is not a folder"), std::string::npos) << notDir.err;
  EXPECT_EQ(blobsThere(), want);

  // Without any release, the current manifest still keeps its blobs.
  ASSERT_TRUE(platform::removeTree(platform::joinPath(outDir(), "releases")));
  // A missing releases/ is no error, unlike one that is not a folder. Release 2 is now named by
  // nothing, so its level.pak goes, while release 3 is held by manifest.signed.
  ASSERT_EQ(run({"gc", outDir()}).code, 0);
  want.erase(blobName(releases[1], "data/level.pak"));
  EXPECT_EQ(blobsThere(), want);
  EXPECT_EQ(run({"verify", "--public-key", publicKey_, outDir()}).code, 0);

  // With the current manifest gone as well, no blob would count as named, and going on would empty
  // the store. gc stops with the code for something it could not read.
  ASSERT_TRUE(platform::removeFile(platform::joinPath(outDir(), "manifest.signed")));
  ToolRun lost = run({"gc", outDir()});
  EXPECT_EQ(lost.code, 3);
  EXPECT_NE(lost.err.find("without the current manifest nothing is removed"), std::string::npos)
      << lost.err;
  EXPECT_EQ(blobsThere(), want);
}

}  // namespace
}  // namespace zelvar::publish
