// The real launcher when a download is cut: within a pass, after a pass
// that failed, after the launcher was killed, against a server that ignores
// ranges, a blob changed on the server meanwhile, and a partial file gone
// bad on disk. Each time the update completes with exactly the release, and
// the server sends no more of the large blob than the case allows.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "internal/gzip/gzip.h"
#include "internal/platform/fs.h"
#include "tests/support/blobs.h"
#include "tests/support/distribution.h"
#include "tests/support/installation.h"
#include "tests/support/sandbox.h"

namespace zelvar::test {
namespace {

using namespace std::chrono_literals;

// Incompressible: its blob is as large, large enough to be taken up again.
constexpr size_t kBigSize = 9 << 20;

class Resume : public ::testing::Test {
 protected:
  void SetUp() override {
    dist_.putProgram("bin/game.exe", "fake-game");
    dist_.put("data/small.txt", "small\n");
    dist_.publish("1", "bin/game.exe");
    dist_.serveOn(server_, [this](Exchange& ex, const std::string& rel, const std::string& body) {
      if (rel != bigBlob_ || !serveBig_) return respondAsFile(ex, body);
      serveBig_(ex, body);
    });
    {
      Sandbox first("quick-launcher");
      ASSERT_EQ(first.run({urlArg(), "--no-launch"}).exitCode, 0);
      installed_ = filesBelow(first.gameDir());
    }
    v2_.version = "2";
    v2_.exe = "bin/game.exe";
    v2_.files = installed_;
    v2_.files.erase(".zelvar-state.json");
    v2_.files["data/big.bin"] = noise(kBigSize, 7);
    dist_.put("data/big.bin", v2_.files["data/big.bin"]);
    dist_.publish("2", "bin/game.exe");
    bigBlob_ = "blobs/" + hashOf(v2_.files["data/big.bin"]) + ".gz";
    blob_ = platform::readFile(platform::joinPath(dist_.outDir(), platform::fromSlash(bigBlob_)))
                .value();
  }

  std::string urlArg() const { return "--update-url=" + server_.url(kDistributionPath); }

  // A sandbox with release 1 installed.
  std::unique_ptr<Sandbox> prepare(const std::string& launcher = "quick-launcher") {
    auto box = std::make_unique<Sandbox>(launcher);
    restoreInstallation(*box, installed_, "bin/game.exe");
    return box;
  }

  // Sends the head of a whole blob and its first `n` bytes, then closes the
  // connection or, with `hold`, sends nothing more.
  void sendCut(Exchange& ex, std::string_view body, size_t n, bool hold) {
    ex.head(200, "OK", {{"Content-Length", std::to_string(body.size())}, {"ETag", etagOf(body)}});
    sent_ += n;
    ex.write(body.substr(0, n));
    if (hold) ex.pause(60s);
    ex.closeConnection();
  }
  // Answers for the big blob: `body` cut at 90%, and requests for the rest
  // never answered.
  std::function<void(Exchange&, const std::string&)> cutThenStall(std::string body = "") {
    return [this, body](Exchange& ex, const std::string& served) {
      if (platform::findHeader(ex.request.headers, "Range") != nullptr) {
        ex.pause(60s);
        ex.closeConnection();
        return;
      }
      const std::string& b = body.empty() ? served : body;
      sendCut(ex, b, b.size() * 9 / 10, false);
    };
  }

  // Counts what goes out for the big blob, answered as a file.
  void sendCounted(Exchange& ex, std::string_view body) {
    const std::string* range = platform::findHeader(ex.request.headers, "Range");
    const std::string* ifRange = platform::findHeader(ex.request.headers, "If-Range");
    bool partial = range != nullptr && (ifRange == nullptr || *ifRange == etagOf(body));
    sent_ += partial ? body.size() - std::stoull(range->substr(6)) : body.size();
    respondAsFile(ex, body);
  }

  void expectInstalled(const Sandbox& box, const RunResult& r) {
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with("Обновлено.\nИгра запущена.\n")) << r.out;
    size_t last = r.out.rfind('\r');
    ASSERT_NE(last, std::string::npos) << r.out;
    EXPECT_TRUE(r.out.substr(last).starts_with("\r  100.0%")) << r.out.substr(last);
    EXPECT_EQ(installationDiff(box.gameDir(), v2_), "");
  }

