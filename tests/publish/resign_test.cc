// Release numbers and expiry as the publisher writes them: numbers only grow
// within an output folder, whoever signed its manifests; `resign` signs the
// current release again, touching nothing else, and a killed one leaves a
// manifest that verifies.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/zelvar-publish/guards.h"
#include "cmd/zelvar-publish/publish.h"
#include "cmd/zelvar-publish/releases.h"
#include "cmd/zelvar-publish/signing_key.h"
#include "internal/base/format.h"
#include "internal/dist/utc_time.h"
#include "tests/publish/fixture.h"
#include "tests/support/run_captured.h"
#include "tests/support/test_paths.h"

namespace zelvar::publish {
namespace {

// Whole seconds since the Unix epoch, the unit of Manifest::expires. The fraction is cut off, so a
// reading taken before a run is not later than the one the run takes itself.
int64_t nowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

class ReleaseNumberTest : public PublishTest {
 protected:
  std::string otherKey() const { return work_ / "other.key"; }
  std::string manifestPath() const { return platform::joinPath(outDir(), "manifest.signed"); }
  // The manifest in OUTDIR, decoded whoever signed it.
  dist::Manifest current() const {
    // The null key skips the signature check, which lets the numbering test read manifests signed
    // by either key. Tests that care about the signature use verifyOut instead.
    Result<dist::Manifest> m = decodeRelease(manifestPath(), read(manifestPath()), nullptr);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : dist::Manifest{};
  }
};

TEST_F(ReleaseNumberTest, NumbersOnlyGrowWithinAnOutputFolder) {
  ASSERT_EQ(run({"keygen", otherKey()}).code, 0);
  // What happens to the output folder just before the next build. The two build steps leave it
  // alone and differ only in the key that signs.
  enum class Step { kBuild, kBuildNewKey, kDeleteManifest, kDeleteFolder, kOldStyleCopy };
  struct Case {
    Step step;
    int64_t want;  // the number of the manifest built next
  };
  // The order matters: all steps work on one output folder, and each number follows from what the
  // earlier steps left there. Deleting the manifest after 5 still gives 6, and the copy with
  // release 42 gives 43.
  const std::vector<Case> cases = {
      {Step::kBuild, 1},
      {Step::kBuild, 2},
      {Step::kBuild, 3},
      // Signed by another key: its number is read all the same.
      {Step::kBuildNewKey, 4},
      {Step::kBuild, 5},  // the first key again, with --new-key below
      // The current manifest gone, the copies in releases/ still count.
      {Step::kDeleteManifest, 6},
      // A copy numbered far ahead (by hand, say) raises the next number.
      {Step::kOldStyleCopy, 43},
      {Step::kDeleteFolder, 1},
  };
  int n = 0;
  // Whether the current manifest was signed by the other key. If so, the next build, which uses
  // the first key again, has to set newKey as well. It is updated at the end of each step, so it
  // describes the step before.
  bool otherSigned = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(++n);
    BuildOptions o = options();
    o.version = "v" + std::to_string(n);
    o.newKey = otherSigned;
    if (c.step == Step::kBuildNewKey) {
      o.keyFile = otherKey();
      o.newKey = true;
    }
    if (c.step == Step::kDeleteManifest) {
      ASSERT_TRUE(platform::removeFile(manifestPath()));
    }
    if (c.step == Step::kDeleteFolder) {
      ASSERT_TRUE(platform::removeTree(outDir()));
    }
    if (c.step == Step::kOldStyleCopy) {
      // The body of the current manifest with release 42, under a copy's
      // name that is not the highest.
      std::string bytes = read(manifestPath());
      const size_t at = bytes.find("\"release\":");
      ASSERT_NE(at, std::string::npos);
      // Replaces the number up to the following comma. The signature no longer fits the body, yet
      // the number must count all the same. The name 000000 is the lowest possible, so 43 can come
      // only from the 42 inside the file.
      bytes = bytes.substr(0, at) + "\"release\":42" + bytes.substr(bytes.find(',', at));
      put(work_, "out/releases/000000.signed", bytes);
    }
    Result<BuildReport> r = buildDistribution(o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->release, c.want);
    EXPECT_EQ(current().release, c.want);
    otherSigned = c.step == Step::kBuildNewKey;
  }
}

TEST_F(ReleaseNumberTest, ExpiresInWritesThatManyDaysFromNow) {
  struct Case {
    std::vector<std::string> extra;
    std::optional<int64_t> days;  // nullopt: no "expires" at all
  };
  // Covers the default and both spellings of the option, with the value as the next argument and
  // after an equals sign.
  const std::vector<Case> cases = {
      {{}, std::nullopt}, {{"--expires-in", "1"}, 1}, {{"--expires-in=30"}, 30}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"build", "--key", keyFile(),      "--version",
                                     "1",     "--exe", "bin/game.exe", "--quiet"};
    // The options go in before the two folders, which come last on the command line.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(game_.path());
    args.push_back(outDir());
    // The tool reads the clock itself at some moment between these two readings, so the expiry is
    // checked against a range instead of one exact second.
    const int64_t before = nowSeconds();
    ToolRun r = run(args);
    const int64_t after = nowSeconds();
    ASSERT_EQ(r.code, 0) << r.err;
    const dist::Manifest m = current();
    EXPECT_EQ(m.expires.has_value(), c.days.has_value());
    // Looks at the raw text as well: without the option the member must be absent, not present
    // with an empty value.
    EXPECT_EQ(read(manifestPath()).find("\"expires\"") != std::string::npos, c.days.has_value());
    if (c.days) {
      // A day is 86400 seconds, so 30 days add 2592000 to the time of the run.
      EXPECT_GE(*m.expires, before + *c.days * 86400);
      EXPECT_LE(*m.expires, after + *c.days * 86400);
      EXPECT_NE(r.out.find("expires " + dist::formatUTCTime(*m.expires)), std::string::npos)
          << r.out;
    } else {
      EXPECT_NE(r.out.find("never expires"), std::string::npos) << r.out;
    }
  }
  // Both commands must turn these down as usage errors: zero, a negative number, one that is too
  // large, a fraction and an empty value.
  for (const std::string bad : {"0", "-1", "36501", "1.5", ""}) {
    EXPECT_EQ(run({"build", "--key", keyFile(), "--version", "1", "--exe", "bin/game.exe",
                   "--expires-in", bad, game_.path(), outDir()})
                  .code,
              kExitUsage)
        << bad;
    EXPECT_EQ(run({"resign", "--key", keyFile(), "--expires-in", bad, outDir()}).code, kExitUsage)
        << bad;
  }
}

