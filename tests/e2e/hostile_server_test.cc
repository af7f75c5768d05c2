// The real launcher against servers and proxies that misbehave: bodies cut
// short or reset, lengths that lie, endless headers, redirect loops, a gzip
// bomb, an error page served as a blob, a manifest signed with another key,
// endless answers, a drip. Each time the update must fail with the error the
// launcher gives for that fault, the installed game must start, the
// launcher's memory must stay bounded, nothing installed may be lost, nothing
// the server said may write over a line or show a credential, and the next
// run against a healthy server must install the release.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "cmd/zelvar-publish/signing_key.h"
#include "internal/dist/base64.h"
#include "internal/gzip/gzip.h"
#include "internal/platform/fs.h"
#include "tests/support/blobs.h"
#include "tests/support/distribution.h"
#include "tests/support/installation.h"
#include "tests/support/sandbox.h"
#include "tests/support/system.h"
#include "tests/support/test_paths.h"

namespace zelvar::test {
namespace {

using namespace std::chrono_literals;

// The most an endless answer sends before it gives up: far more than the
// launcher may hold.
constexpr size_t kFlood = size_t{512} << 20;
// What the launcher may hold at its peak (resident set or working set),
// whatever the server does. An ordinary update needs a fraction of it.
constexpr int64_t kMemoryBound = int64_t{160} << 20;

constexpr size_t kBigSize = 300000;

// The password in the tests' proxy variables and update URLs, which no
// message may show.
constexpr char kSecret[] = "S3cretPw";

// How the server answers the one request the fault is about.
using Answer = std::function<void(Exchange& ex, const std::string& body)>;

// Writes `piece` over and over until the client goes or kFlood is sent.
void flood(Exchange& ex, const std::string& piece) {
  ex.closeConnection();
  for (size_t sent = 0; sent < kFlood && ex.write(piece); sent += piece.size()) {
  }
}

Answer truncated() {
  return [](Exchange& ex, const std::string& body) {
    ex.head(200, "OK", {{"Content-Length", std::to_string(body.size())}});
    ex.write(std::string_view(body).substr(0, body.size() / 2));
    ex.closeConnection();
  };
}

Answer endlessHeaders() {
  return [](Exchange& ex, const std::string&) {
    ex.write("HTTP/1.1 200 OK\r\n");
    std::string lines;
    for (int i = 0; i < 64; ++i) {
      lines += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'z') + "\r\n";
    }
    flood(ex, lines);
  };
}

Answer redirectLoop() {
  return [](Exchange& ex, const std::string&) {
    ex.respond(302, "Found", {{"Location", ex.request.target}}, "");
  };
}

Answer fixed(std::string bytes) {
  return [bytes = std::move(bytes)](Exchange& ex, const std::string&) {
    ex.respond(200, "OK", {}, bytes);
  };
}

struct Fault {
  const char* name;
  bool onManifest;  // otherwise on the blob of data/big.bin
  Answer serve;
  std::string error;  // what follows "Обновить не удалось: "
  bool exact = true;  // false: the transport's own words follow `error`
  // Wine's WinHTTP takes a response head of any length until the wait for
  // it runs out, where Windows stops at 64 KiB: no memory bound under Wine.
  bool headUnboundedUnderWine = false;
};

class HostileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dist_.putProgram("bin/game.exe", "fake-game");
    dist_.put("data/big.bin", noise(kBigSize, 1));
    dist_.put("data/small.txt", "small 1\n");
    dist_.publish("1", "bin/game.exe");
    dist_.serveOn(server_, [this](Exchange& ex, const std::string& rel, const std::string& body) {
      const Fault* f = fault_.load();
      if (f != nullptr && f->serve && rel == (f->onManifest ? "manifest.signed" : bigBlob_)) {
        f->serve(ex, body);
      } else {
        ex.respond(200, "OK", {}, body);
      }
    });
    {
      Sandbox first("quick-launcher");
      RunResult r = first.run({urlArg(), "--no-launch"});
      ASSERT_EQ(r.exitCode, 0) << r.out;
      installed_ = filesBelow(first.gameDir());
    }
    v1_ = installed_;
    v1_.erase(".zelvar-state.json");

