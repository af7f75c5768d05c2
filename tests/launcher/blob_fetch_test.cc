#include "cmd/zelvar-launcher/blob_fetch.h"

#include <gtest/gtest.h>

#include "cmd/zelvar-launcher/partial_blob.h"
#include "internal/platform/fs.h"
#include "tests/support/blobs.h"
#include "tests/support/distribution.h"
#include "tests/support/http_server.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_fixture.h"

namespace zelvar {
namespace {

using namespace std::chrono_literals;
using test::readOr;

using test::Exchange;

constexpr char kOld[] = "old content";

// What a response to a blob request means: go on from the partial fetch,
// decode the whole blob, ask again for it whole, or fail.
TEST(ClassifyReply, EachStatusAndRange) {
  PartialBlob known;  // stopped at 1000 of a blob of 5000 compressed bytes
  known.at = {1000, 0, 4000, 0};
  known.length = 5000;
  PartialBlob unknown = known;  // the server told no length
  unknown.length = -1;
  PartialBlob midByte = known;  // stopped within byte 1000: it is asked for again
  midByte.at.in = 1001;
  midByte.at.bits = 3;
  const struct {
    int status;
    const char* range;  // Content-Range, or null for none
    const PartialBlob* asked;
    BlobReply want;
  } cases[] = {
      {200, nullptr, nullptr, BlobReply::kWhole},
      {200, "bytes 1000-4999/5000", &known, BlobReply::kWhole},
      {206, "bytes 1000-4999/5000", &known, BlobReply::kResume},
      {206, "bytes 1000-4999/5000", &midByte, BlobReply::kResume},
      {206, "bytes 1000-4999/*", &unknown, BlobReply::kResume},
      {206, "bytes 1000-4999/77", &unknown, BlobReply::kResume},
      // Another start, another length, or a length where none was known: the
      // server's blob is not the one begun.
      {206, "bytes 0-4999/5000", &known, BlobReply::kAskWhole},
      {206, "bytes 1000-4999/6000", &known, BlobReply::kAskWhole},
      {206, "bytes 1000-4999/*", &known, BlobReply::kAskWhole},
      {206, nullptr, &known, BlobReply::kAskWhole},
      {206, "bytes 1000/5000-", &known, BlobReply::kAskWhole},
      {206, "items 1000-4999/5000", &known, BlobReply::kAskWhole},
      {206, "bytes -1000-4999/5000", &known, BlobReply::kAskWhole},
      {416, "bytes */5000", &known, BlobReply::kAskWhole},
      // A range nobody asked for, or a refusal of the whole blob.
      {206, "bytes 0-4999/5000", nullptr, BlobReply::kFail},
      {416, nullptr, nullptr, BlobReply::kFail},
      {404, nullptr, &known, BlobReply::kFail},
      {304, nullptr, &known, BlobReply::kFail},
      {500, nullptr, nullptr, BlobReply::kFail},
  };
  for (const auto& c : cases) {
    platform::HttpHeaders headers;
    if (c.range != nullptr) headers.push_back({"Content-Range", c.range});
    EXPECT_EQ(classifyReply(c.status, headers, c.asked), c.want)
        << c.status << " " << (c.range != nullptr ? c.range : "-") << " "
        << (c.asked != nullptr ? c.asked->length : -2);
  }
}

class BlobFetch : public test::ShortTimings {
 protected:
  // Fetches `f` into a destination that already holds kOld; checks that the
  // counter counts the blob after success and nothing of it after failure,
  // and that what was received stays counted as received.
  FetchResult fetch(const dist::FileEntry& f) {
    EXPECT_TRUE(platform::writeFile(dest(), kOld, 0644));
    std::atomic<int64_t> counter{1000};
    std::atomic<int64_t> received{0};
    FetchResult r = fetchBlob(server_.url("/"), f, counter, destDir(), "blob", false, &received);
    EXPECT_EQ(counter.load() - 1000, r.status ? r.received : 0);
    EXPECT_EQ(received.load(), r.received);
    return r;
  }
  void serve(const dist::FileEntry& f, std::string body, platform::HttpHeaders headers = {}) {
    server_.handle(test::blobTarget(f), [body = std::move(body), headers](Exchange& ex) {
      ex.respond(200, "OK", headers, body);
    });
  }
  const platform::Dir& destDir() {
    if (!destDir_.isOpen()) destDir_ = platform::Dir::open(dir_.path()).value();
    return destDir_;
  }
  std::string dest() const { return dir_ / "blob"; }
  // Nothing of a failed fetch is left beside the blob.
  bool partLeft() const { return platform::lstatPath(dir_ / "blob.part").has_value(); }
  std::string destContent() const { return readOr(dest()); }

