// Patching inside a download: a large file whose entry names an index is
// fetched as the ranges of its blob that the file at its path lacks, and
// whole whenever the patch cannot work. Blobs and indexes are made as the
// publisher makes them; the server answers ranges as a static file server
// does, and counts the bytes of the blob it sends.
#include "cmd/zelvar-launcher/patch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "cmd/zelvar-launcher/download.h"
#include "internal/base/format.h"
#include "internal/delta/build.h"
#include "internal/delta/random_reader.h"
#include "internal/platform/fs.h"
#include "tests/delta/piece_blob.h"
#include "tests/support/blobs.h"
#include "tests/support/distribution.h"
#include "tests/support/http_server.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_fixture.h"

namespace zelvar {
namespace {

using test::Exchange;

constexpr char kPath[] = "data/pack.bin";

// Lines of words, which deflate shrinks, the same for the same seed.
std::string words(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"stone ", "river ", "castle ", "sword ", "lantern ",
                                       "wolf ",  "ember ", "north ",  "gate ",  "\n"};
  std::string out;
  while (out.size() < size) {
    seed = seed * 1664525u + 1013904223u;
    out += kWords[(seed >> 24) % 10];
  }
  out.resize(size);
  return out;
}

// An old release of a pack: assets of text and of noise, 3 MiB in all.
std::string oldPack() {
  std::string pack;
  for (uint32_t i = 0; i < 12; ++i) {
    pack += i % 2 == 0 ? words(256 << 10, i) : test::noise(256 << 10, i);
  }
  return pack;
}

// A file as the publisher publishes it: the entry, its blob, its index's blob.
struct Published {
  dist::FileEntry entry;
  std::string blob;
  std::string indexBytes;
  std::string indexBlob;
};

Published publish(const std::string& content, const std::function<void(std::string&)>& lie = {}) {
  Published p;
  p.blob = test::pieceBlob(content);
  delta::MemoryReader reader(p.blob);
  std::optional<std::string> index = delta::buildIndex(reader, static_cast<int64_t>(p.blob.size()),
                                                       static_cast<int64_t>(content.size()))
                                         .value();
  EXPECT_TRUE(index);
  p.indexBytes = index.value_or("");
  if (lie) lie(p.indexBytes);
  p.indexBlob = gzip::compress(p.indexBytes);
  p.entry = test::entryFor(content, kPath);
  p.entry.gzSize = static_cast<int64_t>(p.blob.size());
  p.entry.index =
      dist::BlobRef{static_cast<int64_t>(p.indexBytes.size()), test::hashOf(p.indexBytes),
                    static_cast<int64_t>(p.indexBlob.size())};
  return p;
}

// How the server treats requests for the blob.
enum class Serving {
  kRanges,    // as a static file server
  kNoRanges,  // the whole blob, whatever is asked
  kCorrupt,   // ranges with a byte changed; the whole blob intact
  kCutOnce,   // the first range cut off half-way, then as a static server
};

class Patching : public test::ShortTimings {
 protected:
  // Serves `p` and runs a download of it into the game folder.
  void run(const Published& p, Serving serving = Serving::kRanges) {
    server_.handle(test::blobTarget(p.entry), [this, &p, serving](Exchange& ex) {
      const std::string* range = platform::findHeader(ex.request.headers, "Range");
      if (range == nullptr || serving == Serving::kNoRanges) {
        (range == nullptr ? wholeRequests_ : rangeRequests_)++;
        blobBytes_ += static_cast<int64_t>(p.blob.size());
        ex.respond(200, "OK", {}, p.blob);
        return;
      }
      rangeRequests_++;
      // The bytes asked for: "bytes=A-B".
      const std::string spec = range->substr(6);
      const size_t dash = spec.find('-');
      const size_t from = std::stoull(spec.substr(0, dash));
      const size_t length = std::stoull(spec.substr(dash + 1)) + 1 - from;
      if (serving == Serving::kCutOnce && !cut_.exchange(true)) {
        ex.head(206, "Partial Content",
                {{"Content-Length", std::to_string(length)},
                 {"Content-Range", "bytes " + spec + "/" + std::to_string(p.blob.size())}});
        ex.write(p.blob.substr(from, length / 2));
        blobBytes_ += static_cast<int64_t>(length / 2);
        ex.closeConnection();
        return;
      }
      blobBytes_ += static_cast<int64_t>(length);
      if (serving == Serving::kCorrupt) {
        std::string blob = p.blob;
        blob[from + length / 2] ^= 0x55;
        test::respondAsFile(ex, blob);
        return;
      }
      test::respondAsFile(ex, p.blob);
    });
    dist::FileEntry index;
    index.sha256 = p.entry.index->sha256;
    server_.handle(test::blobTarget(index), [this, &p](Exchange& ex) {
      indexRequests_++;
      test::respondAsFile(ex, p.indexBlob);
    });
    ::testing::internal::CaptureStdout();
    platform::Dir game = platform::Dir::open(dir_.path()).value();
    platform::Dir temp = game.makeDir(".zelvar-tmp", 0755).value();
    status_ = download(server_.url("/"), game, temp, {p.entry});
    out_ = ::testing::internal::GetCapturedStdout();
  }

