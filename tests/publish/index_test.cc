// The index blobs of large files: what build writes and names in the
// manifest, what verify finds wrong with them, what gc keeps, and what diff
// says a launcher that patches downloads.
#include "internal/delta/index.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cmd/zelvar-publish/blobs.h"
#include "cmd/zelvar-publish/releases.h"
#include "cmd/zelvar-publish/signing_key.h"
#include "tests/publish/fixture.h"
#include "tests/support/blobs.h"
#include "tests/support/http_server.h"

namespace zelvar::publish {
namespace {

constexpr int64_t kIndexFrom = 500000;

// Text, then noise: blocks in segments of both kinds.
std::string pack(uint32_t seed, size_t text = 600000, size_t noise = 700000) {
  return textLike(text, seed) + test::noise(noise, seed + 1);
}

// Its helpers are public: the cases of a table call them.
class IndexTest : public PublishTest {
 public:
  BuildOptions indexed(const std::string& out = "out") const {
    BuildOptions o = options();
    o.indexFrom = kIndexFrom;
    o.outDir = work_ / out;
    return o;
  }
  const dist::FileEntry& entry(const dist::Manifest& m, const std::string& path) const {
    for (const dist::FileEntry& f : m.files) {
      if (f.path == path) return f;
    }
    ADD_FAILURE() << path << " is not listed";
    static const dist::FileEntry none;
    return none;
  }
  // The manifest of a folder made by build, or of a signed manifest file.
  dist::Manifest manifestOf(const std::string& where) const {
    Result<dist::PublicKey> key = dist::parsePublicKey(publicKey_);
    const std::string path =
        where.ends_with(".signed") ? where : platform::joinPath(where, kManifestFile);
    Result<dist::Manifest> m = key ? dist::verify(read(path), *key) : key.error();
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : dist::Manifest{};
  }
  std::string blobIn(const std::string& out, std::string_view hash) const {
    return platform::joinPath(platform::joinPath(out, kBlobDir), blobName(hash));
  }
  // Signs OUT's manifest again with its body's JSON changed by `edit`.
  void resign(const std::string& out, const std::function<void(rapidjson::Document&)>& edit) {
    const std::string path = platform::joinPath(out, kManifestFile);
    const std::string signedBytes = read(path);
    rapidjson::Document doc;
    doc.Parse(signedBytes.substr(signedBytes.find('\n') + 1).c_str());
    ASSERT_FALSE(doc.HasParseError());
    edit(doc);
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    doc.Accept(w);
    Result<SigningKey> key = SigningKey::load(keyFile());
    ASSERT_TRUE(key);
    Result<std::string> resigned =
        signRelease(*key, std::string(buf.GetString(), buf.GetSize()) + "\n");
    ASSERT_TRUE(resigned) << resigned.error().message();
    ASSERT_TRUE(platform::writeFile(path, *resigned, 0644));
  }
  static rapidjson::Value& fileIn(rapidjson::Document& doc, std::string_view path) {
    for (rapidjson::Value& f : doc["files"].GetArray()) {
      if (f["path"].GetString() == path) return f;
    }
    std::abort();
  }
};

TEST_F(IndexTest, BuildNamesAnIndexBlobForLargeFilesOnly) {
  put(game_, "data/big.pak", pack(1));
  put(game_, "data/copy.pak", pack(1));
  // Deflate shrinks it so far that no index fits in 1 % of its blob.
  put(game_, "data/zeros.pak", std::string(2 << 20, '\0'));
  Result<BuildReport> r = buildDistribution(indexed());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->filesIndexed, 2);
  EXPECT_EQ(r->filesUnindexed, 1);
  EXPECT_EQ(r->indexesWritten, 1);
  EXPECT_EQ(r->indexesKept, 0);

  const dist::Manifest m = manifestOf(outDir());
  const dist::FileEntry& big = entry(m, "data/big.pak");
  ASSERT_TRUE(big.index);
  EXPECT_EQ(entry(m, "data/copy.pak").index, big.index);
  for (const char* unindexed : {"data/zeros.pak", "data/Карта.pak", "bin/game.exe", "empty"}) {
    EXPECT_FALSE(entry(m, unindexed).index) << unindexed;
  }
  const std::string indexBlob = read(blob(big.index->sha256));
  EXPECT_EQ(static_cast<int64_t>(indexBlob.size()), big.index->gzSize);
  Result<std::string> bytes = test::decompress(indexBlob);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(static_cast<int64_t>(bytes->size()), big.index->size);
  EXPECT_EQ(test::hashOf(*bytes), big.index->sha256);
  EXPECT_LE(big.index->size, big.gzSize / 100);
  Result<delta::Index> index = delta::parseIndex(*bytes);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->contentSize, big.size);
  EXPECT_EQ(index->blobSize, big.gzSize);