    v2_.version = "2";
    v2_.exe = "bin/game.exe";
    v2_.files = v1_;
    v2_.files["data/big.bin"] = noise(kBigSize, 2);
    v2_.files["data/small.txt"] = "small 2\n";
    for (const char* rel : {"data/big.bin", "data/small.txt"}) dist_.put(rel, v2_.files[rel]);
    dist_.publish("2", "bin/game.exe");
    bigBlob_ = "blobs/" + hashOf(v2_.files["data/big.bin"]) + ".gz";
  }

  // The base URL: on 127.0.0.1, or under a name that only a proxy knows;
  // with `userinfo_` in its authority.
  std::string base() const {
    std::string url =
        viaProxy_ ? "http://zelvar.test:" + std::to_string(server_.port()) + kDistributionPath
                  : server_.url(kDistributionPath);
    return userinfo_.empty() ? url : url.insert(7, userinfo_ + "@");
  }
  std::string urlArg() const { return "--update-url=" + base(); }
  // The URL of `rel` below the base; of data/big.bin's blob when empty.
  std::string url(const std::string& rel) const { return base() + (rel.empty() ? bigBlob_ : rel); }

  // Runs the launcher over release 1 while `f` plays out, then again with
  // the server healthy (and `healthy` in place of `options`).
  void check(const Fault& f, const RunOptions& options = {}, const RunOptions& healthy = {}) {
    SCOPED_TRACE(f.name);
    Sandbox box("quick-launcher");
    restoreInstallation(box, installed_, "bin/game.exe");
    fault_ = &f;
    RunResult r = box.run({urlArg()}, options);
    fault_ = nullptr;
    EXPECT_EQ(r.exitCode, 0);
    std::string failed = "\nОбновить не удалось: " + f.error + (f.exact ? "\n" : "");
    EXPECT_NE(r.out.find(failed), std::string::npos) << r.out;
    // No line is written over but by the progress line, which begins with
    // "\r", two spaces and its percentage.
    for (size_t cr = r.out.find('\r'); cr != std::string::npos; cr = r.out.find('\r', cr + 1)) {
      std::string_view line = std::string_view(r.out).substr(cr, 9);
      EXPECT_TRUE(line.starts_with("\r  ") && line.ends_with('%')) << r.out;
    }
    EXPECT_EQ(r.out.find(kSecret), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nЗапускаю имеющуюся версию (1)…\nИгра запущена.\n")) << r.out;
    if (r.peakMemoryBytes != 0 && !(f.headUnboundedUnderWine && runsUnderWine())) {
      EXPECT_LT(r.peakMemoryBytes, kMemoryBound);
    }
    size_t said = r.out.find("Обновить не удалось: ");
    std::string line =
        said == std::string::npos ? "" : r.out.substr(said, r.out.find('\n', said) - said);
    std::printf("  %s: %.1f MiB at most; %s\n", f.name,
                static_cast<double>(r.peakMemoryBytes) / (1 << 20), line.c_str());
    std::map<std::string, std::string> now = filesBelow(box.gameDir());
    for (const auto& [rel, content] : v1_) EXPECT_TRUE(now[rel] == content) << rel;
    EXPECT_EQ(box.gameRuns(1).size(), 1u);

    RunResult good = box.run({urlArg()}, healthy);
    EXPECT_EQ(good.exitCode, 0) << good.out;
    EXPECT_EQ(installationDiff(box.gameDir(), v2_), "");
    // Nor does the log of both runs.
    Result<std::string> log = platform::readFile(box.gameFile(".zelvar-launcher.log"));
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_EQ(log->find(kSecret), std::string::npos) << *log;
  }

  // The signed manifest of release 2 with each pair's first text replaced by
  // its second in the body, signed again with the tests' key.
  std::string alteredManifest(const std::vector<std::pair<std::string, std::string>>& edits) {
    std::string text =
        platform::readFile(platform::joinPath(dist_.outDir(), "manifest.signed")).value();
    std::string body = text.substr(text.find('\n') + 1);
    for (const auto& [from, to] : edits) {
      size_t at = body.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) body.replace(at, from.size(), to);
    }
    Result<publish::SigningKey> key = publish::SigningKey::load(e2eKeyFile());
    EXPECT_TRUE(key) << key.error().message();
    return key ? dist::encodeBase64(key->sign(body)) + "\n" + body : "";
  }

  HttpServer server_;
  Distribution dist_;
  std::map<std::string, std::string> installed_;  // release 1 and its state file
  std::map<std::string, std::string> v1_;
  Release v2_;
  std::string bigBlob_;  // the path of data/big.bin's blob below the base URL
  bool viaProxy_ = false;
  std::string userinfo_;
  std::atomic<const Fault*> fault_{nullptr};
};

