#include "cmd/zelvar-launcher/download.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/zelvar-launcher/progress.h"
#include "internal/platform/fs.h"
#include "tests/support/blobs.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_fixture.h"

namespace zelvar {
namespace {

using namespace std::chrono_literals;
using test::readOr;

using test::Exchange;

constexpr int64_t kMiB = 1 << 20;

// Where the download of the blob `hash` ends up in the game directory.
std::string tmpPath(const std::string& gameDir, const std::string& hash) {
  return platform::joinPath(platform::joinPath(gameDir, kTempArea), hash);
}

// The percent and done are rounded down, so that the line shows 100.0% and
// the total only once every byte is there; the speed is made of what this
// run received, not of what was on disk before.
TEST(ProgressLine, Format) {
  struct {
    int64_t done, total, received;
    double elapsed;
    const char* line;
  } cases[] = {
      {0, 0, 0, 1.0, "\r  100.0%     0.0 / 0.0 МБ    0.0 МБ/с   "},
      {7, 0, 0, 1.0, "\r  100.0%     0.0 / 0.0 МБ    0.0 МБ/с   "},
      {kMiB, 2 * kMiB, kMiB, 2.0, "\r   50.0%     1.0 / 2.0 МБ    0.5 МБ/с   "},
      {1234567890, 2000000000, 1234567890, 10.0, "\r   61.7%  1177.3 / 1907.3 МБ  117.7 МБ/с   "},
      {52428, kMiB, 52428, 0.5, "\r    4.9%     0.0 / 1.0 МБ    0.1 МБ/с   "},
      // 99.96%, and a done of 19.07 of 19.07 MiB to the nearest tenth.
      {9996, 10000, 0, 1.0, "\r   99.9%     0.0 / 0.0 МБ    0.0 МБ/с   "},
      {20000000 - 1, 20000000, 0, 1.0, "\r   99.9%    19.0 / 19.1 МБ    0.0 МБ/с   "},
      {20000000, 20000000, 0, 1.0, "\r  100.0%    19.1 / 19.1 МБ    0.0 МБ/с   "},
      // Rounded down to the total's own figure, 19.1, and one tenth below it.
      {20060000, 20070000, 0, 1.0, "\r   99.9%    19.0 / 19.1 МБ    0.0 МБ/с   "},
      // A total past what a double holds exactly.
      {(int64_t{1} << 60) - 1, int64_t{1} << 60, 0, 1.0,
       "\r   99.9%  1099511627775.9 / 1099511627776.0 МБ    0.0 МБ/с   "},
      // A blob of 19 MiB reused from the disk, 1 MiB fetched in 2 seconds.
      {20 * kMiB, 20 * kMiB, kMiB, 2.0, "\r  100.0%    20.0 / 20.0 МБ    0.5 МБ/с   "},
      {5 * kMiB, 3 * kMiB, 5 * kMiB, 1.0, "\r  166.6%     5.0 / 3.0 МБ    5.0 МБ/с   "},
      {-kMiB, kMiB, 0, 1.0, "\r  -100.0%    -1.0 / 1.0 МБ    0.0 МБ/с   "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progressLine(c.done, c.total, c.received, c.elapsed), c.line)
        << c.done << "/" << c.total;
  }
}

TEST(DownloadJobs, DistinctLargestFirst) {
  std::vector<dist::FileEntry> files;
  for (int64_t size : {5, 1, 9, 3, 7, 2}) {
    files.push_back({"f" + std::to_string(size), size, std::string(64, 'a' + size), size * kMiB});
  }
  files.push_back({"copy-of-f9", 9, std::string(64, 'a' + 9), 9 * kMiB});
  std::vector<dist::FileEntry> jobs = downloadJobs(files);
  std::vector<std::string> paths;
  for (const dist::FileEntry& j : jobs) paths.push_back(j.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"f9", "f7", "f5", "f3", "f2", "f1"}));
}