  test::HttpServer server_;
  test::TempDir dir_;
  platform::Dir destDir_;
};

TEST_F(BlobFetch, GoodBlobs) {
  const std::string big = test::noise(3 << 20, 7);  // several reads and writes
  const std::pair<std::string, std::string> cases[] = {
      {"hello", gzip::compress("hello")},
      {"", gzip::compress("")},
      {"first half, second half", gzip::compress("first half, ") + gzip::compress("second half")},
      {big, gzip::compress(big, 1)},
  };
  for (const auto& [content, blob] : cases) {
    dist::FileEntry f = test::entryFor(content);
    serve(f, blob);
    FetchResult r = fetch(f);
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.received, static_cast<int64_t>(blob.size()));
    EXPECT_TRUE(destContent() == content) << content.size();
  }
}

TEST_F(BlobFetch, BadBlobs) {
  std::string content = "the content of a file";
  std::string gz = gzip::compress(content);
  std::string badCrc = gz;
  badCrc[badCrc.size() - 8] ^= 1;
  struct {
    const char* name;
    std::string body;
    platform::HttpHeaders headers;
    int64_t size;
    std::string hash;
    std::string error;
  } cases[] = {
      {"stray bytes", gz + "xyz", {}, 21, "", gzip::kErrHeader},
      {"bad crc", badCrc, {}, 21, "", gzip::kErrChecksum},
      {"longer", gzip::compress(content + "12345"), {}, 21, "", "размер 22, ожидался 21"},
      {"shorter", gz, {}, 30, "", "размер 21, ожидался 30"},
      {"negative size", gz, {}, -1, "", "размер 0, ожидался -1"},
      {"wrong hash", gz, {}, 21, test::hashOf("other"), "хеш не сходится"},
      {"cut", gz.substr(0, gz.size() - 4), {}, 21, "", kErrUnexpectedEOF},
      {"empty body", "", {}, 21, "", gzip::kErrEOF},
      {"not gzip", "plain text, no gzip header", {}, 21, "", gzip::kErrHeader},
      // The client takes this layer off; what is left has no gzip header.
      {"labelled gzip", gz, {{"Content-Encoding", "gzip"}}, 21, "", gzip::kErrHeader},
  };
  for (auto& c : cases) {
    dist::FileEntry f = test::entryFor(content);
    f.size = c.size;
    if (!c.hash.empty()) f.sha256 = c.hash;
    serve(f, c.body, c.headers);
    FetchResult r = fetch(f);
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_EQ(r.status.error().message(), c.error) << c.name;
    // The destination changes only once a blob has passed every check.
    EXPECT_EQ(destContent(), kOld) << c.name;
    EXPECT_FALSE(partLeft()) << c.name;
  }
}

TEST_F(BlobFetch, ServerRefusal) {
  dist::FileEntry f = test::entryFor("x");
  FetchResult r = fetch(f);  // nothing served at that path
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "сервер ответил 404 Not Found");
  EXPECT_EQ(r.received, 0);
  EXPECT_EQ(destContent(), kOld);

  std::atomic<int64_t> counter{0};
  r = fetchBlob("/", f, counter, destDir(), "blob");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "Get \"/blobs/" + f.sha256 + ".gz\": адрес не http и не https: \"\"");
  EXPECT_EQ(r.received, 0);
}

TEST_F(BlobFetch, DestinationCannotBeCreated) {
  dist::FileEntry f = test::entryFor("abc");
  serve(f, gzip::compress("abc"));
  std::atomic<int64_t> counter{0};
  // A directory where the partial file goes.
  ASSERT_TRUE(platform::makeDirs(dir_ / "blob.part", 0755));
  FetchResult r = fetchBlob(server_.url("/"), f, counter, destDir(), "blob");
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().message().find("blob.part") != std::string::npos)
      << r.status.error().message();
  EXPECT_EQ(counter.load(), 0);
  EXPECT_GT(r.received, 0);
}