TEST_F(HostileServer, BlobFaults) {
  const std::string bomb = gzip::compress(std::string(size_t{64} << 20, '\0'), 9);
  const Fault faults[] = {
      {"a body cut short", false, truncated(), "data/big.bin: данные оборвались раньше конца"},
      {"a connection reset mid-body", false,
       [](Exchange& ex, const std::string& body) {
         ex.head(200, "OK", {{"Content-Length", std::to_string(body.size())}});
         ex.write(std::string_view(body).substr(0, body.size() / 2));
         ex.pause(100ms);
         ex.resetConnection();
       },
       "data/big.bin: ", false},
      {"a Content-Length above the body, the connection held", false,
       [](Exchange& ex, const std::string& body) {
         ex.head(200, "OK", {{"Content-Length", std::to_string(body.size() + 1000)}});
         ex.write(body);
         ex.pause(60s);
       },
       "data/big.bin: запрос прерван"},
      // Never silent for the stall limit, and far below the speed floor.
      {"a drip of a byte every 200 ms", false,
       [](Exchange& ex, const std::string& body) {
         ex.head(200, "OK", {{"Content-Length", std::to_string(body.size())}});
         for (char c : body) {
           if (!ex.pause(200ms) || !ex.write(std::string(1, c))) return;
         }
       },
       "data/big.bin: запрос прерван"},
      {"a Content-Length below the body", false,
       [](Exchange& ex, const std::string& body) {
         ex.head(200, "OK", {{"Content-Length", std::to_string(body.size() / 2)}});
         ex.write(body);
       },
       // What is left over on the connection spoils the next exchange on it.
       "data/big.bin: ", false},
      {"endless headers", false, endlessHeaders(), "data/big.bin: Get \"" + url("") + "\": ", false,
       true},
      {"a redirect loop", false, redirectLoop(),
       "data/big.bin: Get \"" + url("") + "\": больше 10 перенаправлений подряд"},
      {"a redirect whose body never comes", false,
       [](Exchange& ex, const std::string&) {
         ex.head(302, "Found", {{"Location", "elsewhere"}, {"Content-Length", "100"}});
         ex.pause(60s);
       },
       "data/big.bin: Get \"" + base() + "blobs/elsewhere\": запрос прерван"},
      // The console shows the escapes, never the sequence that would set
      // the window's title.
      {"terminal escapes in the status text", false,
       [](Exchange& ex, const std::string&) {
         ex.respond(503, "\x1b]0;pwned\x07\x1b[31mBusy", {}, "");
       },
       "data/big.bin: сервер ответил 503 \\x1b]0;pwned\\a\\x1b[31mBusy"},
      {"a gzip bomb", false, fixed(bomb), "data/big.bin: размер 300001, ожидался 300000"},
      {"an error page with status 200", false,
       fixed("<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>\n"),
       "data/big.bin: сжатые данные не в формате gzip"},
      // Each member carries 4 KiB of an extra field: a build with
      // sanitizers decodes tiny members so slowly that the short stall limit
      // of these tests would end the download first.
      {"endless empty gzip members", false,
       [](Exchange& ex, const std::string&) {
         ex.head(200, "OK", {});
         std::string member = {'\x1f', '\x8b', 8, 4, 0, 0, 0, 0, 0, '\xff', 0, 16};
         member += std::string(4096, 'x') + std::string("\x03\x00", 2) + std::string(8, '\0');
         std::string members;
         for (int i = 0; i < 16; ++i) members += member;
         flood(ex, members);
       },
       "data/big.bin: сжатый файл длиннее 1648576 байт"},
  };
  for (const Fault& f : faults) check(f);
}

TEST_F(HostileServer, ManifestFaults) {
  TempDir keys;
  RunOptions keygen;
  keygen.args = {platform::joinPath(kBuildDir, std::string("zelvar-publish") + kExecutableSuffix),
                 "keygen", keys / "other.key"};
  ASSERT_EQ(runCaptured(keygen)->exitCode, 0);
  Distribution forged;
  forged.putProgram("bin/game.exe", "fake-game");
  forged.put("data/big.bin", "forged");
  forged.publish("6.6.6", "bin/game.exe", "", keys / "other.key");
  const std::string forgedManifest =
      platform::readFile(platform::joinPath(forged.outDir(), "manifest.signed")).value();
  const std::string unreachable = "сервер обновлений недоступен: Get \"" + url("manifest.signed");

  const Fault faults[] = {
      {"a manifest cut short", true, truncated(), "данные оборвались раньше конца"},
      {"endless headers", true, endlessHeaders(), unreachable + "\": ", false, true},
      {"a redirect loop", true, redirectLoop(),
       unreachable + "\": больше 10 перенаправлений подряд"},
      {"an endless manifest", true,
       [](Exchange& ex, const std::string&) {
         ex.head(200, "OK", {});
         flood(ex, std::string(64 * 1024, 'A'));
       },
       "манифест без подписи"},
      {"a manifest signed with another key", true, fixed(forgedManifest),
       "подпись манифеста не сходится"},
  };
  for (const Fault& f : faults) check(f);
}

