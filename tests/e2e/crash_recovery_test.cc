// The real launcher killed at many points of an update (while it downloads,
// between the installs of files, while it saves its state, while it replaces
// itself) and then started again. After every kill the next start, even one
// that does not update, must find one release whole in the game directory,
// the old or the new, with a state file that names it; and the next run
// with the server healthy must leave exactly the new release with a valid
// state file, touch nothing outside the game directory and the launcher's
// own files, leave a launcher that runs, and start the game.
//
// Linux: a preloaded library (support/posix/fault_shim.c) kills the launcher
// just before its Nth change to the file system or wait for the disk, for
// every N that the update makes. The same again as a power cut: after the
// kill, every change that no wait for the disk covered is taken back
// (support/power_cut.h), and the state file must never vouch for a file
// whose content is not the one it names; from the end of the downloads on,
// each point also once more with only the data lost and every change of
// an entry kept. Windows, under Wine: the launcher
// and all it started are killed outright after a sweep of delays, while the
// server sends blobs slowly so that the delays spread over every phase; 8
// delays, or 40 with ZELVAR_FAULT_SWEEP=full. The counts are printed.
//
// The power cuts take every fifth point while blobs download, and every
// point after. In a build with AddressSanitizer both sweeps take a third of
// those points, unless ZELVAR_FAULT_SWEEP=full asks for all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "cmd/zelvar-launcher/partial_blob.h"
#include "cmd/zelvar-launcher/state.h"
#include "internal/platform/dir.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "tests/support/blobs.h"
#include "tests/support/distribution.h"
#include "tests/support/installation.h"
#include "tests/support/power_cut.h"
#include "tests/support/sandbox.h"
#include "tests/support/system.h"
#include "tests/support/test_paths.h"

namespace zelvar::test {
namespace {

using namespace std::chrono_literals;

constexpr char kSharedText[] = "one content in three places\n";

// A launcher built with AddressSanitizer takes seconds a run: there, every
// third kill point, unless the full sweep is asked for.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSanitizedStride = 3;
#else
constexpr long kSanitizedStride = 1;
#endif
// The power cuts take every point once the downloads are done, and every
// fifth before, where the notes of partial downloads repeat much the same
// changes; a build with AddressSanitizer three times fewer.
constexpr long kPowerStrideAfterDownloads = kSanitizedStride;
constexpr long kPowerStrideInDownloads = 5 * kSanitizedStride;

bool fullSweep() {
  std::optional<std::string> v = platform::getEnv("ZELVAR_FAULT_SWEEP");
  return v && *v == "full";
}

std::string programBytes(const std::string& name) {
  return platform::readFile(builtProgram(name)).value();
}

// A pack of 512 KiB that release 2 patches: assets that deflate and
// assets that do not.
std::string pack() {
  std::string out;
  for (uint32_t i = 0; i < 8; ++i) {
    std::string asset = noise(64 << 10, 10 + i);
    if (i % 2 == 0) {
      for (char& c : asset) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 4);
    }
    out += asset;
  }
  return out;
}

class CrashRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // One of the two ways to kill runs here; the other is skipped before
    // anything is staged.
    const std::string_view test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if ((test.starts_with("KilledAtEvery") || test.starts_with("PowerCut")) && !faultShim()) {
      GTEST_SKIP() << "no preloading here; the timed kills below stand in";
    }
    if (test.starts_with("KilledAfter") && faultShim()) {
      GTEST_SKIP() << "the kills at every change above are finer";
    }
    // Release 1, installed once; every kill point starts from a copy of it.
    stage(v1_, "bin/game.exe", programBytes("fake-game"), true);
    // Large enough that its download notes where it can go on from.
    stage(v1_, "data/big.bin", noise(9 << 20, 1));
    // Patched: release 2 changes it in two places.
    dist_.indexFrom(256 << 10);
    stage(v1_, "data/pack.bin", pack());
    stage(v1_, "data/changed.txt", "before\n");
    stage(v1_, "data/same.txt", "unchanged\n");
    stage(v1_, "old/gone.txt", "only in release 1\n");
    v1_.version = "1";
    v1_.exe = "bin/game.exe";
    dist_.publish("1", "bin/game.exe", "quick-launcher");
    dist_.serveOn(server_, [this](Exchange& ex, const std::string& rel, const std::string& body) {
      send(ex, rel, body);
    });
    {
      Sandbox first("quick-launcher");
      RunResult r = first.run({urlArg(), "--no-launch"});
      ASSERT_EQ(r.exitCode, 0) << r.out;
      ASSERT_EQ(installationDiff(first.gameDir(), v1_), "");
      installed_ = filesBelow(first.gameDir());
    }