// The head arrives, then a little data, then nothing: the watchdog cancels
// the request and the fetch returns the client's cancellation error.
TEST_F(BlobFetch, StallTripsTheWatchdog) {
  shorten(&Timings::stallTimeout, 300ms);
  std::string gz = gzip::compress(test::noise(4000, 1));
  dist::FileEntry f = test::entryFor(test::noise(4000, 1));
  for (size_t sent : {size_t{0}, size_t{5}, size_t{100}}) {
    server_.handle(test::blobTarget(f), [&, sent](Exchange& ex) {
      ex.head(200, "OK", {{"Content-Length", std::to_string(gz.size())}});
      ex.write(gz.substr(0, sent));
      ex.pause(60s);
    });
    FetchResult r = fetch(f);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), "запрос прерван") << sent;
    EXPECT_TRUE(r.status.error().is(ErrorKind::kCanceled));
    EXPECT_EQ(r.received, static_cast<int64_t>(sent));
    EXPECT_EQ(destContent(), kOld) << sent;
    EXPECT_FALSE(partLeft()) << sent;
  }
}

// A redirect whose head promises a body that never comes: the watchdog
// ends the wait like any stall, so the usual attempts follow.
TEST_F(BlobFetch, StalledRedirectTripsTheWatchdog) {
  shorten(&Timings::stallTimeout, 300ms);
  dist::FileEntry f = test::entryFor("x");
  server_.handle(test::blobTarget(f), [](Exchange& ex) {
    ex.head(302, "Found", {{"Location", "/elsewhere"}, {"Content-Length", "100"}});
    ex.pause(60s);
  });
  FetchResult r = fetch(f);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().is(ErrorKind::kCanceled)) << r.status.error().message();
  EXPECT_EQ(r.received, 0);
  EXPECT_EQ(destContent(), kOld);
}

// The stall limit counts from the request's start and again from every
// byte of a response, its head included: a slow server that never keeps
// silent for the whole limit is waited for, however long it takes in all;
// one that never answers is not waited for past the limit.
TEST_F(BlobFetch, StallLimitCountsFromTheLatestByte) {
  shorten(&Timings::stallTimeout, 1000ms);
  const std::string content = "slow but steady";
  const std::string gz = gzip::compress(content);
  const dist::FileEntry f = test::entryFor(content);
  const struct {
    const char* name;
    std::chrono::milliseconds beforeHead, beforeBody;  // -1: never
    bool completes;
  } rows[] = {
      {"the head after 600 ms, the body 600 ms after it", 600ms, 600ms, true},
      {"a redirect after 600 ms, its target's head and body 600 ms apart", 600ms, 600ms, true},
      // Before the longer limit on the wait for the head.
      {"a server that accepts and never answers", -1ms, -1ms, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool redirect = std::string_view(row.name).starts_with("a redirect");
    // The handlers keep what they use: one that waits may outlive the test.
    auto answer = [gz, beforeHead = row.beforeHead, beforeBody = row.beforeBody](Exchange& ex) {
      if (beforeHead < 0ms) {
        ex.pause(60s);
        return;
      }
      ex.pause(beforeHead);
      ex.head(200, "OK", {{"Content-Length", std::to_string(gz.size())}});
      ex.pause(beforeBody);
      ex.write(gz);
    };
    server_.handle("/elsewhere", answer);
    server_.handle(test::blobTarget(f),
                   [answer, redirect, beforeHead = row.beforeHead](Exchange& ex) {
                     if (!redirect) return answer(ex);
                     ex.pause(beforeHead);
                     ex.respond(302, "Found", {{"Location", "/elsewhere"}}, "");
                   });
    FetchResult r = fetch(f);
    if (row.completes) {
      ASSERT_TRUE(r.status) << r.status.error().message();
      EXPECT_EQ(destContent(), content);
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_TRUE(r.status.error().is(ErrorKind::kCanceled)) << r.status.error().message();
      EXPECT_EQ(r.received, 0);
      EXPECT_EQ(destContent(), kOld);
    }
  }
}

// A transfer that averages fewer bytes a second than the floor over a
// window counts as stalled, however steadily it drips; a slow connection
// above the floor completes, and without a floor only silence ends one.
TEST_F(BlobFetch, SpeedFloor) {
  const struct {
    const char* name;
    size_t size;    // of the content, which gzip cannot shrink
    int64_t floor;  // bytes a second, over windows of 300 ms
    size_t piece;
    std::chrono::milliseconds every;
    bool completes;
  } rows[] = {
      {"a byte every 30 ms under a floor of 1000 B/s", 24000, 1000, 1, 30ms, false},
      {"200 bytes every 10 ms (20 KB/s) over a floor of 1000 B/s", 24000, 1000, 200, 10ms, true},
      // Longer than the stall limit in all, never silent for that long.
      {"3 bytes every 60 ms without a floor", 60, 0, 3, 60ms, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Timings t = timings();
    t.stallTimeout = 1000ms;
    t.speedWindow = 300ms;
    t.speedFloor = row.floor;
    setTimingsForTesting(t);
    const std::string content = test::noise(row.size, 5);
    const std::string gz = gzip::compress(content);
    const dist::FileEntry f = test::entryFor(content);
    // The handler keeps what it uses: the drip goes on until it notices the
    // client gone, which may be after the test.
    server_.handle(test::blobTarget(f), [gz, piece = row.piece, every = row.every](Exchange& ex) {
      ex.head(200, "OK", {{"Content-Length", std::to_string(gz.size())}});
      for (size_t at = 0; at < gz.size(); at += piece) {
        if (!ex.pause(every) || !ex.write(std::string_view(gz).substr(at, piece))) return;
      }
    });
    FetchResult r = fetch(f);
    if (row.completes) {
      ASSERT_TRUE(r.status) << r.status.error().message();
      EXPECT_TRUE(destContent() == content);
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().message(), "запрос прерван");
      EXPECT_LT(r.received, 100);
      EXPECT_EQ(destContent(), kOld);
      EXPECT_FALSE(partLeft());
    }
  }
}

TEST_F(BlobFetch, ConnectionLostMidBody) {
  std::string content = test::noise(200000, 3);
  std::string gz = gzip::compress(content);
  dist::FileEntry f = test::entryFor(content);
  server_.handle(test::blobTarget(f), [&](Exchange& ex) {
    ex.head(200, "OK", {{"Content-Length", std::to_string(gz.size())}});
    ex.write(gz.substr(0, 100000));
    ex.closeConnection();
  });
  FetchResult r = fetch(f);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "данные оборвались раньше конца");
  // WinHTTP may drop what it buffered when the connection ends early, so
  // only curl hands over every byte that came.
  EXPECT_GT(r.received, 0);
  EXPECT_LE(r.received, 100000);
  EXPECT_EQ(destContent(), kOld);
  EXPECT_FALSE(partLeft());
}

