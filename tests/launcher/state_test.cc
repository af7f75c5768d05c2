#include "cmd/zelvar-launcher/state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "internal/base/format.h"
#include "internal/platform/fs.h"
#include "internal/platform/sha256.h"
#include "tests/support/blobs.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace zelvar {
namespace {

constexpr char kHashAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kHashEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(DecodeState, Rules) {
  State s =
      decodeState(R"({"Version":"1.2","EXE":"bin/game.exe","Files":{"a/b.txt":{"Size":3,"MTime":7,)"
                  R"("SHA256":"x"},"A/B.txt":{"size":1}},"extra":[1,2]})");
  EXPECT_EQ(s.version, "1.2");
  EXPECT_EQ(s.exe, "bin/game.exe");
  ASSERT_EQ(s.files.size(), 2u);  // path keys are taken exactly
  EXPECT_EQ(s.files["a/b.txt"].size, 3);
  EXPECT_EQ(s.files["a/b.txt"].modTime, 7);
  EXPECT_EQ(s.files["a/b.txt"].sha256, "x");

  // Wrong types are skipped one field at a time.
  s = decodeState(
      R"({"version":5,"exe":"g.exe","files":{"f":{"size":1.5,"mtime":1e3,"sha256":"h"},)"
      R"("g":{"size":99999999999999999999,"mtime":-4},"h":7}})");
  EXPECT_EQ(s.version, "");
  EXPECT_EQ(s.exe, "g.exe");
  ASSERT_EQ(s.files.size(), 3u);
  EXPECT_EQ(s.files["f"].size, 0);
  EXPECT_EQ(s.files["f"].modTime, 0);
  EXPECT_EQ(s.files["f"].sha256, "h");
  EXPECT_EQ(s.files["g"].size, 0);
  EXPECT_EQ(s.files["g"].modTime, -4);
  EXPECT_EQ(s.files["h"].sha256, "");

  EXPECT_TRUE(decodeState(R"({"version":"v","files":null})").files.empty());
  // The release number: an integer from 0; anything else leaves it unknown.
  EXPECT_EQ(decodeState(R"({"Release":7})").release, 7);
  for (const char* odd : {R"({"release":-1})", R"({"release":"7"})", R"({"release":7.5})",
                          R"({"release":null})", R"({"release":99999999999999999999})"}) {
    EXPECT_EQ(decodeState(odd).release, std::nullopt) << odd;
  }
  for (const char* broken : {"", "{\"version\":\"v\"", "[1]", "\"x\"", "not json", "{} {}"}) {
    State b = decodeState(broken);
    EXPECT_TRUE(b.version.empty() && b.exe.empty() && b.files.empty()) << broken;
  }
}

TEST(DecodeState, NestingRepeatsAndByteOrderMarks) {
  // Values nested where no field is, or where a field wants something else,
  // are passed over whole; an entry that is not an object is stored empty;
  // later members win; "files" may come twice, and null empties it.
  State s = decodeState(
      R"({"x":{"files":{"p":{}},"version":"no"},"version":["no"],"files":{"a":{"size":{"n":1},)"
      R"("sha256":"h","sha256":"h2","mtime":[2]},"b":[{"size":1}],"c":null},"exe":"e",)"
      R"("FILES":{"d":{"size":4}},"version":"v"})");
  EXPECT_EQ(s.version, "v");
  EXPECT_EQ(s.exe, "e");
  ASSERT_EQ(s.files.size(), 4u);
  EXPECT_EQ(s.files["a"].sha256, "h2");
  EXPECT_EQ(s.files["a"].size, 0);
  EXPECT_EQ(s.files["a"].modTime, 0);
  EXPECT_EQ(s.files["b"].size, 0);
  EXPECT_EQ(s.files["c"].sha256, "");
  EXPECT_EQ(s.files["d"].size, 4);
  EXPECT_TRUE(decodeState(R"({"files":{"a":{}},"files":null})").files.empty());

  // A byte order mark, or any of its bytes on its own, is passed over; a NUL
  // byte ends the input.
  using namespace std::string_literals;
  for (std::string text : {"\xEF\xBB\xBF{\"exe\":\"e\"}"s, "\xBF{\"exe\":\"e\"}"s,
                           "\xEF\xBF{\"exe\":\"e\"}"s, "{\"exe\":\"e\"}\0junk"s}) {
    EXPECT_EQ(decodeState(text).exe, "e") << text;
  }
  EXPECT_EQ(decodeState("\xBB\xEF{\"exe\":\"e\"}").exe, "");
  EXPECT_EQ(decodeState("{\"exe\":\"e\0\"}"s).exe, "");
}

// A state file is the disk's word, not the program's: however it is made,
// it must neither stop the launcher nor make it start something the
// manifest could not have named.
TEST(DecodeState, HostileFilesGiveTheEmptyStateOrNoExe) {
  // Nested far past any state: the reader must neither recurse into it
  // nor take it for a state.
  std::string deep = "{\"x\":" + std::string(200000, '[');
  EXPECT_TRUE(decodeState(deep).files.empty());
  std::string closed =
      R"({"version":"v","x":)" + std::string(600, '[') + std::string(600, ']') + "}";
  EXPECT_EQ(decodeState(closed).version, "");
  std::string fits = R"({"version":"v","x":)" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_EQ(decodeState(fits).version, "v");

  for (const char* exe : {"../../outside/x.sh", "/usr/bin/env", "bin\\..\\..\\x.exe", "C:x.exe",
                          ".zelvar-tmp/x", ".Zelvar-state.json", "a/../../b", ""}) {
    State st = decodeState(format(R"({"version":"v","exe":%q})", exe));
    EXPECT_EQ(st.exe, "") << exe;
    EXPECT_EQ(st.version, "v") << exe;
  }
  EXPECT_EQ(decodeState(R"({"exe":"bin/game.exe"})").exe, "bin/game.exe");
}

// A state file of millions of short keys, as someone else may plant one:
// no more entries are kept than a manifest can list.
TEST(DecodeState, KeepsNoMoreEntriesThanAManifestCanName) {
  std::string text = R"({"version":"v","files":{)";
  const size_t planted = kMaxStateEntries + 1000;
  for (size_t i = 0; i < planted; ++i) text += format(R"("%d":0,)", i);
  // A path kept already still takes its last value.
  text += R"("0":{"sha256":"last"}},"exe":"e"})";
  State s = decodeState(text);
  EXPECT_EQ(s.files.size(), kMaxStateEntries);
  EXPECT_EQ(s.files.count(std::to_string(kMaxStateEntries - 1)), 1u);
  EXPECT_EQ(s.files.count(std::to_string(kMaxStateEntries)), 0u);
  EXPECT_EQ(s.files["0"].sha256, "last");
  EXPECT_EQ(s.version, "v");
  EXPECT_EQ(s.exe, "e");
}

// The bounds on a state follow from the manifest's: the largest state the
// launcher writes for a manifest of at most its limit, every path at its
// shortest there and every number at its longest here, fits both.
TEST(DecodeState, TheLargestStateOfAManifestFitsTheBounds) {
  const std::string hash(64, 'f');
  std::string manifest = R"({"exe":"a","files":[)";
  State st;
  st.exe = "a";
  st.release = INT64_MAX;
  constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (size_t n = 0;; ++n) {
    std::string path;
    for (size_t i = n + 1; i > 0; i = (i - 1) / 62)
      path.insert(path.begin(), kAlphabet[(i - 1) % 62]);
    std::string entry = format(R"({"path":"%s","sha256":"%s"},)", path, hash);
    if (manifest.size() + entry.size() + 2 > dist::kManifestLimit) break;
    manifest += entry;
    st.files[path] = {INT64_MIN, INT64_MIN, hash};
  }
  EXPECT_LE(st.files.size(), kMaxStateEntries);
  EXPECT_LE(encodeState(st).value().size(), kMaxStateFile);
  std::printf("  %zu entries in %zu bytes of manifest: a state of %zu bytes\n", st.files.size(),
              manifest.size(), encodeState(st).value().size());
}

TEST(EncodeState, CompactOrderedAndComplete) {
  EXPECT_EQ(encodeState(State{}).value(), R"({"version":"","exe":"","files":{}})");
  State s;
  s.version = "v\"1";
  s.exe = "game.exe";
  s.files["b"] = {2, -5, "hb"};
  s.files["Z"] = {1, 9, "hz"};
  s.files["а"] = {0, 0, ""};
  EXPECT_EQ(encodeState(s).value(),
            R"({"version":"v\"1","exe":"game.exe","files":{"Z":{"size":1,"mtime":9,"sha256":"hz"},)"
            R"("b":{"size":2,"mtime":-5,"sha256":"hb"},"а":{"size":0,"mtime":0,"sha256":""}}})");
  State back = decodeState(encodeState(s).value());
  EXPECT_EQ(back.files.size(), 3u);
  EXPECT_EQ(back.version, "v\"1");
  s.files.clear();
  s.release = 12;
  EXPECT_EQ(encodeState(s).value(),
            R"({"version":"v\"1","exe":"game.exe","release":12,"files":{}})");
  EXPECT_EQ(decodeState(encodeState(s).value()).release, 12);