    // Release 2 changes, adds and removes files and carries a new launcher.
    v2_ = v1_;
    v2_.version = "2";
    stage(v2_, "data/big.bin", noise(9 << 20, 2));
    const std::string pack1 = pack();
    stage(v2_, "data/pack.bin",
          pack1.substr(0, 100000) + noise(20000, 3) + pack1.substr(100000, 300000) + "EDIT" +
              pack1.substr(400004));
    stage(v2_, "data/changed.txt", "after\n");
    stage(v2_, "shared/a.txt", kSharedText);
    stage(v2_, "shared/deeper/b.txt", kSharedText);
    stage(v2_, "data/c.txt", kSharedText);
    dist_.remove("old/gone.txt");
    v2_.files.erase("old/gone.txt");
    dist_.publish("2", "bin/game.exe", "quick-launcher-b");
    newLauncher_ = programBytes("quick-launcher-b");
  }

  void stage(Release& r, const std::string& rel, const std::string& content, bool program = false) {
    if (program) {
      dist_.putProgram(rel, "fake-game");
    } else {
      dist_.put(rel, content);
    }
    r.files[rel] = content;
  }

  // Blobs go out in pieces with pauses while `slow_` is set.
  void send(Exchange& ex, const std::string& rel, const std::string& body) {
    if (!slow_ || !rel.starts_with("blobs/")) {
      respondAsFile(ex, body);
      return;
    }
    ex.head(200, "OK", {{"Content-Length", std::to_string(body.size())}});
    for (size_t pos = 0; pos < body.size(); pos += 64 * 1024) {
      if (!ex.write(std::string_view(body).substr(pos, 64 * 1024)) || !ex.pause(10ms)) return;
    }
  }

  std::string urlArg() const { return "--update-url=" + server_.url(kDistributionPath); }

  // A sandbox with release 1 installed and the player's own files beside it.
  std::unique_ptr<Sandbox> prepare() {
    auto box = std::make_unique<Sandbox>("quick-launcher");
    restoreInstallation(*box, installed_, v1_.exe);
    EXPECT_TRUE(platform::writeFile(platform::joinPath(box->dir(), "keep.txt"), "mine", 0644));
    EXPECT_TRUE(platform::makeDirs(platform::joinPath(box->dir(), "saves"), 0755));
    EXPECT_TRUE(platform::writeFile(
        platform::joinPath(platform::joinPath(box->dir(), "saves"), "1.sav"), "slot", 0644));
    return box;
  }

  // Whether a start after a kill that does not update finds one release
  // whole, with a state file that names it; otherwise what it found.
  std::string wholeAtStart(const Sandbox& box) {
    RunResult r = box.run({"--no-update", "--no-launch"});
    if (r.exitCode != 0) {
      return "the start after the kill ended with " + std::to_string(r.exitCode) + ":\n" + r.out;
    }
    Result<std::string> state = platform::readFile(box.gameFile(".zelvar-state.json"));
    std::string version = state ? decodeState(*state).version : "<no state>";
    std::string old = releaseDiff(box.gameDir(), v1_), now = releaseDiff(box.gameDir(), v2_);
    if (!old.empty() && !now.empty()) {
      return "neither release is whole at the next start: " + old + "; " + now;
    }
    const Release& found = old.empty() ? v1_ : v2_;
    if (version != found.version) {
      return "release " + found.version + " is whole, but the state names " + version;
    }
    return "";
  }

  // Whether the run after a kill recovered; otherwise what went wrong.
  std::string recovered(const Sandbox& box) {
    slow_ = false;
    RunResult r = box.run({urlArg()});
    if (r.exitCode != 0 || !r.out.ends_with("Игра запущена.\n")) {
      return "the run after the kill ended with " + std::to_string(r.exitCode) + ":\n" + r.out;
    }
    if (r.out.find("Зелвар — лаунчер quick-b\n") == std::string::npos) {
      return "the new launcher did not run:\n" + r.out;
    }
    if (std::string diff = installationDiff(box.gameDir(), v2_); !diff.empty()) return diff;
    Result<std::string> launcher = platform::readFile(box.launcherPath());
    if (!launcher || *launcher != newLauncher_) return "the launcher is not the new one";
    std::map<std::string, std::string> all = filesBelow(box.dir());
    if (all["keep.txt"] != "mine" || all["saves/1.sav"] != "slot") {
      return "the player's own files beside the launcher changed";
    }
    for (const auto& [rel, content] : all) {
      if (!rel.starts_with("game/") && !rel.starts_with("zelvar-launcher") &&
          !rel.starts_with("game-runs.jsonl") && rel != "keep.txt" && rel != "saves/1.sav") {
        return "made outside the game directory: " + rel;
      }
    }
    if (box.gameRuns(1).empty()) return "the game did not start";
    return "";
  }

  void report(const char* how, size_t tried, const std::vector<std::string>& failures) {
    std::printf("crash recovery (%s): %zu kill points tried, %zu recovered\n", how, tried,
                tried - failures.size());
    RecordProperty("kill_points", static_cast<int>(tried));
    RecordProperty("recovered", static_cast<int>(tried - failures.size()));
    for (const std::string& f : failures) ADD_FAILURE() << f;
  }

  HttpServer server_;
  Distribution dist_;
  Release v1_, v2_;
  std::map<std::string, std::string> installed_;  // release 1 with its state file
  std::string newLauncher_;
  std::atomic<bool> slow_{false};
};