  HttpServer server_;
  Distribution dist_;
  Release v2_;
  std::map<std::string, std::string> installed_;
  std::string bigBlob_, blob_;
  std::function<void(Exchange&, const std::string&)> serveBig_;
  std::atomic<size_t> sent_{0};
};

TEST_F(Resume, ACutBlobGoesOnWithinThePass) {
  std::atomic<int> requests{0};
  serveBig_ = [&](Exchange& ex, const std::string& body) {
    if (requests++ == 0) return sendCut(ex, body, body.size() * 9 / 10, false);
    sendCounted(ex, body);
  };
  std::unique_ptr<Sandbox> box = prepare();
  expectInstalled(*box, box->run({urlArg()}));
  EXPECT_EQ(requests, 2);
  // 90% once, then what came after the last restart point noted.
  EXPECT_LE(sent_, blob_.size() * 115 / 100);
}

// The pass fails (the blob is cut at 90%, the rest never comes); the next
// run goes on.
TEST_F(Resume, AFailedPassLeavesWhatItGot) {
  serveBig_ = cutThenStall();
  std::unique_ptr<Sandbox> box = prepare();
  // Without the game: it would still be running when the next run asks.
  RunResult failed = box->run({urlArg(), "--no-launch"});
  EXPECT_NE(failed.out.find("Обновить не удалось: data/big.bin: "), std::string::npos)
      << failed.out;
  sent_ = 0;
  serveBig_ = [&](Exchange& ex, const std::string& body) { sendCounted(ex, body); };
  expectInstalled(*box, box->run({urlArg()}));
  EXPECT_LE(sent_, blob_.size() * 15 / 100);
}

// Killed while the blob arrives: the next start goes on where it stopped.
TEST_F(Resume, AKilledLauncherGoesOnAtTheNextStart) {
  std::atomic<bool> cut{false};
  serveBig_ = [&](Exchange& ex, const std::string& body) {
    cut = true;
    sendCut(ex, body, body.size() * 9 / 10, true);
  };
  // The launcher as shipped waits 30 seconds for a stalled transfer: it is
  // still waiting when it is killed.
  std::unique_ptr<Sandbox> box = prepare("e2e-launcher");
  RunOptions o;
  o.killAfter = 8s;
  RunResult killed = box->run({urlArg()}, o);
  ASSERT_TRUE(killed.killed && cut) << killed.out;
  sent_ = 0;
  serveBig_ = [&](Exchange& ex, const std::string& body) { sendCounted(ex, body); };
  RunResult r = box->run({urlArg()});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(installationDiff(box->gameDir(), v2_), "");
  EXPECT_LE(sent_, blob_.size() * 15 / 100);
}

// A server that will not serve the range as asked: the whole blob again,
// decoded from the start, within the same pass.
TEST_F(Resume, RangesNotServed) {
  using Answer = std::function<void(Exchange&, const std::string&)>;
  const size_t cut = blob_.size() * 9 / 10;
  const struct {
    const char* name;
    Answer answer;  // to the request for the rest
  } cases[] = {
      {"the whole blob instead",
       [&](Exchange& ex, const std::string& body) {
         sent_ += body.size();
         ex.respond(200, "OK", {{"ETag", etagOf(body)}}, body);
       }},
      {"416",
       [&](Exchange& ex, const std::string&) { ex.respond(416, "Range Not Satisfiable", {}, ""); }},
      {"a range from elsewhere",
       [&](Exchange& ex, const std::string& body) {
         // Not counted: the launcher reads none of it.
         std::string rest = body.substr(100);
         ex.respond(206, "Partial Content",
                    {{"Content-Range", "bytes 100-" + std::to_string(body.size() - 1) + "/" +
                                           std::to_string(body.size())}},
                    rest);
       }},
      {"another length",
       [&](Exchange& ex, const std::string& body) {
         ex.respond(206, "Partial Content",
                    {{"Content-Range", "bytes 0-0/" + std::to_string(body.size() + 1)}}, "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> requests{0};
    std::atomic<bool> askedRange{false};
    sent_ = 0;
    serveBig_ = [&](Exchange& ex, const std::string& body) {
      bool range = platform::findHeader(ex.request.headers, "Range") != nullptr;
      askedRange = askedRange || range;
      if (requests++ == 0) return sendCut(ex, body, cut, false);
      if (range) return c.answer(ex, body);
      sendCounted(ex, body);
    };
    std::unique_ptr<Sandbox> box = prepare();
    expectInstalled(*box, box->run({urlArg()}));
    EXPECT_TRUE(askedRange);
    EXPECT_LE(sent_, cut + blob_.size() + 100);
  }
}

// Between two runs the blob on the server is made again (other bytes, the
// same content): the old partial file is no use and the range request,
// bound to the old ETag, gets the whole new blob.
TEST_F(Resume, ABlobChangedOnTheServer) {
  const std::string before = gzip::compress(v2_.files["data/big.bin"], 1);
  ASSERT_NE(before, blob_);
  serveBig_ = cutThenStall(before);
  std::unique_ptr<Sandbox> box = prepare();
  EXPECT_NE(box->run({urlArg(), "--no-launch"}).out.find("Обновить не удалось"), std::string::npos);
  sent_ = 0;
  serveBig_ = [&](Exchange& ex, const std::string& body) { sendCounted(ex, body); };
  expectInstalled(*box, box->run({urlArg()}));
  EXPECT_EQ(sent_, blob_.size());
}

// The partial file goes bad on disk between two runs: the resumed blob
// fails its hash check, and the next attempt fetches it whole.
TEST_F(Resume, ACorruptPartialFileCostsOneFullDownload) {
  serveBig_ = cutThenStall();
  std::unique_ptr<Sandbox> box = prepare();
  EXPECT_NE(box->run({urlArg(), "--no-launch"}).out.find("Обновить не удалось"), std::string::npos);
  std::string part = box->gameFile(".zelvar-tmp/" + hashOf(v2_.files["data/big.bin"]) + ".part");
  std::string bytes = platform::readFile(part).value();
  ASSERT_GT(bytes.size(), kBigSize / 2);
  bytes[1000] ^= 0x55;
  ASSERT_TRUE(platform::writeFile(part, bytes, 0644));
  sent_ = 0;
  serveBig_ = [&](Exchange& ex, const std::string& body) { sendCounted(ex, body); };
  expectInstalled(*box, box->run({urlArg()}));
  EXPECT_GE(sent_, blob_.size());
  EXPECT_LE(sent_, blob_.size() * 115 / 100);
}

}  // namespace
}  // namespace zelvar::test