  // Escapes as JSON wants them, the extremes of the numbers, and text that
  // is not UTF-8 refused, also where it ends inside a sequence.
  State odd;
  odd.version = "a\\b\n\x01\x7f/";
  odd.files["p"] = {INT64_MIN, INT64_MAX, "h"};
  EXPECT_EQ(encodeState(odd).value(),
            "{\"version\":\"a\\\\b\\n\\u0001\x7f/\",\"exe\":\"\",\"files\":{\"p\":{\"size\":"
            "-9223372036854775808,\"mtime\":9223372036854775807,\"sha256\":\"h\"}}}");
  for (const std::string& path : {std::string("q\xff"), std::string(40, 'p') + "\xe5"}) {
    State broken = odd;
    broken.files[path] = {};
    Result<std::string> bad = encodeState(broken);
    ASSERT_FALSE(bad.has_value()) << path;
    EXPECT_EQ(bad.error().message(), "состояние: текст не в UTF-8");
  }
}

class StateFiles : public ::testing::Test {
 protected:
  void put(const std::string& rel, std::string_view content) {
    std::string path = gamePath(dir_.path(), rel);
    ASSERT_TRUE(platform::makeDirs(platform::dirName(path), 0755));
    ASSERT_TRUE(platform::writeFile(path, content, 0644));
  }
  platform::FileInfo info(const std::string& rel) {
    return platform::statPath(gamePath(dir_.path(), rel)).value();
  }
  const platform::Dir& game() {
    if (!game_.isOpen()) game_ = platform::Dir::open(dir_.path()).value();
    return game_;
  }
  // What the update pass does at its end.
  static Status save(const State& s, const platform::Dir& game) {
    return writeStateFile(game, encodeState(s).value());
  }
  test::TempDir dir_;
  platform::Dir game_;
};