// The launcher's changes to the file system that one run made, as the
// preloaded library logged them: "N op path" per line.
class ChangeLog {
 public:
  explicit ChangeLog(const std::string& path) {
    Result<std::string> text = platform::readFile(path);
    std::istringstream in(text ? *text : "");
    for (std::string line; std::getline(in, line);) lines_.push_back(line);
  }
  const std::vector<std::string>& lines() const { return lines_; }
  std::string at(long n) const {
    for (const std::string& l : lines_) {
      if (l.starts_with(std::to_string(n) + " ")) return l;
    }
    return std::to_string(n) + " ?";
  }
  // The first change to a path that belongs neither to the game directory
  // nor to the launcher's own files, or "".
  std::string outside(const Sandbox& box) const {
    for (const std::string& l : lines_) {
      std::istringstream words(l);
      std::string n, op, rest;
      words >> n >> op;
      std::getline(words, rest);
      rest = rest.substr(1);
      std::vector<std::string> paths;
      if (size_t arrow = rest.find(" -> "); arrow != std::string::npos) {
        paths = {rest.substr(0, arrow), rest.substr(arrow + 4)};
      } else if (rest != "-") {
        paths = {rest};
      }
      for (const std::string& p : paths) {
        bool own = p == box.launcherPath() || p == box.launcherPath() + ".new" ||
                   p == box.launcherPath() + ".new.part" || p == box.launcherPath() + ".old";
        if (!own && p != box.gameDir() && !p.starts_with(box.gameDir() + "/")) return l;
      }
    }
    return "";
  }

 private:
  std::vector<std::string> lines_;
};

// The blobs a killed run left in the temp area: those complete, and those
// begun with a record of how to go on.
struct LeftBlobs {
  std::set<std::string> complete, begun;
};

LeftBlobs leftIn(const Sandbox& box) {
  LeftBlobs left;
  Result<platform::Dir> temp = platform::Dir::open(box.gameFile(".zelvar-tmp"));
  if (!temp) return left;
  for (const platform::DirEntry& e : temp->list(platform::WalkInfo::kKindOnly)) {
    if (e.name.size() == 64 && e.info.isRegular) left.complete.insert(e.name);
    if (e.name.ends_with(kResumeSuffix) && loadPartial(*temp, e.name.substr(0, 64), INT64_MAX)) {
      left.begun.insert(e.name.substr(0, 64));
    }
  }
  return left;
}

// What the run after a kill asked of the server that it should not have: a
// blob the killed run had completed, or the whole of one it had begun and
// noted how to go on with.
std::string wasted(const std::vector<ServerRequest>& requests, const LeftBlobs& left) {
  for (const ServerRequest& r : requests) {
    size_t at = r.target.find("/blobs/");
    if (at == std::string::npos) continue;
    std::string hash = r.target.substr(at + 7, 64);
    if (left.complete.contains(hash)) return "downloaded again after it was complete: " + hash;
    if (left.begun.contains(hash) && platform::findHeader(r.headers, "Range") == nullptr) {
      return "downloaded again whole though begun: " + hash;
    }
  }
  return "";
}

