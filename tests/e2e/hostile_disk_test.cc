// The real launcher on disks that make trouble: read-only game files, a
// disk that fills up during the update, names with Cyrillic letters and
// spaces all the way from the launcher's folder down, paths longer than the
// old Windows limit of 260 characters, and symbolic links in the game
// directory. Whatever happens, nothing installed is lost that the update did
// not replace, and the game starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <set>

#include "internal/base/format.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "tests/support/blobs.h"
#include "tests/support/distribution.h"
#include "tests/support/installation.h"
#include "tests/support/sandbox.h"
#include "tests/support/system.h"

namespace zelvar::test {
namespace {

// The launcher's folder below the sandbox, as a player might name it.
constexpr char kFolder[] = "Мои игры/Зелвар 2";
constexpr char kMap[] = "Данные игры/карта 1.bin";
constexpr char kNotes[] = "Данные игры/заметки игрока.txt";
constexpr size_t kMapSize = 300000;

// A path of about 280 characters below the game directory.
std::string longPath() {
  std::string rel = "long";
  for (int i = 0; i < 6; ++i) rel += "/" + std::string(40, 'd');
  return rel + "/the end of a long path.txt";
}

class HostileDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    v1_.version = "1";
    v1_.exe = "bin/game.exe";
    stage(v1_, "bin/game.exe", "", true);
    stage(v1_, kMap, noise(kMapSize, 1));
    stage(v1_, kNotes, "unchanged\n");
    stage(v1_, "data/changed.txt", "before\n");
    stage(v1_, "old/gone.txt", "only in release 1\n");
    dist_.publish("1", "bin/game.exe");
    dist_.serveOn(server_);
    {
      Sandbox first("quick-launcher", kFolder);
      RunResult r = first.run({urlArg(), "--no-launch"});
      ASSERT_EQ(r.exitCode, 0) << r.out;
      ASSERT_EQ(installationDiff(first.gameDir(), v1_), "");
      installed_ = filesBelow(first.gameDir());
    }

    v2_ = v1_;
    v2_.version = "2";
    stage(v2_, kMap, noise(kMapSize, 2));
    stage(v2_, "data/changed.txt", "after\n");
    stage(v2_, "новая папка/файл с пробелами.txt", "new\n");
    stage(v2_, longPath(), "far down\n");
    // One content at two paths: one of them gets a copy.
    stage(v2_, "data/copy-a.txt", "shared\n");
    stage(v2_, "data/copy-b.txt", "shared\n");
    dist_.remove("old/gone.txt");
    v2_.files.erase("old/gone.txt");
    dist_.publish("2", "bin/game.exe");
  }

  void stage(Release& r, const std::string& rel, const std::string& content, bool program = false) {
    if (program) {
      dist_.putProgram(rel, "fake-game");
      r.files[rel] = platform::readFile(builtProgram("fake-game")).value();
    } else {
      dist_.put(rel, content);
      r.files[rel] = content;
    }
  }

  std::string urlArg() const { return "--update-url=" + server_.url(kDistributionPath); }

  // A sandbox with release 1 installed.
  std::unique_ptr<Sandbox> prepare() {
    auto box = std::make_unique<Sandbox>("quick-launcher", kFolder);
    restoreInstallation(*box, installed_, "bin/game.exe");
    return box;
  }

  // Every file of release 1 is still there as it was, unless release 2
  // replaced it (then it is either version) or dropped it (then it may be
  // gone).
  void nothingLost(const Sandbox& box) {
    std::map<std::string, std::string> now = filesBelow(box.gameDir());
    for (const auto& [rel, before] : v1_.files) {
      auto later = v2_.files.find(rel);
      auto it = now.find(rel);
      if (later == v2_.files.end()) {
        EXPECT_TRUE(it == now.end() || it->second == before) << rel;
      } else {
        ASSERT_NE(it, now.end()) << rel << " is gone";
        EXPECT_TRUE(it->second == before || it->second == later->second) << rel;
      }
    }
  }

  using Plant = std::function<Status(const Sandbox&, const TempDir& outside)>;

  // What a folder of the player's outside the game holds: each file's
  // content (its hash, for a program) and permissions.
  static std::map<std::string, std::string> outsideState(const TempDir& outside) {
    std::map<std::string, std::string> state = filesBelow(outside.path());
    for (auto& [rel, content] : state) {
      if (content.size() > 100) content = hashOf(content);
      content += " (" + permissionsOf(outside / platform::fromSlash(rel)) + ")";
    }
    return state;
  }