TEST_F(StateFiles, SaveLoadAndAtomicReplace) {
  EXPECT_TRUE(loadState(dir_.path()).files.empty());  // no file at all
  State s;
  s.version = "2";
  s.exe = "g.exe";
  s.files["x"] = {1, 2, kHashAbc};
  ASSERT_TRUE(save(s, game()));
  State back = loadState(dir_.path());
  EXPECT_EQ(back.version, "2");
  EXPECT_EQ(back.files["x"].sha256, kHashAbc);
  EXPECT_FALSE(platform::statPath(platform::joinPath(dir_.path(), ".zelvar-state.json.tmp")));

  // A rename that cannot happen: the old file stays, the new bytes are in the
  // companion, and the error comes back.
  std::string blocker = platform::joinPath(dir_.path(), "sub");
  ASSERT_TRUE(platform::makeDirs(platform::joinPath(blocker, kStateFileName), 0755));
  s.version = "3";
  Status failed = save(s, platform::Dir::open(blocker).value());
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(
      decodeState(platform::readFile(platform::joinPath(blocker, ".zelvar-state.json.tmp")).value())
          .version,
      "3");
  EXPECT_EQ(loadState(dir_.path()).version, "2");
}

TEST_F(StateFiles, OnlyARegularFileOfBoundedSizeIsRead) {
  State s;
  s.version = "2";
  ASSERT_TRUE(save(s, game()));
  std::string path = platform::joinPath(dir_.path(), kStateFileName);
  // Padded with spaces to just the limit, then one byte past it.
  std::string text = platform::readFile(path).value();
  text.resize(kMaxStateFile, ' ');
  ASSERT_TRUE(platform::writeFile(path, text, 0644));
  EXPECT_EQ(loadState(dir_.path()).version, "2");
  ASSERT_TRUE(platform::writeFile(path, text + " ", 0644));
  EXPECT_EQ(loadState(dir_.path()).version, "");

  // A sparse terabyte is refused by its size, before a byte is read.
  {
    platform::File big = platform::createTruncate(path, 0644).value();
    if (big.resizeTo(int64_t{1} << 40)) {
      EXPECT_EQ(loadState(dir_.path()).version, "");
    }
  }

  // A pipe would wait for a writer, a link reads what it points to.
  ASSERT_TRUE(platform::removeFile(path));
  if (test::makeFifo(path)) {
    EXPECT_EQ(loadState(dir_.path()).version, "");
  }
  (void)platform::removeFile(path);
  test::TempDir outside;
  ASSERT_TRUE(platform::writeFile(outside / "s.json", R"({"version":"theirs"})", 0644));
  if (test::makeSymlink(outside / "s.json", path, false)) {
    EXPECT_EQ(loadState(dir_.path()).version, "");
    // Saving replaces the link, and never writes through it, nor through
    // one at the companion's name.
    ASSERT_TRUE(test::makeSymlink(outside / "s.json", path + ".tmp", false));
    ASSERT_TRUE(save(s, game()));
    EXPECT_EQ(loadState(dir_.path()).version, "2");
    EXPECT_EQ(platform::readFile(outside / "s.json").value(), R"({"version":"theirs"})");
    EXPECT_FALSE(platform::lstatPath(path + ".tmp"));
  }
}