// Runs of the launcher under the preloaded library, killed at a chosen
// change, and what a run that is never killed makes of them.
class KillSweep {
 public:
  explicit KillSweep(std::string shim) : shim_(std::move(shim)) {}

  // Runs the launcher of `box` against `args`, killed before its change
  // number `n` (0: never), logging its changes to `log`; `extra` goes to the
  // environment besides.
  RunResult run(const Sandbox& box, const std::vector<std::string>& args, long n,
                const std::string& log,
                const std::vector<std::pair<std::string, std::string>>& extra = {}) const {
    EXPECT_TRUE(platform::writeFile(counter(), std::string(8, '\0'), 0644));
    std::string asan = platform::getEnv("ASAN_OPTIONS").value_or("");
    RunOptions o;
    o.setEnv = {{"LD_PRELOAD", shim_},
                {"ZELVAR_FAULT_COUNTER", counter()},
                {"ZELVAR_FAULT_KILL_AT", std::to_string(n)},
                {"ZELVAR_FAULT_LOG", log},
                // The sanitizers' runtime need not come first in the process.
                {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}};
    o.setEnv.insert(o.setEnv.end(), extra.begin(), extra.end());
    return box.run(args, o);
  }
  // How many changes the last run made.
  long changes() const {
    std::string count = platform::readFile(counter()).value();
    long n;
    std::memcpy(&n, count.data(), sizeof n);
    return n;
  }
  std::string path(const std::string& name) const { return work_ / name; }

 private:
  std::string counter() const { return work_ / "counter"; }
  std::string shim_;
  TempDir work_;
};

TEST_F(CrashRecovery, KilledAtEveryChangeToTheDiskTheNextRunRecovers) {
  KillSweep sweep(*faultShim());
  // A run that is never killed tells how many changes the update makes.
  long total;
  {
    std::unique_ptr<Sandbox> box = prepare();
    size_t before = server_.requests().size();
    RunResult r = sweep.run(*box, {urlArg()}, 0, sweep.path("whole.log"));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    total = sweep.changes();
    // The pack was patched: ranges of its blob with an end were asked for.
    std::vector<ServerRequest> all = server_.requests();
    EXPECT_TRUE(std::any_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                            [](const ServerRequest& q) {
                              const std::string* range = platform::findHeader(q.headers, "Range");
                              return range != nullptr && !range->ends_with("-");
                            }))
        << r.out;
    ChangeLog log(sweep.path("whole.log"));
    ASSERT_EQ(log.lines().size(), static_cast<size_t>(total));
    EXPECT_EQ(log.outside(*box), "");
    ASSERT_EQ(recovered(*box), "");
  }
  ASSERT_GT(total, 25) << "the update should make many changes";

  std::vector<std::string> failures;
  const long stride = fullSweep() ? 1 : kSanitizedStride;
  size_t tried = 0;
  for (long n = 1; n <= total; n += stride, ++tried) {
    std::unique_ptr<Sandbox> box = prepare();
    std::string logPath = sweep.path("kill-" + std::to_string(n) + ".log");
    RunResult killed = sweep.run(*box, {urlArg()}, n, logPath);
    ChangeLog log(logPath);
    LeftBlobs left = leftIn(*box);
    std::string what = killed.exitCode == 0 ? "not killed" : wholeAtStart(*box);
    size_t before = server_.requests().size();
    if (what.empty()) what = recovered(*box);
    if (what.empty()) what = log.outside(*box);
    if (what.empty()) {
      std::vector<ServerRequest> all = server_.requests();
      what = wasted({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, left);
    }
    if (!what.empty()) failures.push_back("killed at " + log.at(n) + ": " + what);
  }
  report("every change to the disk", tried, failures);
}