  void putOld(const std::string& content) {
    ASSERT_TRUE(platform::makeDirs(dir_ / "data", 0755));
    ASSERT_TRUE(platform::writeFile(dir_ / kPath, content, 0644));
  }
  std::string fetched(const Published& p) {
    return test::readOr(platform::joinPath(dir_ / ".zelvar-tmp", p.entry.sha256));
  }
  // The last progress line.
  std::string lastLine() const { return out_.substr(out_.rfind('\r')); }

  test::HttpServer server_;
  test::TempDir dir_;
  Status status_;
  std::string out_;
  std::atomic<int> wholeRequests_{0}, rangeRequests_{0}, indexRequests_{0};
  std::atomic<int64_t> blobBytes_{0};
  std::atomic<bool> cut_{false};
};

// Changes of every kind to the pack: each is fetched as a few ranges, a
// small part of the blob, and the file is the new release's to the byte;
// the progress line counts the index and the ranges, and ends at 100 %.
TEST_F(Patching, FetchesOnlyWhatTheOldFileLacks) {
  const std::string old = oldPack();
  const struct {
    const char* name;
    std::string content;
  } changes[] = {
      {"bytes edited in place", old.substr(0, 1000000) + "EDIT" + old.substr(1000004)},
      {"an asset inserted at the start, shifting the rest", words(70000, 99) + old},
      {"an asset removed from the middle", old.substr(0, 700000) + old.substr(900000)},
      {"two halves swapped", old.substr(old.size() / 2) + old.substr(0, old.size() / 2)},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    putOld(old);
    blobBytes_ = 0;
    rangeRequests_ = 0;
    const Published p = publish(change.content);
    run(p);
    ASSERT_TRUE(status_) << status_.error().message();
    EXPECT_EQ(fetched(p), change.content);
    EXPECT_EQ(wholeRequests_.load(), 0);
    EXPECT_LE(rangeRequests_.load(), 4);
    EXPECT_LT(blobBytes_.load(), static_cast<int64_t>(p.blob.size()) / 10);
    const double mib = static_cast<double>(blobBytes_.load() + p.entry.index->gzSize) / 1048576.0;
    EXPECT_NE(out_.find(format("Скачиваю 1 файл, %.1f МБ…", mib)), std::string::npos) << out_;
    EXPECT_TRUE(lastLine().starts_with("\r  100.0%")) << lastLine();
    ASSERT_TRUE(platform::removeTree(dir_ / ".zelvar-tmp"));
  }
}

// Whatever keeps a patch from working, the file comes whole and is the
// new release's; the index is asked for only when there is an old file.
TEST_F(Patching, FetchedWholeWhenAPatchCannotWork) {
  const std::string old = oldPack();
  const std::string edited = old.substr(0, 2000000) + "EDIT" + old.substr(2000004);
  // Strong hashes of every block changed: the search finds nothing, or a
  // block fails its check.
  auto lieAboutBlocks = [](std::string& index) {
    for (size_t i = index.size() - 8; i > index.size() / 2; i -= 12) index[i] ^= 1;
  };
  struct Case {
    const char* name;
    std::function<Status(const std::string& gameDir)>
        old;  // puts the old file, or what stands there
    Serving serving = Serving::kRanges;
    std::function<void(std::string&)> lie = {};
    int indexRequests = 1;
  };
  test::TempDir outsideDir;
  const std::string outside = outsideDir / "pack.bin";
  auto plain = [&](const std::string& content) {
    return [&, content](const std::string& gameDir) {
      if (Status s = platform::makeDirs(platform::joinPath(gameDir, "data"), 0755); !s) return s;
      return platform::writeFile(platform::joinPath(gameDir, platform::fromSlash(kPath)), content,
                                 0644);
    };
  };
  std::vector<Case> cases = {
      {"nothing in common", plain(test::noise(3 << 20, 77))},
      {"no old file", [](const std::string&) { return Status(); }, Serving::kRanges, {}, 0},
      {"a server without ranges", plain(old), Serving::kNoRanges},
      {"ranges corrupted on the way", plain(old), Serving::kCorrupt},
      {"an index that lies about the blocks", plain(old), Serving::kRanges, lieAboutBlocks},
  };
#ifndef _WIN32
  cases.push_back({"the old file a link to a copy outside",
                   [&](const std::string& gameDir) {
                     if (Status s = platform::writeFile(outside, old, 0644); !s) return s;
                     if (Status s = platform::makeDirs(platform::joinPath(gameDir, "data"), 0755);
                         !s)
                       return s;
                     return test::makeSymlink(outside, platform::joinPath(gameDir, kPath), false);
                   },
                   Serving::kRanges,
                   {},
                   0});
  cases.push_back({"the old file a named pipe",
                   [&](const std::string& gameDir) {
                     if (Status s = platform::makeDirs(platform::joinPath(gameDir, "data"), 0755);
                         !s)
                       return s;
                     return test::makeFifo(platform::joinPath(gameDir, kPath));
                   },
                   Serving::kRanges,
                   {},
                   0});
#endif
  const Published honest = publish(edited);
  const Published lying = publish(edited, lieAboutBlocks);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::removeTree(dir_.path()));
    ASSERT_TRUE(platform::makeDirs(dir_.path(), 0755));
    ASSERT_TRUE(c.old(dir_.path()));
    wholeRequests_ = 0;
    indexRequests_ = 0;
    cut_ = false;
    // Made once for each kind of index: publishing takes a while.
    const Published& p = c.lie ? lying : honest;
    run(p, c.serving);
    ASSERT_TRUE(status_) << status_.error().message();
    EXPECT_EQ(fetched(p), edited);
    EXPECT_EQ(wholeRequests_.load(), 1);
    EXPECT_EQ(indexRequests_.load(), c.indexRequests);
    EXPECT_TRUE(lastLine().starts_with("\r  100.0%")) << lastLine();
  }
}