// An unchanged state is not written again; anything else in its place is
// no unchanged state, a link to the same bytes included.
TEST_F(StateFiles, TheFileHoldsTheStateOnlyWhenItIsThoseBytes) {
  const std::string bytes = R"({"version":"2","exe":"g.exe","files":{}})";
  const std::string path = platform::joinPath(dir_.path(), kStateFileName);
  EXPECT_FALSE(stateFileHolds(game(), bytes));  // no file at all
  ASSERT_TRUE(writeStateFile(game(), bytes));
  EXPECT_TRUE(stateFileHolds(game(), bytes));
  EXPECT_FALSE(stateFileHolds(game(), bytes + " "));
  std::string same = bytes;
  same[13] = 'G';
  EXPECT_FALSE(stateFileHolds(game(), same));
  EXPECT_FALSE(stateFileHolds(game(), ""));
  test::TempDir outside;
  ASSERT_TRUE(platform::writeFile(outside / "s.json", bytes, 0644));
  ASSERT_TRUE(platform::removeFile(path));
  if (test::makeSymlink(outside / "s.json", path, false)) {
    EXPECT_FALSE(stateFileHolds(game(), bytes));
  }
}

TEST_F(StateFiles, LocalHashUsesTheCacheOnlyWhileSizeAndTimeHold) {
  put("d/abc.txt", "abc");
  State s;
  EXPECT_EQ(localHash(s.files, game(), "d/abc.txt", 3).value(), kHashAbc);  // miss: hashed
  ASSERT_EQ(s.files.count("d/abc.txt"), 1u);
  EXPECT_EQ(s.files["d/abc.txt"].size, 3);
  EXPECT_EQ(s.files["d/abc.txt"].modTime, info("d/abc.txt").modTimeNs);

  // Hit: a stale hash under matching size and time is returned as it is.
  s.files["d/abc.txt"].sha256 = "stale";
  EXPECT_EQ(localHash(s.files, game(), "d/abc.txt", 3).value(), "stale");

  // An empty cached hash is no hit.
  s.files["d/abc.txt"].sha256 = "";
  EXPECT_EQ(localHash(s.files, game(), "d/abc.txt", 3).value(), kHashAbc);

  // Touched: hashed again, the entry takes the new time.
  s.files["d/abc.txt"].sha256 = "stale";
  s.files["d/abc.txt"].modTime -= 1;
  EXPECT_EQ(localHash(s.files, game(), "d/abc.txt", 3).value(), kHashAbc);
  EXPECT_EQ(s.files["d/abc.txt"].modTime, info("d/abc.txt").modTimeNs);

  // Missing: the status error, and the entry stays.
  s.files["gone"] = {1, 1, "kept"};
  Result<std::string> missing = localHash(s.files, game(), "gone", 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));
  EXPECT_EQ(s.files["gone"].sha256, "kept");
}

