// What the publisher's tests share: a game tree, a key, a run of the tool's
// command line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cmd/zelvar-publish/publish.h"
#include "internal/dist/disk_names.h"
#include "internal/dist/dist.h"
#include "internal/platform/fs.h"
#include "tests/support/temp_dir.h"

namespace zelvar::publish {

inline const bool kPosix = platform::kPathSeparator == '/';

// `rel` is separated by "/" on every platform. A failed ASSERT leaves this helper but not the test
// that called it, which runs on with the failure recorded.
inline void put(const test::TempDir& dir, const std::string& rel, std::string_view content) {
  const std::string path = dir / platform::fromSlash(rel);
  ASSERT_TRUE(platform::makeDirs(platform::dirName(path), 0755));
  ASSERT_TRUE(platform::writeFile(path, content, 0644));
}

// A failed read comes back as its message in angle brackets, so a comparison with the expected
// content fails and shows the reason.
inline std::string read(const std::string& path) {
  Result<std::string> r = platform::readFile(path);
  return r ? *r : "<" + r.error().message() + ">";
}

// "YYYY-MM-DDTHH:MM:SSZ"
inline bool isRfc3339Utc(std::string_view t) {
  const std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != shape.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    // Digits are checked for shape, not range: a month of 99 passes. The length test above keeps
    // shape[i] in bounds.
    if (shape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != shape[i]) return false;
  }
  return true;
}

// A link counts by itself, whatever its target. Any error counts as absent.
inline bool exists(const std::string& path) { return static_cast<bool>(platform::lstatPath(path)); }

// Runs the tool's command line and collects what it prints on standard
// output and standard error.
struct ToolRun {
  int code;
  std::string out;
  std::string err;
};
inline ToolRun run(const std::vector<std::string>& args, const ProgressOutput& progress = {}) {
  ToolRun r{0, "", ""};
  Streams streams;
  streams.out = [&](std::string_view line) {
    r.out += line;
    r.out += "\n";
  };
  streams.err = [&](std::string_view line) {
    r.err += line;
    r.err += "\n";
  };
  streams.progress = progress;
  streams.version = "test-version";
  r.code = publishMain(args, streams);
  return r;
}

// Text-like content: lines of words from a small vocabulary, the same for
// the same seed.
inline std::string textLike(size_t size, uint32_t seed) {
  std::string out;
  out.reserve(size + 16);
  // Seed 0 starts the xorshift at 1, since from 0 it would never move.
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const uint32_t word = x % 4096;
    for (uint32_t k = 0; k < 2 + word % 9; ++k) {
      // The word number settles both length and letters, so a number that recurs repeats its word:
      // 1 gives three letters at offsets 7, 20 and 7, "huh".
      out += static_cast<char>('a' + (word * 7 + k * 13) % 26);
    }
    out += x % 11 == 0 ? '\n' : ' ';
  }
  // The last word and its separator can overshoot by up to 10 characters, which the reserve above
  // allows for.
  out.resize(size);
  return out;
}

// Every file below `root` by "/"-separated path, with its content.
inline std::map<std::string, std::string> filesBelow(const std::string& root) {
  std::map<std::string, std::string> files;
  platform::walk(root, [&](const platform::WalkEntry& e) {
    // Folders and other entries that are not regular files are left out, so comparing two of these
    // maps does not show an added empty folder.
    if (e.info.isRegular) files[platform::toSlash(e.rel)] = read(e.path);
    return platform::WalkAction::kContinue;
  });
  return files;
}

// Gives each test a fresh key and game tree. The key and the output stay in `work_`, outside the
// game, because a build refuses a key inside the game directory.
class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ToolRun r = run({"keygen", keyFile()});
    ASSERT_EQ(r.code, 0) << r.out;
    // The key is the last line printed. The search starts before the final line break: in "a\nK\n"
    // it starts at index 2, finds the break at 1 and takes "K\n". With a single line, npos + 1
    // wraps to 0 and takes it whole.
    publicKey_ = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    publicKey_.pop_back();
    put(game_, "bin/game.exe", "MZ game");
    // Two paths with equal content have one hash, and so one blob name.
    put(game_, "a/b", "shared content");
    put(game_, "a-c", "shared content");  // before "a/b" in byte order, after it in a walk
    put(game_, "data/Карта.pak", std::string(300000, 'x'));
    put(game_, "empty", "");
  }

  std::string keyFile() const { return work_ / "publisher.key"; }
  std::string outDir() const { return work_ / "out"; }
  BuildOptions options() const {
    BuildOptions o;
    o.keyFile = keyFile();
    o.version = "1.0 «первая»";
    o.exe = "bin/game.exe";
    o.gameDir = game_.path();
    o.outDir = outDir();
    o.jobs = 2;
    return o;
  }
  Result<dist::Manifest> verifyOut() const {
    Result<dist::PublicKey> key = dist::parsePublicKey(publicKey_);
    if (!key) return key.error();
    // The key is the one keygen printed, so a manifest signed with another does not pass. If the
    // manifest can't be read, the bracketed message from read() is what gets verified.
    return dist::verify(read(platform::joinPath(outDir(), kManifestFile)), *key);
  }
  std::string blob(std::string_view hash) const {
    return platform::joinPath(platform::joinPath(outDir(), kBlobDir), blobName(hash));
  }

  test::TempDir work_;
  test::TempDir game_;
  std::string publicKey_;
};

}  // namespace zelvar::publish