TEST_F(ReleaseNumberTest, ResignRaisesTheNumberAndExpiryAndTouchesNothingElse) {
  put(work_, "launcher.exe", "MZ launcher");
  BuildOptions o = options();
  o.launcherFile = work_ / "launcher.exe";
  // This is release 1. The options keep the launcher, so the second build carries it as well and
  // resign has a launcher entry to preserve.
  ASSERT_TRUE(buildDistribution(o));
  o.version = "2";
  put(game_, "new", "new content");
  ASSERT_TRUE(buildDistribution(o));
  const dist::Manifest before = current();
  ASSERT_EQ(before.release, 2);
  // Names and bytes of every blob and copy before resign runs, so that the comparisons below
  // notice a changed file as well as an added or missing one.
  const auto blobsBefore = filesBelow(platform::joinPath(outDir(), "blobs"));
  const auto copiesBefore = filesBelow(platform::joinPath(outDir(), kReleasesDir));

  // Another key, and a manifest the launcher would refuse, are refused;
  // nothing is written.
  ASSERT_EQ(run({"keygen", otherKey()}).code, 0);
  const std::string signedBefore = read(manifestPath());
  ToolRun wrong = run({"resign", "--key", otherKey(), "--expires-in", "7", outDir()});
  EXPECT_EQ(wrong.code, kExitFaults) << wrong.err;
  EXPECT_NE(wrong.err.find("does not verify"), std::string::npos) << wrong.err;
  EXPECT_EQ(read(manifestPath()), signedBefore);
  EXPECT_EQ(filesBelow(platform::joinPath(outDir(), kReleasesDir)), copiesBefore);
  // With no folder there to sign, the command must not succeed; which failure code it gives is
  // left open.
  EXPECT_NE(run({"resign", "--key", keyFile(), "--expires-in", "7", work_ / "none"}).code, kExitOk);

  // Two rounds, giving releases 3 and 4. The first signs a manifest without an expiry, the second
  // one that already has it and must get a new one.
  for (int round = 1; round <= 2; ++round) {
    const int64_t start = nowSeconds();
    ToolRun r = run({"resign", "--key", keyFile(), "--expires-in", "7", outDir()});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    Result<dist::Manifest> m = verifyOut();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->release, 2 + round);
    ASSERT_TRUE(m->expires);
    EXPECT_GE(*m->expires, start + 7 * 86400);
    EXPECT_LE(*m->expires, nowSeconds() + 7 * 86400);
    EXPECT_EQ(m->version, before.version);
    // The version and creation time still describe the original build; only the release number and
    // the expiry move.
    EXPECT_EQ(m->created, before.created);
    EXPECT_TRUE(sameContent(*m, before));
    // Stops here if the counts differ, because the loop below indexes both lists with the same
    // position.
    ASSERT_EQ(m->files.size(), before.files.size());
    for (size_t i = 0; i < m->files.size(); ++i)
      EXPECT_EQ(m->files[i].gzSize, before.files[i].gzSize);
    ASSERT_TRUE(m->launcher);
    EXPECT_EQ(m->launcher->gzSize, before.launcher->gzSize);
    // Blobs byte for byte; earlier copies as they were, one copy added
    // that is the new manifest.
    EXPECT_EQ(filesBelow(platform::joinPath(outDir(), "blobs")), blobsBefore);
    const auto copies = filesBelow(platform::joinPath(outDir(), kReleasesDir));
    // There were two copies before, so three after the first round and four after the second.
    EXPECT_EQ(copies.size(), copiesBefore.size() + round);
    for (const auto& [name, bytes] : copiesBefore) EXPECT_EQ(copies.at(name), bytes);
    // The map is sorted by name and the names are numbers padded with zeros, so the last entry is
    // the newest copy.
    EXPECT_EQ(copies.rbegin()->second, read(manifestPath()));
    ToolRun verified = run({"verify", "--public-key", publicKey_, outDir()});
    EXPECT_EQ(verified.code, 0) << verified.out;
    EXPECT_NE(verified.out.find(
                  format("release %d, expires %s", 2 + round, dist::formatUTCTime(*m->expires))),
              std::string::npos)
        << verified.out;
  }
  // A build after resign goes on numbering.
  o.version = "3";
  Result<BuildReport> next = buildDistribution(o);
  ASSERT_TRUE(next) << next.error().message();
  // Two builds and two resigns have used 1 to 4.
  EXPECT_EQ(next->release, 5);
}