// Many files at once, as the update pass asks: the same answers and the
// same entries as asking for one after the other.
TEST_F(StateFiles, LocalHashesAgreeWithOneAfterTheOther) {
  State seeded;
  std::vector<dist::FileEntry> wanted;
  for (int i = 0; i < 300; ++i) {
    std::string rel = format("d%d/f%d", i % 7, i);
    std::string content = i % 3 == 0 ? "abc" : std::string(static_cast<size_t>(i) * 100, 'x');
    // Some are wanted at another size.
    wanted.push_back({rel, static_cast<int64_t>(content.size()) + (i % 11 == 0 ? 1 : 0), "", 0});
    if (i % 5 == 4) continue;  // missing
    put(rel, content);
    platform::FileInfo fi = info(rel);
    // Some entries hold a stale hash under matching size and time, some
    // are out of date, some are absent.
    if (i % 3 == 1) seeded.files[rel] = {fi.size, fi.modTimeNs, "stale"};
    if (i % 3 == 2) seeded.files[rel] = {fi.size + 1, fi.modTimeNs, "old"};
  }
  seeded.files["unlisted"] = {1, 2, "kept"};
  wanted.push_back(wanted[3]);  // a path asked for twice

  State one = seeded;
  std::vector<Result<std::string>> want;
  for (const dist::FileEntry& f : wanted)
    want.push_back(localHash(one.files, game(), f.path, f.size));
  State many = seeded;
  std::vector<std::optional<std::string_view>> got = localHashes(many.files, game(), wanted);

  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < wanted.size(); ++i) {
    ASSERT_EQ(got[i].has_value(), want[i].has_value()) << wanted[i].path;
    if (want[i]) {
      EXPECT_EQ(*got[i], *want[i]) << wanted[i].path;
    }
  }
  EXPECT_EQ(encodeState(many).value(), encodeState(one).value());
  EXPECT_EQ(many.files["d1/f1"].sha256, "stale");
  EXPECT_EQ(many.files["d3/f3"].sha256, kHashAbc);
  // d0/f0 is wanted one byte longer: "" and no entry made.
  EXPECT_EQ(got[0], std::string_view());
  EXPECT_EQ(many.files.count("d0/f0"), 0u);
}