// An empty gzip member of exactly `size` bytes (at least 22), padded with
// an extra field.
std::string emptyMember(size_t size) {
  size_t extra = size - 22;
  std::string m = {'\x1f', '\x8b', 8, 4, 0, 0, 0, 0, 0, '\xff'};
  m += static_cast<char>(extra & 0xff);
  m += static_cast<char>(extra >> 8);
  m += std::string(extra, 'x');
  m += std::string("\x03\x00", 2) + std::string(8, '\0');
  return m;
}

// Empty gzip members decode to nothing, so a stream of them never reaches
// size+1 bytes and never stalls: the compressed bytes are bounded instead,
// at twice the size and 1 MiB more.
TEST_F(BlobFetch, EndlessEmptyMembersEndAtTheCompressedLimit) {
  const std::string content = "the content";
  const dist::FileEntry f = test::entryFor(content);
  const int64_t limit = dist::compressedLimit(f.size);
  EXPECT_EQ(limit, 2 * 11 + (1 << 20));
  EXPECT_EQ(dist::compressedLimit(-1), 1 << 20);
  EXPECT_EQ(dist::compressedLimit(INT64_MAX / 2), INT64_MAX);

  // The content, then empty members up to `total` bytes in all.
  auto padded = [&](size_t total) {
    std::string blob = gzip::compress(content);
    while (total - blob.size() > 22 + 65535) blob += emptyMember(22 + 60000);
    return blob + emptyMember(total - blob.size());
  };
  for (int64_t total : {limit, limit + 1}) {
    serve(f, padded(static_cast<size_t>(total)));
    FetchResult r = fetch(f);
    EXPECT_EQ(r.received, total);
    if (total == limit) {
      ASSERT_TRUE(r.status) << r.status.error().message();
      EXPECT_EQ(destContent(), content);
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().message(), "сжатый файл длиннее 1048598 байт");
      EXPECT_EQ(destContent(), kOld);
      EXPECT_FALSE(partLeft());
    }
  }

  // A stream without end stops one byte past the limit. The members are
  // made before the response starts: under a sanitizer, making them takes
  // longer than the stall limit.
  std::string many;
  for (int i = 0; i < 4096; ++i) many += gzip::compress("");
  server_.handle(test::blobTarget(f), [many](Exchange& ex) {
    ex.head(200, "OK", {});
    ex.closeConnection();
    while (ex.write(many)) {
    }
  });
  FetchResult r = fetch(f);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "сжатый файл длиннее 1048598 байт");
  EXPECT_EQ(r.received, limit + 1);
  EXPECT_EQ(destContent(), kOld);
  EXPECT_FALSE(partLeft());
}