class Download : public test::ShortTimings {
 protected:
  void serve(const std::string& content) {
    dist::FileEntry f = test::entryFor(content);
    std::string gz = gzip::compress(content);
    server_.handle(test::blobTarget(f), [gz](Exchange& ex) { ex.respond(200, "OK", {}, gz); });
  }
  std::string tmpContent(const dist::FileEntry& f) {
    return readOr(tmpPath(dir_.path(), f.sha256));
  }
  // What download printed, and its result.
  std::pair<std::string, Status> run(const std::vector<dist::FileEntry>& files) {
    ::testing::internal::CaptureStdout();
    platform::Dir game = platform::Dir::open(dir_.path()).value();
    platform::Dir temp = game.makeDir(".zelvar-tmp", 0755).value();
    Status s = download(server_.url("/"), game, temp, files);
    return {::testing::internal::GetCapturedStdout(), s};
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const test::ServerRequest& r : server_.requests()) out.push_back(r.target);
    return out;
  }

  test::HttpServer server_;
  test::TempDir dir_;
};

TEST_F(Download, EmptyList) {
  auto [out, status] = run({});
  ASSERT_TRUE(status);
  EXPECT_TRUE(platform::statPath(dir_ / ".zelvar-tmp").value().isDir);
  ASSERT_TRUE(out.ends_with("\r  100.0%     0.0 / 0.0 МБ    0.0 МБ/с   \n")) << out;
}

// Jobs of 5, 1, 9, 3, 7 and 2 MiB: the four largest start first; when the
// first of them ends, its worker takes 2 and then 1.
TEST_F(Download, LargestFirstThroughFourWorkers) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  std::set<std::string> released;
  std::vector<dist::FileEntry> files;
  std::map<std::string, std::string> sizeOf;  // target -> size in MiB
  for (int size : {5, 1, 9, 3, 7, 2}) {
    std::string content = "content " + std::to_string(size);
    dist::FileEntry f = test::entryFor(content, "dir/f" + std::to_string(size));
    f.gzSize = size * kMiB;
    files.push_back(f);
    sizeOf[test::blobTarget(f)] = std::to_string(size);
    std::string gz = gzip::compress(content);
    server_.handle(test::blobTarget(f), [&, gz, size](Exchange& ex) {
      if (size > 2) {
        std::unique_lock lock(mu);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return released.count(std::to_string(size)) > 0; });
      }
      ex.respond(200, "OK", {}, gz);
    });
  }
  files.push_back(files[2]);  // the same content as 9 under another path
  files.back().path = "other/f9";

  std::pair<std::string, Status> result;
  std::thread runner([&] { result = run(files); });
  auto release = [&](const std::string& size) {
    std::lock_guard lock(mu);
    released.insert(size);
    cv.notify_all();
  };
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return waiting == 4; }));
  }
  std::vector<std::string> first = targets();
  std::set<std::string> firstSizes;
  for (const std::string& t : first) firstSizes.insert(sizeOf[t]);
  EXPECT_EQ(firstSizes, (std::set<std::string>{"9", "7", "5", "3"}));

  release("9");
  for (int i = 0; i < 2000 && targets().size() < 6; ++i) std::this_thread::sleep_for(5ms);
  std::vector<std::string> all = targets();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(sizeOf[all[4]], "2");
  EXPECT_EQ(sizeOf[all[5]], "1");
  for (const char* s : {"7", "5", "3"}) release(s);
  runner.join();

  ASSERT_TRUE(result.second) << result.second.error().message();
  for (const dist::FileEntry& f : files) {
    EXPECT_EQ(tmpContent(f), "content " + f.path.substr(f.path.rfind('f') + 1));
  }
  EXPECT_EQ(server_.requests().size(), 6u);  // one transfer for the two f9 entries
  std::string_view out = result.first;
  ASSERT_TRUE(out.ends_with("\n"));
  EXPECT_NE(out.substr(out.rfind('\r')).find("     0.0 / 27.0 МБ"), std::string_view::npos) << out;
}