TEST_F(ReleaseNumberTest, DiffTellsNumbersAndWhenNewIsNotAbove) {
  BuildOptions o = options();
  ASSERT_TRUE(buildDistribution(o));
  // Only the second release gets an expiry, so each report can be checked for both forms, "never
  // expires" and a date.
  o.expiresInDays = 2;
  o.version = "2";
  ASSERT_TRUE(buildDistribution(o));
  const std::string first = platform::joinPath(outDir(), "releases/000001.signed");
  struct Case {
    std::string from, to;
    bool grows;
  };
  // The last case compares release 2 with itself: an equal number is not above, so it is reported
  // like a step backwards.
  const std::vector<Case> cases = {
      {first, outDir(), true}, {outDir(), first, false}, {outDir(), outDir(), false}};
  for (const Case& c : cases) {
    ToolRun text = run({"diff", "--public-key", publicKey_, c.from, c.to});
    ASSERT_EQ(text.code, kExitOk) << text.err;
    const bool withFirst = c.from == first || c.to == first;
    // Compares two booleans: the line has to be there when release 1 is one of the sides and
    // absent when it is not.
    EXPECT_EQ(text.out.find("release 1, never expires") != std::string::npos, withFirst)
        << text.out;
    EXPECT_NE(text.out.find("release 2, expires " + dist::formatUTCTime(*current().expires)),
              std::string::npos)
        << text.out;
    // The warning must be missing exactly when the number grows.
    EXPECT_EQ(text.out.find("is not above") == std::string::npos, c.grows) << text.out;
    ToolRun json = run({"diff", "--json", c.from, c.to});
    ASSERT_EQ(json.code, kExitOk) << json.err;
    EXPECT_NE(json.out.find(c.grows ? "\"releaseGrows\":true" : "\"releaseGrows\":false"),
              std::string::npos)
        << json.out;
    // The JSON report writes a missing expiry as null, where the manifest itself leaves the member
    // out.
    EXPECT_EQ(json.out.find("\"release\":1,\"expires\":null") != std::string::npos, withFirst)
        << json.out;
  }
}