// A large blob whose first attempt was cut at 70%: the next attempt finds
// its partial fetch, and whatever else a row puts beside it or serves.
class ResumedFetch : public BlobFetch {
 protected:
  void SetUp() override {
    BlobFetch::SetUp();
    content_ = test::noise(3 << 20, 11);
    gz_ = gzip::compress(content_, 1);
    file_ = test::entryFor(content_);
    // Counted large enough to be taken up again; restart points every 256 KiB.
    file_.gzSize = kResumableFrom;
    server_.handle(test::blobTarget(file_), [this](Exchange& ex) {
      if (requests_++ == 0) {
        ex.head(200, "OK",
                {{"Content-Length", std::to_string(gz_.size())}, {"ETag", test::etagOf(gz_)}});
        ex.write(std::string_view(gz_).substr(0, gz_.size() * 7 / 10));
        ex.closeConnection();
        return;
      }
      if (answer_) return answer_(ex);
      test::respondAsFile(ex, gz_);
    });
  }
  // The first attempt, cut at 70%, on a clean directory.
  void cutFirst() {
    for (const char* name : {"blob", "blob.part", "blob.resume"}) (void)destDir().removeTree(name);
    requests_ = 0;
    std::atomic<int64_t> counter{0};
    FetchResult cut = fetchBlob(server_.url("/"), file_, counter, destDir(), "blob", true);
    ASSERT_FALSE(cut.status);
    partial_ = loadPartial(destDir(), "blob", file_.size);
    ASSERT_TRUE(partial_);
    ASSERT_GT(partial_->kept(), static_cast<int64_t>(gz_.size() / 2));
  }
  FetchResult fetchAgain() {
    std::atomic<int64_t> counter{bytesOnDisk(destDir(), "blob", file_)};
    return fetchBlob(server_.url("/"), file_, counter, destDir(), "blob", true);
  }

  std::string content_, gz_;
  dist::FileEntry file_;
  std::optional<PartialBlob> partial_;
  std::atomic<int> requests_{0};
  std::function<void(Exchange&)> answer_;  // for requests after the first
};

// Going on from a partial fetch, only what the range brings counts as
// received, and the shared counter counts the blob once.
TEST_F(ResumedFetch, CountsOnlyWhatTheRangeBrings) {
  ASSERT_NO_FATAL_FAILURE(cutFirst());
  std::atomic<int64_t> counter{bytesOnDisk(destDir(), "blob", file_)};
  std::atomic<int64_t> received{0};
  FetchResult r = fetchBlob(server_.url("/"), file_, counter, destDir(), "blob", true, &received);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(received.load(), static_cast<int64_t>(gz_.size()) - partial_->kept());
  EXPECT_EQ(received.load(), r.received);
  EXPECT_EQ(counter.load(), static_cast<int64_t>(gz_.size()));
  EXPECT_TRUE(destContent() == content_);
}

// What lies beside a partial fetch on the player's disk never gets written
// through, and the blob still arrives whole.
TEST_F(ResumedFetch, NeverWritesThroughWhatIsPlanted) {
  const std::string part = dir_ / "blob.part";
  test::TempDir outside;
  const std::string precious = outside / "precious.bin";
  const struct {
    const char* name;
    std::function<Status()> plant;
  } rows[] = {
      {"the partial file is a second name of a player's file, its bytes the same",
       [&] {
         Status copied = platform::writeFile(precious, platform::readFile(part).value(), 0644);
         if (!copied) return copied;
         (void)platform::removeFile(part);
         return test::makeHardLink(precious, part);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(cutFirst());
    if (Status s = row.plant(); !s)
      GTEST_SKIP() << "cannot be planted here: " << s.error().message();
    const std::string before = readOr(precious);
    FetchResult r = fetchAgain();
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_TRUE(destContent() == content_);
    EXPECT_TRUE(readOr(precious) == before);
  }
}

}  // namespace
}  // namespace zelvar