// The same kills as a power cut: what the launcher had not waited for on
// the disk is lost with it, all of it or only the data. Whatever was lost,
// the state file never vouches for a file that holds other bytes than it
// names, and the next start finds one release whole.
TEST_F(CrashRecovery, PowerCutAtEveryChangeToTheDiskTheNextRunRecovers) {
  KillSweep sweep(*faultShim());
  long total;
  // The last change of the downloads: to a partial blob.
  long downloaded = 0;
  {
    std::unique_ptr<Sandbox> box = prepare();
    ASSERT_EQ(sweep.run(*box, {urlArg()}, 0, sweep.path("whole.log")).exitCode, 0);
    total = sweep.changes();
    ChangeLog log(sweep.path("whole.log"));
    for (long n = 1; n <= total; ++n) {
      if (log.at(n).find(kPartSuffix) != std::string::npos) downloaded = n;
    }
  }
  std::vector<std::string> failures;
  size_t tried = 0, lostSome = 0;
  auto cutAt = [&](long n, Lost how) {
    std::unique_ptr<Sandbox> box = prepare();
    const std::string name = (how == Lost::kData ? "data-" : "all-") + std::to_string(n);
    std::string logPath = sweep.path("cut-" + name + ".log");
    std::string powerLog = sweep.path("power-" + name + ".log");
    std::string stash = sweep.path("stash-" + name);
    ASSERT_TRUE(platform::makeDirs(stash, 0755));
    RunResult killed = sweep.run(*box, {urlArg()}, n, logPath, powerCutEnv(powerLog, stash));
    ChangeLog log(logPath);
    std::string what = killed.exitCode == 0 ? "not killed" : "";
    if (what.empty()) {
      Result<size_t> lost = cutPower(powerLog, box->dir(), how);
      if (!lost) what = "the power cut failed: " + lost.error().message();
      lostSome += lost && *lost > 0 ? 1 : 0;
    }
    if (what.empty()) what = falseVouch(box->gameDir());
    if (what.empty()) what = wholeAtStart(*box);
    if (what.empty()) what = falseVouch(box->gameDir());
    if (what.empty()) what = recovered(*box);
    if (!what.empty()) {
      failures.push_back(std::string(how == Lost::kData ? "data lost" : "power cut") + " at " +
                         log.at(n) + ": " + what);
    }
    (void)platform::removeTree(stash);
    ++tried;
  };
  for (long n = 1; n <= total;) {
    cutAt(n, Lost::kEverything);
    // Once the installs are near, also a cut that keeps every entry and
    // loses the data: a file renamed into place before its data was waited
    // for then holds zeros.
    if (n >= downloaded) cutAt(n, Lost::kData);
    n += fullSweep() ? 1 : n < downloaded ? kPowerStrideInDownloads : kPowerStrideAfterDownloads;
  }
  // A model that never loses anything tests nothing.
  EXPECT_GT(lostSome, tried / 2);
  report("a power cut at every change to the disk", tried, failures);
}

TEST_F(CrashRecovery, KilledAfterASweepOfDelaysTheNextRunRecovers) {
  // How long a whole update takes: the shorter of two, since the first
  // start of a program in a fresh Wine is slower than those that follow.
  std::chrono::milliseconds whole = std::chrono::hours(1);
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<Sandbox> box = prepare();
    slow_ = true;
    auto start = std::chrono::steady_clock::now();
    RunResult r = box->run({urlArg()});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    whole = std::min(whole, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start));
  }
  const int points = fullSweep() ? 40 : 8;

  std::vector<std::string> failures;
  int killedRuns = 0;
  for (int i = 1; i <= points; ++i) {
    std::unique_ptr<Sandbox> box = prepare();
    RunOptions o;
    o.killAfter = whole * i / (points + 1);
    slow_ = true;
    RunResult killed = box->run({urlArg()}, o);
    killedRuns += killed.killed ? 1 : 0;
    // Where the run was when it died: its last line of text.
    std::string last = killed.out.substr(killed.out.find_last_of('\n', killed.out.size() - 2) + 1);
    std::printf("  after %lld of %lld ms: %s at \"%s\"\n",
                static_cast<long long>(o.killAfter->count()), static_cast<long long>(whole.count()),
                killed.killed ? "killed" : "ran to its end",
                last.substr(0, last.find('\r')).c_str());
    std::string what = wholeAtStart(*box);
    if (what.empty()) what = recovered(*box);
    if (!what.empty()) {
      failures.push_back("killed after " + std::to_string(o.killAfter->count()) + " ms: " + what);
    }
  }
  // Delays that outlast the run test nothing.
  EXPECT_GE(killedRuns, points / 2);
  report("a sweep of delays", static_cast<size_t>(points), failures);
}

}  // namespace
}  // namespace zelvar::test