// A blob that fails every attempt: three requests, the others succeed, and
// the error names the first entry of that content once every job has run.
TEST_F(Download, ThreeAttemptsThenTheFirstPath) {
  dist::FileEntry good = test::entryFor("good", "good.txt");
  serve("good");
  dist::FileEntry bad = test::entryFor("bad", "first/bad.txt");
  dist::FileEntry badCopy = bad;
  badCopy.path = "second/bad.txt";
  server_.handle(test::blobTarget(bad),
                 [](Exchange& ex) { ex.respond(503, "Service Unavailable", {}, "busy"); });
  auto [out, status] = run({bad, good, badCopy});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "first/bad.txt: сервер ответил 503 Service Unavailable");
  EXPECT_EQ(tmpContent(good), "good");
  int badRequests = 0;
  for (const std::string& t : targets()) badRequests += t == test::blobTarget(bad);
  EXPECT_EQ(badRequests, 3);
  EXPECT_TRUE(out.ends_with("\n"));
}

// An attempt cut off after part of the blob: its bytes are taken back, so
// the last progress line shows exactly the blob once.
TEST_F(Download, FailedAttemptsAreTakenBack) {
  std::string content = test::noise(2 * kMiB, 9);
  std::string gz = gzip::compress(content);
  dist::FileEntry f = test::entryFor(content);
  std::atomic<int> attempts{0};
  server_.handle(test::blobTarget(f), [&](Exchange& ex) {
    if (++attempts < 3) {
      ex.head(200, "OK", {{"Content-Length", std::to_string(gz.size())}});
      ex.write(gz.substr(0, gz.size() / 2));
      ex.closeConnection();
      return;
    }
    ex.respond(200, "OK", {}, gz);
  });
  auto [out, status] = run({f});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(attempts.load(), 3);
  size_t last = out.rfind('\r');
  ASSERT_NE(last, std::string::npos);
  EXPECT_TRUE(out.substr(last).starts_with("\r  100.0%     2.0 / 2.0 МБ")) << out.substr(last);
  EXPECT_TRUE(out.ends_with("\n"));
  EXPECT_EQ(tmpContent(f), content);
}

// A blob an earlier pass left whole in the temp area counts as done from
// the first line on, and adds nothing to the speed: nothing was downloaded.
TEST_F(Download, ReusedBlobsAddNothingToTheSpeed) {
  const std::string content = test::noise(2 * kMiB, 4);
  const dist::FileEntry f = test::entryFor(content);
  ASSERT_TRUE(platform::makeDirs(dir_ / ".zelvar-tmp", 0755));
  ASSERT_TRUE(platform::writeFile(tmpPath(dir_.path(), f.sha256), content, 0644));
  auto [out, status] = run({f});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(server_.requests().empty());
  std::string_view last = std::string_view(out).substr(out.rfind('\r'));
  EXPECT_TRUE(last.starts_with("\r  100.0%     2.0 / 2.0 МБ    0.0 МБ/с")) << last;
}

// Whatever an earlier pass, or someone else, left in the temp area: the
// blob arrives, and nothing stays that no job needs.
TEST_F(Download, WhateverTheTempAreaHolds) {
  const std::string content = "the content";
  const dist::FileEntry f = test::entryFor(content);
  serve(content);
  const std::string temp = dir_ / ".zelvar-tmp";
  const std::string other = std::string(64, 'e');
  const struct {
    const char* name;
    std::vector<std::string> dirs, files;  // below the temp area
  } rows[] = {
      {"a folder at the blob's name", {f.sha256, f.sha256 + "/inner"}, {f.sha256 + "/inner/x"}},
      {"a folder at its partial file's name", {f.sha256 + ".part"}, {}},
      {"the blob and partial fetch of a content no longer wanted, and a stray name",
       {},
       {other, other + ".part", other + ".resume", "stray"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(platform::removeTree(temp));
    ASSERT_TRUE(platform::makeDirs(temp, 0755));
    for (const std::string& d : row.dirs)
      ASSERT_TRUE(platform::makeDirs(platform::joinPath(temp, platform::fromSlash(d)), 0755));
    for (const std::string& name : row.files) {
      ASSERT_TRUE(
          platform::writeFile(platform::joinPath(temp, platform::fromSlash(name)), "x", 0644));
    }
    auto [out, status] = run({f});
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(tmpContent(f), content);
    std::vector<std::string> left;
    for (const platform::DirEntry& e :
         platform::Dir::open(temp).value().list(platform::WalkInfo::kKindOnly)) {
      left.push_back(e.name);
    }
    EXPECT_EQ(left, std::vector<std::string>{f.sha256});
  }
}

}  // namespace
}  // namespace zelvar