  // Release 1 with `plant` done to it, beside a folder of the player's that
  // holds files under the names the release uses: the update completes as
  // on a clean disk, nothing outside changes, and the game starts. Skipped
  // with a message when the planting fails. Under Wine, `staysUnderWine`
  // (a stale file alone in its folder, or a folder) may stay: Wine cannot
  // remove a read-only file that has other names without taking the flag
  // away, as Windows before 10 1809 cannot.
  void updatesAsOnACleanDisk(const char* name, const Plant& plant,
                             const char* staysUnderWine = nullptr) {
    SCOPED_TRACE(name);
    std::unique_ptr<Sandbox> box = prepare();
    TempDir outside;
    ASSERT_TRUE(platform::writeFile(outside / "precious.txt", "keep me\n", 0644));
    ASSERT_TRUE(platform::writeFile(outside / "карта 1.bin", "the player's map\n", 0644));
    ASSERT_TRUE(platform::writeFile(outside / "gone.txt", "the player's own\n", 0644));
    ASSERT_TRUE(platform::writeFile(outside / hashOf(v2_.files[kMap]), "not a blob\n", 0644));
    if (Status s = plant(*box, outside); !s) {
      std::cout << "skipped \"" << name << "\": " << s.error().message() << "\n";
      return;
    }
    const std::map<std::string, std::string> before = outsideState(outside);
    RunOptions o;
    o.timeout = std::chrono::seconds(60);
    RunResult r = box->run({urlArg()}, o);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.ends_with("Обновлено.\nИгра запущена.\n")) << r.out;
    EXPECT_EQ(outsideState(outside), before);
    if (staysUnderWine != nullptr && runsUnderWine()) {
      const std::string stale = box->gameFile(staysUnderWine);
      if (Result<platform::FileInfo> there = platform::statPath(stale); there && there->isDir) {
        std::cout << "\"" << name << "\": " << staysUnderWine << " stayed\n";
        ASSERT_TRUE(platform::removeTree(stale));
      } else if (there) {
        std::cout << "\"" << name << "\": " << staysUnderWine << " stayed\n";
        ASSERT_TRUE(platform::removeFile(stale));
        // And so did its folder.
        ASSERT_TRUE(platform::removeEmptyDir(platform::dirName(stale)));
      }
    }
    EXPECT_EQ(installationDiff(box->gameDir(), v2_), "");
    std::vector<GameRun> runs = box->gameRuns(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].exe, box->gameFile("bin/game.exe"));
  }

  HttpServer server_;
  Distribution dist_;
  Release v1_, v2_;
  std::map<std::string, std::string> installed_;  // release 1 with its state file
};

TEST_F(HostileDisk, CyrillicNamesWithSpacesAndALongPath) {
  std::unique_ptr<Sandbox> box = prepare();
  RunResult r = box->run({urlArg()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.ends_with("Обновлено.\nИгра запущена.\n")) << r.out;
  EXPECT_EQ(installationDiff(box->gameDir(), v2_), "");
  EXPECT_GT(box->gameFile(longPath()).size(), 300u);
  std::vector<GameRun> runs = box->gameRuns(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].exe, box->gameFile("bin/game.exe"));
}