// A file whose size differs from the one wanted cannot hold the content
// wanted: it is changed, and no byte of it is read, whatever its size, its
// cache entry or whether it could be read at all.
TEST_F(StateFiles, ASizeThatDiffersIsChangedWithoutARead) {
  const std::string wantedHash(64, 'a');
  auto plantEntry = [&](const std::string& rel, std::string sha256) {
    platform::FileInfo fi = info(rel);
    return HashEntry{fi.size, fi.modTimeNs, std::move(sha256)};
  };
  // A file that this process cannot open, where there is a way to make one:
  // held by another handle (Windows), or without read permission (POSIX,
  // when not root). Asked at its own size, it shows the open failing.
  auto unreadable = [](const std::string& path) -> bool {
    if (test::canHoldExclusively()) return test::holdExclusively(path).has_value();
    if (test::writesReadOnlyFiles()) return false;
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::none, ec);
    return !ec;
  };
  const struct {
    const char* name;
    int64_t fileSize;  // made sparse
    int64_t wanted;
    bool plantHit;  // a cache entry for the file's size and time, with the wanted hash
    bool locked;
    std::optional<std::string> got;  // nullopt: an error
  } rows[] = {
      {"the size wanted", 6, 6, false, false, test::hashOf(std::string(6, '\0'))},
      {"one byte more", 7, 6, false, false, ""},
      {"one byte less", 5, 6, false, false, ""},
      {"empty where bytes are wanted", 0, 6, false, false, ""},
      {"a cache entry that vouches for it", 7, 6, true, false, ""},
      {"a sparse terabyte where six bytes are wanted", int64_t{1} << 40, 6, false, false, ""},
      {"unreadable, of another size", 7, 6, false, true, ""},
      {"unreadable, of the size wanted", 6, 6, false, true, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string rel = format("f%d", &row - rows);
    {
      platform::File f = platform::createTruncate(gamePath(dir_.path(), rel), 0644).value();
      if (!f.resizeTo(row.fileSize)) {
        std::printf("  %s: no file of that size here\n", row.name);
        continue;
      }
    }
    if (row.locked && !unreadable(gamePath(dir_.path(), rel))) {
      std::printf("  %s: every file can be read here\n", row.name);
      continue;
    }
    State s;
    if (row.plantHit) s.files[rel] = plantEntry(rel, wantedHash);
    const HashCache before = s.files;
    Result<std::string> got = localHash(s.files, game(), rel, row.wanted);
    ASSERT_EQ(got.has_value(), row.got.has_value()) << (got ? *got : got.error().message());
    if (!row.got) continue;
    EXPECT_EQ(*got, *row.got);
    if (row.got->empty()) {
      EXPECT_EQ(encodeState(s).value(), encodeState(State{{}, {}, before, {}}).value());
    }
    State many{{}, {}, before, {}};
    std::vector<dist::FileEntry> wanted{{rel, row.wanted, wantedHash, 0}};
    EXPECT_EQ(localHashes(many.files, game(), wanted)[0], std::string_view(*row.got));
  }
}

TEST(HashOfSize, ReadsNoFurtherThanOneBytePastTheSize) {
  test::TempDir tmp;
  const struct {
    std::string content;
    int64_t size;
    std::string want;
  } rows[] = {
      {"abc", 3, kHashAbc}, {"", 0, kHashEmpty}, {"abcd", 3, ""}, {"ab", 3, ""}, {"abc", -1, ""},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(platform::writeFile(tmp / "f", row.content, 0644));
    platform::File f = platform::openRead(tmp / "f").value();
    EXPECT_EQ(hashOfSize(f, row.size).value(), row.want) << row.content << " " << row.size;
  }
  // Hashing stopped one byte past the size: the rest is still there to read.
  ASSERT_TRUE(platform::writeFile(tmp / "f", "abcdefgh", 0644));
  platform::File f = platform::openRead(tmp / "f").value();
  EXPECT_EQ(hashOfSize(f, 3).value(), "");
  EXPECT_EQ(platform::readAll(f, 100).value(), "efgh");
}

TEST_F(StateFiles, RememberRecordsWithoutReading) {
  put("e.bin", "");
  State s;
  rememberHash(s.files, game(), "e.bin", "e.bin", "claimed");
  EXPECT_EQ(s.files["e.bin"].sha256, "claimed");
  EXPECT_EQ(s.files["e.bin"].size, 0);
  rememberHash(s.files, game(), "missing", "missing", "x");
  EXPECT_EQ(s.files.count("missing"), 0u);
  EXPECT_EQ(platform::hashFile(gamePath(dir_.path(), "e.bin")).value(), kHashEmpty);
}

}  // namespace
}  // namespace zelvar