TEST_F(ReleaseNumberTest, ExpiredManifestIsAFaultOfVerify) {
  ASSERT_TRUE(buildDistribution(options()));
  // The body with an expiry in the past, signed with the same key.
  std::string bytes = read(manifestPath());
  // Skips the line feed and the opening brace of the old body, because the new text brings its own
  // brace. This relies on the default options writing no expiry, or the member would appear twice.
  const std::string body =
      "{\"expires\":\"2001-01-01T00:00:00Z\"," + bytes.substr(bytes.find('\n') + 2);
  Result<SigningKey> key = SigningKey::load(keyFile());
  ASSERT_TRUE(key);
  // The signature is valid for the changed body, so the fault that verify reports can only be the
  // expiry.
  Result<std::string> resigned = signRelease(*key, body);
  ASSERT_TRUE(resigned) << resigned.error().message();
  ASSERT_TRUE(platform::writeFile(manifestPath(), *resigned, 0644));
  ToolRun r = run({"verify", "--public-key", publicKey_, outDir()});
  EXPECT_EQ(r.code, kExitFaults) << r.out;
  EXPECT_NE(r.out.find("expired at 2001-01-01T00:00:00Z"), std::string::npos) << r.out;
  // resign brings it back.
  ASSERT_EQ(run({"resign", "--key", keyFile(), "--expires-in", "1", outDir()}).code, kExitOk);
  EXPECT_EQ(run({"verify", "--public-key", publicKey_, outDir()}).code, kExitOk);
}

TEST_F(ReleaseNumberTest, KilledResignLeavesTheOldOrTheNewManifest) {
  ASSERT_TRUE(buildDistribution(options()));
  // Runs the built program as a process of its own, since it has to be killed at an arbitrary
  // moment.
  test::RunOptions resign;
  resign.args = {
      platform::joinPath(test::kBuildDir, std::string("zelvar-publish") + test::kExecutableSuffix),
      "resign",
      "--key",
      keyFile(),
      "--expires-in",
      "3",
      outDir()};
  int64_t last = 1;
  int killed = 0;
  // Doubles from 1 ms to 1024 ms, eleven runs. The short delays aim to stop a run midway, and the
  // long ones give it time to finish.
  for (auto delay = std::chrono::milliseconds(1); delay.count() < 2000; delay *= 2) {
    resign.killAfter = delay;
    Result<test::RunResult> r = test::runCaptured(resign);
    ASSERT_TRUE(r) << r.error().message();
    if (r->killed) ++killed;
    // The exit code says something about resign only when the run ended by itself.
    if (!r->killed) {
      EXPECT_EQ(r->exitCode, 0) << r->out;
    }
    // Whatever the moment, the manifest verifies and is the one before or
    // a newer one.
    Result<dist::Manifest> m = verifyOut();
    ASSERT_TRUE(m) << delay.count() << " ms: " << m.error().message();
    ASSERT_TRUE(m->release);
    // An equal number means that the run was stopped before it replaced the manifest. A lower one
    // would mean that the folder had gone back to an earlier release.
    EXPECT_GE(*m->release, last);
    last = *m->release;
  }
  // At least one run got as far as replacing the manifest; otherwise the loop would have shown
  // only that killed runs change nothing.
  EXPECT_GT(last, 1);
  // A copy left by a killed run still only raises the next number.
  ToolRun r = run({"resign", "--key", keyFile(), "--expires-in", "3", outDir()});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  EXPECT_GT(*verifyOut()->release, last);
  // How many runs are killed depends on the speed of the machine, so the count is printed and not
  // checked.
  std::cout << killed << " of the resign runs were killed\n";
}

}  // namespace
}  // namespace zelvar::publish
