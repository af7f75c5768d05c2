#include "cmd/zelvar-launcher/state.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/fs.h"
#include "tests/support/temp_dir.h"

namespace zelvar {
namespace {

constexpr char kHashAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kHashEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(DecodeState, Rules) {
  state s = decodeState(
      R"({"Version":"1.2","EXE":"bin/game.exe","Files":{"a/b.txt":{"Size":3,"MTime":7,)"
      R"("SHA256":"x"},"A/B.txt":{"size":1}},"extra":[1,2]})");
  EXPECT_EQ(s.Version, "1.2");
  EXPECT_EQ(s.Exe, "bin/game.exe");
  ASSERT_EQ(s.Files.size(), 2u);  // path keys are taken exactly
  EXPECT_EQ(s.Files["a/b.txt"].Size, 3);
  EXPECT_EQ(s.Files["a/b.txt"].ModTime, 7);
  EXPECT_EQ(s.Files["a/b.txt"].SHA256, "x");

  // Wrong types are skipped one field at a time.
  s = decodeState(
      R"({"version":5,"exe":"g.exe","files":{"f":{"size":1.5,"mtime":1e3,"sha256":"h"},)"
      R"("g":{"size":99999999999999999999,"mtime":-4},"h":7}})");
  EXPECT_EQ(s.Version, "");
  EXPECT_EQ(s.Exe, "g.exe");
  ASSERT_EQ(s.Files.size(), 3u);
  EXPECT_EQ(s.Files["f"].Size, 0);
  EXPECT_EQ(s.Files["f"].ModTime, 0);
  EXPECT_EQ(s.Files["f"].SHA256, "h");
  EXPECT_EQ(s.Files["g"].Size, 0);
  EXPECT_EQ(s.Files["g"].ModTime, -4);
  EXPECT_EQ(s.Files["h"].SHA256, "");

  EXPECT_TRUE(decodeState(R"({"version":"v","files":null})").Files.empty());
  for (const char* broken : {"", "{\"version\":\"v\"", "[1]", "\"x\"", "not json", "{} {}"}) {
    state b = decodeState(broken);
    EXPECT_TRUE(b.Version.empty() && b.Exe.empty() && b.Files.empty()) << broken;
  }
}

TEST(EncodeState, CompactOrderedAndComplete) {
  EXPECT_EQ(encodeState(state{}).value(), R"({"version":"","exe":"","files":{}})");
  state s;
  s.Version = "v\"1";
  s.Exe = "game.exe";
  s.Files["b"] = {2, -5, "hb"};
  s.Files["Z"] = {1, 9, "hz"};
  s.Files["а"] = {0, 0, ""};
  EXPECT_EQ(encodeState(s).value(),
            R"({"version":"v\"1","exe":"game.exe","files":{"Z":{"size":1,"mtime":9,"sha256":"hz"},)"
            R"("b":{"size":2,"mtime":-5,"sha256":"hb"},"а":{"size":0,"mtime":0,"sha256":""}}})");
  state back = decodeState(encodeState(s).value());
  EXPECT_EQ(back.Files.size(), 3u);
  EXPECT_EQ(back.Version, "v\"1");

  // A path read from a state file that ends inside a UTF-8 sequence.
  s.Files[std::string(40, 'p') + "\xe5"] = {};
  Result<std::string> bad = encodeState(s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "state: text that is not valid UTF-8");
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
  test::TempDir dir_;
};

TEST_F(StateFiles, SaveLoadAndAtomicReplace) {
  EXPECT_TRUE(loadState(dir_.path()).Files.empty());  // no file at all
  state s;
  s.Version = "2";
  s.Exe = "g.exe";
  s.Files["x"] = {1, 2, kHashAbc};
  ASSERT_TRUE(s.save(dir_.path()));
  state back = loadState(dir_.path());
  EXPECT_EQ(back.Version, "2");
  EXPECT_EQ(back.Files["x"].SHA256, kHashAbc);
  EXPECT_FALSE(platform::statPath(platform::joinPath(dir_.path(), ".zelvar-state.json.tmp")));

  // A rename that cannot happen: the old file stays, the new bytes are in the
  // companion, and the error comes back.
  std::string blocker = platform::joinPath(dir_.path(), "sub");
  ASSERT_TRUE(platform::makeDirs(platform::joinPath(blocker, kStateFileName), 0755));
  s.Version = "3";
  Status failed = s.save(blocker);
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(decodeState(platform::readFile(platform::joinPath(blocker, ".zelvar-state.json.tmp"))
                            .value())
                .Version,
            "3");
  EXPECT_EQ(loadState(dir_.path()).Version, "2");
}

TEST_F(StateFiles, LocalHashUsesTheCacheOnlyWhileSizeAndTimeHold) {
  put("d/abc.txt", "abc");
  state s;
  EXPECT_EQ(s.localHash(dir_.path(), "d/abc.txt").value(), kHashAbc);  // miss: hashed
  ASSERT_EQ(s.Files.count("d/abc.txt"), 1u);
  EXPECT_EQ(s.Files["d/abc.txt"].Size, 3);
  EXPECT_EQ(s.Files["d/abc.txt"].ModTime, info("d/abc.txt").modTimeNs);

  // Hit: a stale hash under matching size and time is returned as it is.
  s.Files["d/abc.txt"].SHA256 = "stale";
  EXPECT_EQ(s.localHash(dir_.path(), "d/abc.txt").value(), "stale");

  // An empty cached hash is no hit.
  s.Files["d/abc.txt"].SHA256 = "";
  EXPECT_EQ(s.localHash(dir_.path(), "d/abc.txt").value(), kHashAbc);

  // Touched: hashed again, the entry takes the new time.
  s.Files["d/abc.txt"].SHA256 = "stale";
  s.Files["d/abc.txt"].ModTime -= 1;
  EXPECT_EQ(s.localHash(dir_.path(), "d/abc.txt").value(), kHashAbc);
  EXPECT_EQ(s.Files["d/abc.txt"].ModTime, info("d/abc.txt").modTimeNs);

  // Missing: the status error, and the entry stays.
  s.Files["gone"] = {1, 1, "kept"};
  Result<std::string> missing = s.localHash(dir_.path(), "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));
  EXPECT_EQ(s.Files["gone"].SHA256, "kept");
}

TEST_F(StateFiles, RememberRecordsWithoutReading) {
  put("e.bin", "");
  state s;
  s.remember(dir_.path(), "e.bin", "claimed");
  EXPECT_EQ(s.Files["e.bin"].SHA256, "claimed");
  EXPECT_EQ(s.Files["e.bin"].Size, 0);
  s.remember(dir_.path(), "missing", "x");
  EXPECT_EQ(s.Files.count("missing"), 0u);
  EXPECT_EQ(hashFile(gamePath(dir_.path(), "e.bin")).value(), kHashEmpty);
}

}  // namespace
}  // namespace zelvar