// A range cut off half-way: the patch starts again, and nothing is
// fetched whole.
TEST_F(Patching, ACutPatchStartsAgain) {
  const std::string old = oldPack();
  putOld(old);
  const std::string edited = old.substr(0, 500000) + "EDIT" + old.substr(500004);
  const Published p = publish(edited);
  run(p, Serving::kCutOnce);
  ASSERT_TRUE(status_) << status_.error().message();
  EXPECT_EQ(fetched(p), edited);
  EXPECT_EQ(wholeRequests_.load(), 0);
  EXPECT_GE(rangeRequests_.load(), 2);
  EXPECT_TRUE(lastLine().starts_with("\r  100.0%")) << lastLine();
}

#ifndef _WIN32
// An old file grown to a terabyte (sparse): the search reads no further
// than an old release could reach, and the patch works all the same.
TEST_F(Patching, AnOldFileGrownHugeIsSearchedOnlyAsFarAsItCouldReach) {
  const std::string old = oldPack();
  putOld(old);
  {
    platform::File f = platform::openWriteExisting(dir_ / kPath).value();
    ASSERT_TRUE(f.resizeTo(int64_t{1} << 40));
  }
  const std::string edited = old.substr(0, 500000) + "EDIT" + old.substr(500004);
  const Published p = publish(edited);
  run(p);
  ASSERT_TRUE(status_) << status_.error().message();
  EXPECT_EQ(fetched(p), edited);
  EXPECT_EQ(wholeRequests_.load(), 0);
}
#endif

}  // namespace
}  // namespace zelvar