TEST_F(HostileDisk, ReadOnlyGameFilesAreReplacedOrKept) {
  std::unique_ptr<Sandbox> box = prepare();
  // A game executable that cannot be written is no running game.
  for (const char* rel : {kMap, kNotes, "data/changed.txt", "old/gone.txt", "bin/game.exe"}) {
    ASSERT_TRUE(makeReadOnly(box->gameFile(rel)));
  }
  RunResult r = box->run({urlArg()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.ends_with("Обновлено.\nИгра запущена.\n")) << r.out;
  EXPECT_EQ(installationDiff(box->gameDir(), v2_), "");
}

// Linux only: the preloaded library stands in for the full disk (a file
// system of a chosen size cannot be mounted without privileges).
TEST_F(HostileDisk, DiskFullDuringTheUpdate) {
  std::optional<std::string> shim = faultShim();
  if (!shim) GTEST_SKIP() << "no preloading here";
  // In the player's words, the OS's code kept for support.
  const std::string full = "записать: на диске нет места (28)";
  // What the update writes before its state file: each fetched file once.
  // Once the map has filled the disk, any of them may be the first to fail.
  int64_t fetched = 0;
  std::vector<std::string> downloadErrors;
  for (const auto& [rel, content] : v2_.files) {
    auto old = v1_.files.find(rel);
    if (old == v1_.files.end() || old->second != content) {
      fetched += static_cast<int64_t>(content.size());
      downloadErrors.push_back(rel + ": " + full);
    }
  }
  // The line ahead tells what the update needs: every fetched file whole.
  const std::string needed = format("на диске не хватает места (обновлению нужно %.1f МБ): ",
                                    static_cast<double>(fetched) / 1048576.0);
  for (std::string& e : downloadErrors) e = needed + e;
  const struct {
    const char* name;
    int64_t room;
    std::vector<std::string> errors;  // what may follow "Обновить не удалось: "
  } cases[] = {
      {"while the map downloads", 100000, downloadErrors},
      // Saved as the installs are vouched for: the same line.
      {"while the state is saved", fetched, {needed + full}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Sandbox> box = prepare();
    RunOptions o;
    o.setEnv = {{"LD_PRELOAD", *shim}, {"ZELVAR_FAULT_SPACE", std::to_string(c.room)}};
    std::string asan = platform::getEnv("ASAN_OPTIONS").value_or("");
    o.setEnv.emplace_back("ASAN_OPTIONS",
                          asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0");
    const size_t askedBefore = blobRequests(server_).size();
    RunResult r = box->run({urlArg()}, o);
    EXPECT_EQ(r.exitCode, 0);
    // A full disk is not tried again: each attempt would download its blob
    // for nothing.
    const std::vector<std::string> asked = blobRequests(server_);
    const std::set<std::string> once(asked.begin() + static_cast<ptrdiff_t>(askedBefore),
                                     asked.end());
    EXPECT_EQ(once.size(), asked.size() - askedBefore);
    EXPECT_TRUE(std::any_of(c.errors.begin(), c.errors.end(), [&](const std::string& e) {
      return r.out.find("\nОбновить не удалось: " + e + "\n") != std::string::npos;
    })) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nЗапускаю имеющуюся версию (1)…\nИгра запущена.\n")) << r.out;
    nothingLost(*box);
    EXPECT_EQ(box->gameRuns(1).size(), 1u);

    // Room again: the next run completes the update.
    RunResult good = box->run({urlArg()});
    EXPECT_EQ(good.exitCode, 0) << good.out;
    EXPECT_EQ(installationDiff(box->gameDir(), v2_), "");
  }
}

// Free space is checked before the first byte is downloaded: too little
// gives one line with both figures and the installed game, with nothing
// fetched; enough goes on. A disk that fills all the same (here, on Linux,
// the preloaded library's: the launcher believes it has room) leaves no
// file of the pass behind, partial or whole, a large blob's notes for going
// on included, so that the disk has its room back; the old release stays
// whole. The test's launcher believes ZELVAR_TEST_FREE_SPACE.
TEST_F(HostileDisk, SpaceIsCheckedBeforeTheDownload) {
  // Large enough to be resumed, so that a cut fetch would keep its part.
  stage(v2_, "data/big.pak", noise(9 << 20, 3));
  dist_.publish("2", "bin/game.exe");
  const std::string plenty = std::to_string(int64_t{1} << 40);
  const struct {
    const char* name;
    std::string freeSpace;
    int64_t room;  // what the disk really takes, -1: no limit
  } cases[] = {
      {"enough", plenty, -1},
      {"too little", std::to_string(1 << 20), -1},
      {"fills anyway", plenty, 4 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Sandbox> box = prepare();
    RunOptions o;
    o.setEnv = {{"ZELVAR_TEST_FREE_SPACE", c.freeSpace}};
    if (c.room >= 0) {
      std::optional<std::string> shim = faultShim();
      if (!shim) {
        std::cout << "skipped \"" << c.name << "\": no preloading here\n";
        continue;
      }
      std::string asan = platform::getEnv("ASAN_OPTIONS").value_or("");
      o.setEnv.insert(o.setEnv.end(), {{"LD_PRELOAD", *shim},
                                       {"ZELVAR_FAULT_SPACE", std::to_string(c.room)},
                                       {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") +
                                                            "verify_asan_link_order=0"}});
    }
    const size_t fetchedBefore = blobRequests(server_).size();
    RunResult r = box->run({urlArg()}, o);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(box->gameRuns(1).size(), 1u);
    if (c.freeSpace == plenty && c.room < 0) {
      EXPECT_TRUE(r.out.ends_with("Обновлено.\nИгра запущена.\n")) << r.out;
      EXPECT_EQ(installationDiff(box->gameDir(), v2_), "");
      continue;
    }
    EXPECT_TRUE(r.out.ends_with("\nЗапускаю имеющуюся версию (1)…\nИгра запущена.\n")) << r.out;
    EXPECT_EQ(releaseDiff(box->gameDir(), v1_), "");
    EXPECT_FALSE(platform::lstatPath(box->gameFile(".zelvar-tmp"))) << "the pass left files";
    if (c.room < 0) {
      // Nothing downloaded; the figures as the progress line shows sizes.
      EXPECT_EQ(r.out.find("Скачиваю"), std::string::npos) << r.out;
      EXPECT_EQ(blobRequests(server_).size(), fetchedBefore);
      const std::string line = "\nОбновить не удалось: на диске не хватает места: нужно ";
      const size_t at = r.out.find(line);
      ASSERT_NE(at, std::string::npos) << r.out;
      const std::string rest = r.out.substr(at + line.size());
      // The release's new and changed files, about 9.3 MiB, and the room
      // for the state and the journal.
      EXPECT_TRUE(rest.starts_with("10.")) << rest;
      EXPECT_NE(rest.find(" МБ, свободно 1.0 МБ\n"), std::string::npos) << rest;
    } else {
      EXPECT_NE(r.out.find("\nОбновить не удалось: на диске не хватает места (обновлению нужно "),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("на диске нет места (28)"), std::string::npos) << r.out;
    }
    // Room again: the next run completes the update.
    RunResult good = box->run({urlArg()});
    EXPECT_EQ(good.exitCode, 0) << good.out;
    EXPECT_EQ(installationDiff(box->gameDir(), v2_), "");
  }
}

// Links in the game directory are entries of their own: the update replaces
// a link that stands where a file of the release goes, removes links the
// release does not hold, and never reads, writes or removes what they
// point to.
TEST_F(HostileDisk, SymbolicLinksAreNeverFollowed) {
  std::unique_ptr<Sandbox> box = prepare();
  TempDir outside;
  ASSERT_TRUE(platform::writeFile(outside / "precious.txt", "keep me\n", 0644));
  ASSERT_TRUE(platform::makeDirs(outside / "saves", 0755));
  ASSERT_TRUE(platform::writeFile(platform::joinPath(outside / "saves", "1.sav"), "slot\n", 0644));
  ASSERT_TRUE(platform::removeFile(box->gameFile("data/changed.txt")));
  if (Status s = makeSymlink(outside / "precious.txt", box->gameFile("data/changed.txt"), false);
      !s) {
    GTEST_SKIP() << "no symbolic links here: " << s.error().message();
  }
  ASSERT_TRUE(makeSymlink(outside.path(), box->gameFile("Данные игры/ссылка наружу"), true));
  ASSERT_TRUE(makeSymlink(outside / "saves", box->gameFile("old/saves"), true));
  const std::map<std::string, std::string> before = filesBelow(outside.path());

  RunResult r = box->run({urlArg()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.ends_with("Обновлено.\nИгра запущена.\n")) << r.out;
  EXPECT_EQ(filesBelow(outside.path()), before);
  EXPECT_EQ(installationDiff(box->gameDir(), v2_), "");
}

// Links planted in the game directory, by a player who moved a folder to
// another disk or by someone who wants the launcher, which may run with
// more rights than they have, to write or remove where they choose. Each
// link is replaced or removed itself, nothing outside the game directory
// changes, and the update completes as on a clean disk. Linux only: Wine
// makes no links.
TEST_F(HostileDisk, PlantedLinksNeverReachOutside) {
  const std::string mapBlob = hashOf(v2_.files[kMap]);
  auto link = [](const std::string& target, const std::string& at, bool dir = false) {
    (void)platform::removeTree(at);
    return makeSymlink(target, at, dir);
  };
  const struct {
    const char* name;
    Plant plant;
  } rows[] = {
      {"a folder of the release is a link to a folder elsewhere",
       [&](const Sandbox& box, const TempDir& out) {
         return link(out.path(), box.gameFile("Данные игры"), true);
       }},
      {"the places of a shared content are links to a player's file",
       [&](const Sandbox& box, const TempDir& out) {
         Status a = link(out / "precious.txt", box.gameFile("data/copy-a.txt"));
         return a ? link(out / "precious.txt", box.gameFile("data/copy-b.txt")) : a;
       }},
      {"the places of a shared content are second names of a player's file",
       [&](const Sandbox& box, const TempDir& out) {
         Status a = makeHardLink(out / "precious.txt", box.gameFile("data/copy-a.txt"));
         return a ? makeHardLink(out / "precious.txt", box.gameFile("data/copy-b.txt")) : a;
       }},
      {"the temp area is a link to a folder elsewhere",
       [&](const Sandbox& box, const TempDir& out) {
         return link(out.path(), box.gameFile(".zelvar-tmp"), true);
       }},
      {"a blob and its partial file in the temp area are links to a player's file",
       [&](const Sandbox& box, const TempDir& out) {
         EXPECT_TRUE(platform::makeDirs(box.gameFile(".zelvar-tmp"), 0755));
         Status a = link(out / "precious.txt", box.gameFile(".zelvar-tmp/" + mapBlob));
         return a ? link(out / "precious.txt", box.gameFile(".zelvar-tmp/" + mapBlob + ".part"))
                  : a;
       }},
      {"the state file's companion is a link to a player's file",
       [&](const Sandbox& box, const TempDir& out) {
         return link(out / "precious.txt", box.gameFile(".zelvar-state.json.tmp"));
       }},
      {"the state file is a link to a player's file",
       [&](const Sandbox& box, const TempDir& out) {
         return link(out / "precious.txt", box.gameFile(".zelvar-state.json"));
       }},
      {"a stale folder is a link to a folder elsewhere",
       [&](const Sandbox& box, const TempDir& out) {
         return link(out.path(), box.gameFile("old"), true);
       }},
      {"the game executable is a link to a program elsewhere",
       [&](const Sandbox& box, const TempDir& out) {
         copyProgram(builtProgram("fake-game"), out / "other.exe");
         return link(out / "other.exe", box.gameFile("bin/game.exe"));
       }},
      {"a file of the release is a link to a device",
       [&](const Sandbox& box, const TempDir&) {
         return link("/dev/zero", box.gameFile("data/changed.txt"));
       }},
      {"an unchanged file of the release is a named pipe",
       [&](const Sandbox& box, const TempDir&) {
         (void)platform::removeFile(box.gameFile(kNotes));
         return makeFifo(box.gameFile(kNotes));
       }},
  };
  for (const auto& row : rows) updatesAsOnACleanDisk(row.name, row.plant);
}

// An entry of the wrong kind where the release needs a folder or a file, at
// the temp area or at the launcher's own files, would fail every update
// the same way (a folder at the state file, every start): it is removed
// itself (a folder with all it holds, which the release does not list;
// links in it removed, never followed) and the update goes on.
TEST_F(HostileDisk, EntriesOfTheWrongKindAreReplaced) {
  auto file = [](const std::string& at) -> Status {
    if (Status s = platform::removeTree(at); !s) return s;
    return platform::writeFile(at, "in the way\n", 0644);
  };
  auto folder = [](const std::string& at) -> Status {
    if (Status s = platform::removeTree(at); !s) return s;
    if (Status s = platform::makeDirs(platform::joinPath(at, "inner"), 0755); !s) return s;
    return platform::writeFile(platform::joinPath(at, "save.txt"), "a player's save\n", 0644);
  };
  const struct {
    const char* name;
    Plant plant;
  } rows[] = {
      {"a file where the release needs a folder",
       [&](const Sandbox& box, const TempDir&) { return file(box.gameFile("Данные игры")); }},
      {"a file where the folder of the game executable goes",
       [&](const Sandbox& box, const TempDir&) { return file(box.gameFile("bin")); }},
      {"a folder where a changed file goes",
       [&](const Sandbox& box, const TempDir&) {
         return folder(box.gameFile("data/changed.txt"));
       }},
      {"a folder where an unchanged file lies",
       [&](const Sandbox& box, const TempDir&) { return folder(box.gameFile(kNotes)); }},
      {"a folder where the game executable lies",
       [&](const Sandbox& box, const TempDir&) { return folder(box.gameFile("bin/game.exe")); }},
      {"a folder where a file goes holds links to the player's folder and file",
       [&](const Sandbox& box, const TempDir& out) -> Status {
         const std::string at = box.gameFile("data/changed.txt");
         if (Status s = folder(at); !s) return s;
         if (Status s = makeSymlink(out.path(), platform::joinPath(at, "to a folder"), true); !s) {
           return s;
         }
         return makeSymlink(out / "precious.txt", platform::joinPath(at, "inner/to a file"), false);
       }},
      {"a file at the temp area",
       [&](const Sandbox& box, const TempDir&) { return file(box.gameFile(".zelvar-tmp")); }},
      {"a named pipe at the temp area",
       [&](const Sandbox& box, const TempDir&) { return makeFifo(box.gameFile(".zelvar-tmp")); }},
      {"folders at the names of the launcher's own files",
       [&](const Sandbox& box, const TempDir&) -> Status {
         for (const char* name : {".zelvar-state.json", ".zelvar-state.json.tmp", ".zelvar-lock",
                                  ".zelvar-launcher.log", ".zelvar-launcher.log.old"}) {
           if (Status s = folder(box.gameFile(name)); !s) return s;
         }
         return {};
       }},
  };
  for (const auto& row : rows) updatesAsOnACleanDisk(row.name, row.plant);
}

// A file of the game that is another name of a file of the player's: what
// the update does to it must not change what the player's name shows, be it
// the file's permissions, which belong to every name at once.
TEST_F(HostileDisk, OtherNamesOfAFileKeepItsPermissions) {
  const struct {
    const char* name;
    Plant plant;
    const char* staysUnderWine = nullptr;
  } rows[] = {
      {"the unchanged game executable is a player's file that may not run",
       [&](const Sandbox& box, const TempDir& out) -> Status {
         const std::string own = out / "game.exe";
         Status s = platform::writeFile(own, v1_.files["bin/game.exe"], 0644);
         if (s) s = platform::removeFile(box.gameFile("bin/game.exe"));
         return s ? makeHardLink(own, box.gameFile("bin/game.exe")) : s;
       }},
      {"a changed file is a player's read-only file",
       [&](const Sandbox& box, const TempDir& out) -> Status {
         const std::string own = out / "read-only.txt";
         Status s = platform::writeFile(own, "the player's, read-only\n", 0644);
         if (s) s = makeReadOnly(own);
         if (s) s = platform::removeFile(box.gameFile("data/changed.txt"));
         return s ? makeHardLink(own, box.gameFile("data/changed.txt")) : s;
       },
       // Kept aside in the temp area until the release is whole, where Wine
       // cannot remove it.
       ".zelvar-tmp"},
      {"a stale file is a player's read-only file",
       [&](const Sandbox& box, const TempDir& out) -> Status {
         const std::string own = out / "read-only.txt";
         Status s = platform::writeFile(own, "the player's, read-only\n", 0644);
         if (s) s = makeReadOnly(own);
         if (s) s = platform::removeFile(box.gameFile("old/gone.txt"));
         return s ? makeHardLink(own, box.gameFile("old/gone.txt")) : s;
       },
       "old/gone.txt"},
  };
  for (const auto& row : rows) updatesAsOnACleanDisk(row.name, row.plant, row.staysUnderWine);
}

// A stale folder swapped for a link while a blob is on its way: stale
// files are looked for only after the download, through folders opened
// without following links, so the player's file of the same name stays.
TEST_F(HostileDisk, AFolderSwappedForALinkDuringTheDownload) {
  std::unique_ptr<Sandbox> box = prepare();
  TempDir outside;
  ASSERT_TRUE(platform::writeFile(outside / "gone.txt", "the player's own\n", 0644));
  const std::string mapBlob = "blobs/" + hashOf(v2_.files[kMap]) + ".gz";
  std::atomic<bool> swapped{false};
  Status planted;
  HttpServer server;
  dist_.serveOn(server, [&](Exchange& ex, const std::string& rel, const std::string& body) {
    if (rel == mapBlob && !swapped.exchange(true)) {
      (void)platform::removeTree(box->gameFile("old"));
      planted = makeSymlink(outside.path(), box->gameFile("old"), true);
    }
    ex.respond(200, "OK", {}, body);
  });
  RunResult r = box->run({"--update-url=" + server.url(kDistributionPath)});
  if (!planted) GTEST_SKIP() << "no symbolic links here: " << planted.error().message();
  ASSERT_TRUE(swapped);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.ends_with("Обновлено.\nИгра запущена.\n")) << r.out;
  EXPECT_EQ(platform::readFile(outside / "gone.txt").value(), "the player's own\n");
  EXPECT_EQ(installationDiff(box->gameDir(), v2_), "");
}

}  // namespace
}  // namespace zelvar::test
