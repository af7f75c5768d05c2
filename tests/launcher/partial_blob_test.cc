/*
 * Checks the record that lets a broken-off blob download go on: its text form, the conditions for
 * taking it from disk, and the count of bytes it saves. The tests start from sample() and change
 * one thing at a time, in the text or in the files beside it. On disk the record is blob.resume
 * and the decoded bytes are blob.part; the finished download is blob.
 */
#include "cmd/zelvar-launcher/partial_blob.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "internal/platform/fs.h"
#include "tests/support/temp_dir.h"

namespace zelvar {
namespace {

// A consistent record: 1000 bytes read, 3 bits belonging to the last of them, 5000 bytes decoded,
// 200 of those in the current member. The refusals below break these relations one by one.
PartialBlob sample() {
  PartialBlob p;
  p.at = {1000, 3, 5000, 200};
  p.etag = "\"abc\"";
  p.length = 9000;
  return p;
}

TEST(PartialRecord, RoundTrips) {
  for (PartialBlob p : {sample(), PartialBlob{}}) {
    std::optional<PartialBlob> back = decodePartial(encodePartial(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at.in, p.at.in);
    EXPECT_EQ(back->at.bits, p.at.bits);
    EXPECT_EQ(back->at.out, p.at.out);
    EXPECT_EQ(back->at.memberOut, p.at.memberOut);
    EXPECT_EQ(back->etag, p.etag);
    EXPECT_EQ(back->length, p.length);
  }
  PartialBlob dated = sample();
  dated.etag.clear();
  dated.lastModified = "Wed, 16 Dec 2026 05:00:00 GMT";
  EXPECT_EQ(decodePartial(encodePartial(dated))->validator(), dated.lastModified);
  // 1000 bytes were read, but the one the 3 bits belong to is not counted as kept.
  EXPECT_EQ(sample().kept(), 999);
}

// The record lies on the player's disk: whatever it holds, only a whole,
// consistent record lets a fetch go on.
TEST(PartialRecord, RefusesAnythingElse) {
  const std::string good = encodePartial(sample());
  // Edits a fresh copy of the good record. If the text to replace is not there, replace throws, so
  // a change of format cannot leave a case testing nothing.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Limits follow from the sample: a member of 6000 exceeds the 5000 decoded, a length of 999 is
  // below the 1000 read, and twenty nines overflow 64 bits. The control character's literal is
  // split because \x1b would otherwise take the "c" as a further hex digit.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 4)},
      {"no end line", with("end\n", "")},
      {"other tag", with("zelvar-resume 1", "zelvar-resume 2")},
      {"bits past 7", with("bits 3", "bits 8")},
      {"negative bits", with("bits 3", "bits -1")},
      {"output before its member", with("member 200", "member 6000")},
      {"past the length", with("length 9000", "length 999")},
      {"a number with a sign", with("in 1000", "in +1000")},
      {"a number too large", with("in 1000", "in 99999999999999999999")},
      {"a key twice", with("length 9000", "length 9000\nlength 9000")},
      {"an unknown key", with("length 9000", "length 9000\ncolour red")},
      {"a control character", with("\"abc\"",
                                   "\"a\x1b"
                                   "c\"")},
      {"a missing key", with("member 200\n", "")},
      {"bits without a byte", with("in 1000", "in 0")},
      {"too long", with("\"abc\"", std::string(5000, 'e'))},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(decodePartial(text)) << name;
}

// The counts of a record, and the size of its partial file, are the disk's
// word: a record is taken only when its file holds every decoded byte it
// counts and the blob can hold them all, since going on reads them again.
TEST(PartialRecord, TakenOnlyWhereItsFileAndTheBlobBearItOut) {
  constexpr int64_t kTiB = int64_t{1} << 40;
  PartialBlob huge = sample();
  huge.at.out = kTiB;
  // The bounds are tried from both sides of the 5000 decoded bytes: 4999 is refused for the file
  // and for the blob, while a blob of exactly 5000 is taken. The record's length of 9000 is no
  // obstacle there, as it counts bytes sent, not decoded.
  const struct {
    const char* name;
    PartialBlob record;
    int64_t partSize;  // -1: no partial file
    int64_t blobSize;  // the manifest's
    bool taken;
  } rows[] = {
      {"no partial file", sample(), -1, 9000, false},
      {"a partial file one byte short", sample(), 4999, 9000, false},
      {"a partial file that holds more", sample(), 6000, 9000, true},
      {"exactly the blob's size", sample(), 5000, 5000, true},
      {"more than the blob holds", sample(), 6000, 4999, false},
      {"a terabyte claimed, the file short", huge, 6000, 6, false},
      // Sparse: going on would hash a terabyte of zeros again.
      {"a terabyte claimed and a sparse file to match", huge, kTiB, 6, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir tmp;
    platform::Dir dir = platform::Dir::open(tmp.path()).value();
    ASSERT_TRUE(savePartial(dir, "blob", row.record));
    if (row.partSize >= 0) {
      platform::File part = platform::createTruncate(tmp / "blob.part", 0644).value();
      if (!part.resizeTo(row.partSize)) {
        std::printf("  %s: no file of that size here\n", row.name);
        continue;
      }
    }
    EXPECT_EQ(loadPartial(dir, "blob", row.blobSize).has_value(), row.taken);
    // A packed size of 20 MiB keeps the blob from counting as small, which would give 0 whatever
    // the record says.
    dist::FileEntry blob{"data/x", row.blobSize, "", 20 << 20};
    EXPECT_EQ(bytesOnDisk(dir, "blob", blob), row.taken ? row.record.kept() : 0);
  }
}

TEST(PartialRecord, BytesOnDisk) {
  test::TempDir tmp;
  platform::Dir dir = platform::Dir::open(tmp.path()).value();
  ASSERT_TRUE(savePartial(dir, "blob", sample()));
  ASSERT_TRUE(platform::writeFile(tmp / "blob.part", std::string(6000, 'x'), 0644));
  dist::FileEntry blob{"data/x", 9000, "", 20 << 20};
  EXPECT_EQ(bytesOnDisk(dir, "blob", blob), 999);
  blob.gzSize = 1 << 20;
  EXPECT_EQ(bytesOnDisk(dir, "blob", blob), 0) << "a small blob starts afresh";
  blob.gzSize = 20 << 20;
  // A finished file outweighs the partial one still beside it, and counts as the entry's packed
  // size, 20 MiB, not as its own five bytes.
  ASSERT_TRUE(platform::writeFile(tmp / "blob", "whole", 0644));
  EXPECT_EQ(bytesOnDisk(dir, "blob", blob), 20 << 20);
  discardPartial(dir, "blob");
  EXPECT_FALSE(platform::lstatPath(tmp / "blob.part"));
  EXPECT_FALSE(platform::lstatPath(tmp / "blob.resume"));
}

}  // namespace
}  // namespace zelvar