  // The file's blob is the same bytes as without an index, and the index
  // blob is written as a file of its content would be.
  BuildOptions plain = options();
  plain.outDir = work_ / "plain";
  ASSERT_TRUE(buildDistribution(plain));
  EXPECT_TRUE(read(blobIn(plain.outDir, big.sha256)) == read(blob(big.sha256)));
  EXPECT_FALSE(entry(manifestOf(plain.outDir), "data/big.pak").index);
  test::TempDir side;
  put(side, "bin/game.exe", *bytes);
  BuildOptions sideBuild = options();
  sideBuild.gameDir = side.path();
  sideBuild.outDir = work_ / "side";
  ASSERT_TRUE(buildDistribution(sideBuild));
  EXPECT_TRUE(read(blobIn(sideBuild.outDir, big.index->sha256)) == indexBlob);

  // An index blob found spoilt is written again; a good one is kept.
  ASSERT_TRUE(platform::writeFile(blob(big.index->sha256), indexBlob.substr(0, 40), 0644));
  r = buildDistribution(indexed());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->indexesWritten, 1);
  EXPECT_TRUE(read(blob(big.index->sha256)) == indexBlob);
  r = buildDistribution(indexed());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->indexesWritten, 0);
  EXPECT_EQ(r->indexesKept, 1);
  EXPECT_EQ(entry(manifestOf(outDir()), "data/big.pak").index, big.index);
}

TEST_F(IndexTest, BlobsInMemoryAreTheBytesBuildWrites) {
  const std::vector<size_t> sizes = {0, 1, kPieceSize, kPieceSize + 1, 3 * kPieceSize + 5};
  const std::vector<std::string> names = {"f0", "f1", "f2", "f3", "f4"};
  test::TempDir game;
  for (size_t i = 0; i < sizes.size(); ++i) {
    put(game, names[i], textLike(sizes[i], static_cast<uint32_t>(i)));
  }
  BuildOptions o = options();
  o.gameDir = game.path();
  o.exe = names[0];
  ASSERT_TRUE(buildDistribution(o));
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string content = textLike(sizes[i], static_cast<uint32_t>(i));
    Result<std::string> made = blobOf(content);
    ASSERT_TRUE(made);
    EXPECT_TRUE(*made == read(blob(test::hashOf(content)))) << sizes[i] << " bytes";
  }
}

TEST_F(IndexTest, BuildTakesIndexFromOnTheCommandLine) {
  put(game_, "data/big.pak", pack(1));
  const std::vector<std::string> base = {"build", "--key", keyFile(),     "--version",
                                         "1",     "--exe", "bin/game.exe"};
  struct Case {
    std::string value;
    int code;
    std::string want;  // in standard output, or in standard error when refused
  };
  const std::vector<Case> cases = {
      {"500000", 0, "1 file given a patch index: 1 new index blob ("},
      {"4194304", 0, ""},
      {"5e5", 2, "--index-from takes a number of bytes, in digits"},
      {"-1", 2, "--index-from takes a number of bytes"},
      {"99999999999999999999", 2, "--index-from takes a number of bytes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--index-from", c.value, "--quiet", game_.path(),
                             work_ / ("cli" + std::to_string(n++))});
    const ToolRun r = run(args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    if (c.code == 0 && c.want.empty()) {
      EXPECT_EQ(r.out.find("patch index"), std::string::npos) << r.out;
    } else {
      EXPECT_NE((c.code == 0 ? r.out : r.err).find(c.want), std::string::npos) << r.out << r.err;
    }
  }
}