// A proxy between the launcher and a healthy server: one that cuts a blob
// short, and one that answers every request with a page of its own, as a
// captive portal does.
TEST_F(HostileServer, ProxyFaults) {
  viaProxy_ = true;
  HttpServer proxy, honest;
  serveAsProxy(proxy, {{"zelvar.test", server_.port()}});
  serveAsProxy(honest, {{"zelvar.test", server_.port()}});
  RunOptions options, healthy;
  options.unsetEnv = healthy.unsetEnv = {"NO_PROXY", "no_proxy", "http_proxy"};
  options.setEnv = {{"HTTP_PROXY", proxy.url("")}};
  healthy.setEnv = {{"HTTP_PROXY", honest.url("")}};
  const std::string blob =
      platform::readFile(platform::joinPath(dist_.outDir(), platform::fromSlash(bigBlob_))).value();
  proxy.handle(url(""), [&blob](Exchange& ex) { truncated()(ex, blob); });
  check({"a proxy that cuts a blob short", false, nullptr,
         "data/big.bin: данные оборвались раньше конца"},
        options, healthy);

  HttpServer portal;
  portal.fallback([](Exchange& ex) {
    ex.respond(200, "OK", {{"Content-Type", "text/html"}},
               "<html><body>Sign in to continue</body></html>\n");
  });
  options.setEnv = {{"HTTP_PROXY", portal.url("")}};
  check({"a proxy that answers with a page of its own", true, nullptr,
         "подпись манифеста: illegal base64 data at input byte 0"},
        options, healthy);
}

// Line breaks from outside, in a status text and in what a signed manifest
// names (the path rules allow them), reach the console as escapes: no line
// of the launcher's is written over, none is made up.
TEST_F(HostileServer, LineBreaksFromOutsideStayOnTheirLine) {
  const std::string bigHash = hashOf(v2_.files["data/big.bin"]);
  const std::string manifest =
      alteredManifest({{R"("version":"2")", R"("version":"2\rИгра свежая.")"},
                       {R"("data/big.bin")", R"("data/bi\rg\n.bin")"},
                       {bigHash, std::string(64, 'a')}});
  const Fault faults[] = {
      {"a carriage return in the status text", false,
       [](Exchange& ex, const std::string&) { ex.respond(503, "x\rИгра свежая.", {}, ""); },
       "data/big.bin: сервер ответил 503 x\\rИгра свежая."},
      // Its blob is nowhere: the failure names the path.
      {"line breaks in a path and the version of a manifest", true, fixed(manifest),
       "data/bi\\rg\\n.bin: сервер ответил 404 Not Found"},
  };
  for (const Fault& f : faults) check(f);
}

// Credentials in a proxy variable or in the update URL are never shown,
// whatever the message that names them: the launcher's own, a transport's.
TEST_F(HostileServer, NoCredentialsInMessages) {
  RunOptions options, healthy;
  options.unsetEnv = {"NO_PROXY", "no_proxy", "http_proxy"};
  healthy.unsetEnv = {"NO_PROXY", "no_proxy", "http_proxy", "HTTP_PROXY"};
  int gone;
  {
    TcpListener closed;  // a port that nobody listens on any more
    gone = closed.port();
  }
  const std::string user = std::string("user:") + kSecret;
  options.setEnv = {{"HTTP_PROXY", "http://" + user + "@:3128"}};
  check({"a proxy address without a host", true, nullptr,
         "сервер обновлений недоступен: Get \"" + url("manifest.signed") +
             "\": неверный адрес прокси-сервера: \"http://***@:3128\""},
        options, healthy);
  options.setEnv = {{"HTTP_PROXY", "http://" + user + "@127.0.0.1:" + std::to_string(gone)}};
  check({"a proxy that cannot be reached", true, nullptr,
         "сервер обновлений недоступен: Get \"" + url("manifest.signed") + "\": ", false},
        options, healthy);

  userinfo_ = user;
  const std::string masked = "http://***@" + url("manifest.signed").substr(7 + user.size() + 1);
  check({"an update URL with credentials, redirected in a loop", true, redirectLoop(),
         "сервер обновлений недоступен: Get \"" + masked + "\": больше 10 перенаправлений подряд"});
}

}  // namespace
}  // namespace zelvar::test