TEST_F(IndexTest, VerifyFindsIndexBlobsMissingSpoiltOrLying) {
  put(game_, "data/big.pak", pack(1, 300000, 300000));
  put(game_, "data/twin.pak", pack(3, 300000, 300000));  // as long, other content
  put(game_, "data/long.pak", pack(5, 300000, 500000));
  struct Case {
    std::string name;
    std::function<void(IndexTest& t, const std::string& out, const dist::Manifest& m)> spoil;
    // A fault line holds it, from the folder and from a server alike; ""
    // for none.
    std::function<std::string(const dist::Manifest& m)> want;
  };
  auto bigIndex = [&](const dist::Manifest& m) { return entry(m, "data/big.pak").index->sha256; };
  // The index of data/big.pak replaced by that of `other`.
  auto lendIndex = [](const std::string& other) {
    return [other](IndexTest& t, const std::string& out, const dist::Manifest&) {
      t.resign(out, [&](rapidjson::Document& doc) {
        rapidjson::Value copy(fileIn(doc, other)["index"], doc.GetAllocator());
        fileIn(doc, "data/big.pak")["index"] = copy;
      });
    };
  };
  const std::vector<Case> cases = {
      {"as built", [](IndexTest&, const std::string&, const dist::Manifest&) {},
       [](const dist::Manifest&) { return std::string(); }},
      {"missing",
       [&](IndexTest& t, const std::string& out, const dist::Manifest& m) {
         ASSERT_TRUE(platform::removeFile(t.blobIn(out, bigIndex(m))));
       },
       [&](const dist::Manifest& m) {
         return format("index blob %s (for \"data/big.pak\")", bigIndex(m));
       }},
      {"cut short",
       [&](IndexTest& t, const std::string& out, const dist::Manifest& m) {
         const std::string path = t.blobIn(out, bigIndex(m));
         const std::string bytes = read(path);
         ASSERT_TRUE(platform::writeFile(path, bytes.substr(0, bytes.size() - 9), 0644));
       },
       [&](const dist::Manifest& m) {
         return format("index blob %s (for \"data/big.pak\")", bigIndex(m));
       }},
      {"the index of a file as long", lendIndex("data/twin.pak"),
       [&](const dist::Manifest& m) {
         return format(
             "index blob %s does not fit \"data/big.pak\": it describes a blob of %d bytes, "
             "but the file's blob has %d",
             entry(m, "data/twin.pak").index->sha256, entry(m, "data/twin.pak").gzSize,
             entry(m, "data/big.pak").gzSize);
       }},
      {"the index of a longer file", lendIndex("data/long.pak"),
       [&](const dist::Manifest& m) {
         return format(
             "index blob %s does not fit \"data/big.pak\": it describes %d bytes of content, "
             "but the file has %d",
             entry(m, "data/long.pak").index->sha256, entry(m, "data/long.pak").size,
             entry(m, "data/big.pak").size);
       }},
      {"no index at all",
       [](IndexTest& t, const std::string& out, const dist::Manifest&) {
         const std::string text = "this is no index, though its hash is right";
         Result<std::string> gz = blobOf(text);
         ASSERT_TRUE(gz);
         ASSERT_TRUE(platform::writeFile(t.blobIn(out, test::hashOf(text)), *gz, 0644));
         t.resign(out, [&](rapidjson::Document& doc) {
           rapidjson::Value& index = fileIn(doc, "data/big.pak")["index"];
           index["size"].SetInt64(static_cast<int64_t>(text.size()));
           index["sha256"].SetString(test::hashOf(text).c_str(), doc.GetAllocator());
           index["gz"].SetInt64(static_cast<int64_t>(gz->size()));
         });
       },
       [](const dist::Manifest&) {
         return std::string(
             "does not fit \"data/big.pak\": it is no index: delta index: not an "
             "index");
       }},
      {"claimed larger than an index may be",
       [](IndexTest& t, const std::string& out, const dist::Manifest& m) {
         const int64_t gz = t.entry(m, "data/big.pak").gzSize;
         t.resign(out, [&](rapidjson::Document& doc) {
           fileIn(doc, "data/big.pak")["index"]["size"].SetInt64(gz / 100 + 1);
         });
       },
       [&](const dist::Manifest& m) {
         return format(
             "index blob %s: the index of \"data/big.pak\" is listed with %d bytes, "
             "more than the 1 %% of its file's blob",
             bigIndex(m), entry(m, "data/big.pak").gzSize / 100 + 1);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = work_ / ("verify" + std::to_string(n++));
    ASSERT_TRUE(buildDistribution(indexed(platform::baseName(out))));
    const dist::Manifest built = manifestOf(out);
    c.spoil(*this, out, built);
    const std::string want = c.want(built);
    test::HttpServer server;
    server.fallback([out](test::Exchange& ex) {
      Result<std::string> body = platform::readFile(
          platform::joinPath(out, platform::fromSlash(ex.request.target.substr(1))));
      if (body) {
        ex.respond(200, "OK", {}, *body);
      } else {
        ex.respond(404, "Not Found", {}, "");
      }
    });
    for (const std::string& where : {out, server.url("/")}) {
      SCOPED_TRACE(where);
      Result<std::vector<std::string>> faults = verifyDistribution(publicKey_, where, 2);
      ASSERT_TRUE(faults) << faults.error().message();
      std::string all;
      for (const std::string& f : *faults) all += f + "\n";
      if (want.empty()) {
        EXPECT_TRUE(faults->empty()) << all;
      } else {
        EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
      }
    }
  }
}

TEST_F(IndexTest, GcKeepsTheIndexBlobsOfKeptReleases) {
  std::vector<std::string> indexes;
  for (uint32_t version = 1; version <= 3; ++version) {
    put(game_, "data/big.pak", pack(10 * version));
    BuildOptions o = indexed();
    o.version = std::to_string(version);
    ASSERT_TRUE(buildDistribution(o));
    indexes.push_back(entry(manifestOf(outDir()), "data/big.pak").index->sha256);
  }
  for (int keep : {1, 2}) {
    SCOPED_TRACE(keep);
    Result<GcPlan> plan = planGc(outDir(), keep);
    ASSERT_TRUE(plan) << plan.error().message();
    std::set<std::string> removed;
    for (const GcPlan::Blob& b : plan->remove) removed.insert(b.name);
    EXPECT_EQ(plan->current.missing, 0);
    for (size_t v = 0; v < indexes.size(); ++v) {
      // Releases 3 and, with --keep 2, 2 are kept.
      const bool kept = static_cast<int>(v) >= 3 - keep;
      EXPECT_EQ(removed.contains(blobName(indexes[v])), !kept) << "release " << v + 1;
    }
  }
}

TEST_F(IndexTest, DiffTellsWhatPatchingDownloads) {
  std::string v1 = pack(1);
  put(game_, "data/big.pak", v1);
  BuildOptions o = indexed();
  o.version = "1";
  ASSERT_TRUE(buildDistribution(o));
  const std::string first =
      platform::joinPath(platform::joinPath(outDir(), kReleasesDir), "000001.signed");
  // A few bytes edited in the text, a few KiB inserted into the noise.
  std::string v2 = v1;
  v2.replace(300000, 10, "0123456789");
  v2.insert(900000, test::noise(5000, 99));
  put(game_, "data/big.pak", v2);
  o.version = "2";
  ASSERT_TRUE(buildDistribution(o));
  const dist::FileEntry now = entry(manifestOf(outDir()), "data/big.pak");
  const dist::FileEntry was = entry(manifestOf(first), "data/big.pak");
  ASSERT_TRUE(now.index);

  test::HttpServer server;
  server.fallback([this, first](test::Exchange& ex) {
    const std::string& target = ex.request.target;
    Result<std::string> body = target == "/old/manifest.signed"
                                   ? platform::readFile(first)
                                   : platform::readFile(platform::joinPath(
                                         outDir(), platform::fromSlash(target.substr(1))));
    if (body) {
      ex.respond(200, "OK", {}, *body);
    } else {
      ex.respond(404, "Not Found", {}, "");
    }
  });
  struct Case {
    std::string name;
    std::function<void()> before;
    std::vector<std::string> sides;  // OLD, NEW
    std::string whole;               // why not patched; "" for patched
  };
  const std::vector<Case> cases = {
      {"both at hand", [] {}, {first, outDir()}, ""},
      {"from a server",
       [] {},
       {server.url("/old/"), server.url("/")},
       "its index blob is not at hand"},
      {"the old blob gone",
       [&] { ASSERT_TRUE(platform::removeFile(blob(was.sha256))); },
       {first, outDir()},
       "the old content's blob is not at hand"},
      {"the index blob spoilt",
       [&] { ASSERT_TRUE(platform::writeFile(blob(now.index->sha256), "not gzip", 0644)); },
       {first, outDir()},
       "its index blob does not unpack to the index named"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const ToolRun json = run({"diff", "--json", c.sides[0], c.sides[1]});
    ASSERT_EQ(json.code, 0) << json.err;
    rapidjson::Document doc;
    doc.Parse(json.out.c_str());
    ASSERT_FALSE(doc.HasParseError()) << json.out;
    ASSERT_EQ(doc["changed"].Size(), 1u) << json.out;
    const rapidjson::Value& download = doc["changed"][0]["download"];
    const int64_t bytes = download["bytes"].GetInt64();
    EXPECT_EQ(doc["updatePatched"]["bytes"].GetInt64(), bytes);
    const ToolRun text = run({"diff", c.sides[0], c.sides[1]});
    if (c.whole.empty()) {
      ASSERT_TRUE(download["patched"].GetBool()) << json.out;
      EXPECT_EQ(download["index"].GetInt64(), now.index->gzSize);
      EXPECT_EQ(bytes, download["index"].GetInt64() + download["rangeBytes"].GetInt64());
      EXPECT_GE(download["ranges"].GetInt64(), 1);
      // Two small changes: a few segments of the blob.
      EXPECT_LT(bytes, now.gzSize / 10) << json.out;
      EXPECT_EQ(doc["updatePatched"]["patchedFiles"].GetInt64(), 1);
      EXPECT_NE(text.out.find(
                    format("~ \"data/big.pak\"  %d -> %d bytes; patched: ", was.size, now.size)),
                std::string::npos)
          << text.out;
      EXPECT_NE(text.out.find(", 1 file patched\n"), std::string::npos) << text.out;
    } else {
      EXPECT_FALSE(download["patched"].GetBool());
      EXPECT_EQ(download["whole"].GetString(), c.whole);
      EXPECT_EQ(bytes, now.gzSize);
      EXPECT_NE(text.out.find(format("whole blob, %d bytes (%s)", now.gzSize, c.whole)),
                std::string::npos)
          << text.out;
    }
  }
}

}  // namespace
}  // namespace zelvar::publish
