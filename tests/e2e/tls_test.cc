// The real launcher against an https update server as players meet one:
// Debian's nginx with certificates made for the run (support/tls-server),
// trusted the way each OS lets a company trust its own authority. A valid
// chain installs; an unknown authority, another name, an expired
// certificate, and trust files that hold none or are not files at all, each
// end the update with one line that names the cause, and the installed game
// starts; a server that never finishes the handshake is given up at the
// handshake limit; https reaches the server through a proxy's tunnel; a
// redirect from https to plain http is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "internal/platform/dir.h"
#include "internal/platform/fs.h"
#include "internal/platform/transfer_words.h"
#include "tests/support/distribution.h"
#include "tests/support/host.h"
#include "tests/support/installation.h"
#include "tests/support/sandbox.h"
#include "tests/support/system.h"
#include "tests/support/test_paths.h"
#include "tests/support/tls_server.h"

namespace zelvar::test {
namespace {

namespace words = platform::words;

using Env = std::vector<std::pair<std::string, std::string>>;

constexpr char kFailed[] = "\nОбновить не удалось: ";
constexpr char kFallback[] = "\nЗапускаю имеющуюся версию (1)…\nИгра запущена.\n";

bool isWindows() { return std::string_view(kExecutableSuffix) == ".exe"; }

struct Case {
  const char* name;
  std::string base = {};     // the update URL
  std::string failure = {};  // what follows kFailed; "" when the install completes
  bool coded = false;        // the failure ends with the network library's code: " (<code>)"
  Env env = {};              // besides the proxy variables, which are unset
  bool trusted = true;       // whether the tests' authority is trusted
  const HttpServer* tunnel = nullptr;  // the proxy that must have carried it
  bool posixOnly = false;
};

class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    release_ = {
        "1", "bin/game.exe", {{"data/a.txt", "a\n"}, {"data/b.bin", std::string(70000, 'b')}}};
    dist_.putProgram("bin/game.exe", "fake-game");
    for (const auto& [rel, content] : release_.files) dist_.put(rel, content);
    dist_.publish(release_.version, release_.exe);
    release_.files["bin/game.exe"] = platform::readFile(builtProgram("fake-game")).value();

    server_ = std::make_unique<TlsServer>(dist_.outDir());
    ASSERT_TRUE(server_->status()) << server_->status().error().message();
    trust_ = std::make_unique<TrustedAuthority>(server_->caFile());
    if (!trust_->status() && isWindows() && !runsUnderWine()) {
      GTEST_SKIP() << trust_->status().error().message();
    }
    ASSERT_TRUE(trust_->status()) << trust_->status().error().message();
  }

  std::string base(TlsSite site, std::string_view below = "") const {
    return server_->url(site, std::string(below) + kDistributionPath);
  }
  // "сервер обновлений недоступен: Get "<manifest URL>": " for `base`.
  static std::string unreachable(const std::string& base) {
    return "сервер обновлений недоступен: Get \"" + base + "manifest.signed\": ";
  }

  // Runs the launcher for `c`: over an empty directory when it is to
  // install, over release 1 when it is to fail and fall back to it.
  void check(const Case& c) {
    SCOPED_TRACE(c.name);
    Sandbox box("quick-launcher");
    if (!c.failure.empty()) restoreInstallation(box, installed_, release_.exe);
    RunOptions options;
    options.unsetEnv = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",
                        "NO_PROXY",   "no_proxy",   "SSL_CERT_FILE", "SSL_CERT_DIR"};
    if (c.trusted) options.setEnv = trust_->env();
    options.setEnv.insert(options.setEnv.end(), c.env.begin(), c.env.end());
    RunResult r = box.run({"--update-url=" + c.base}, options);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(box.gameRuns(1).size(), 1u);
    size_t said = r.out.find(kFailed);
    std::printf("  %s: %s\n", c.name,
                said == std::string::npos
                    ? "installed"
                    : r.out.substr(said + 1, r.out.find('\n', said + 1) - said - 1).c_str());
    if (c.failure.empty()) {
      EXPECT_EQ(r.out.find(kFailed), std::string::npos) << r.out;
      EXPECT_EQ(installationDiff(box.gameDir(), release_), "");
      if (installed_.empty()) installed_ = filesBelow(box.gameDir());
    } else {
      size_t at = r.out.find(kFailed + c.failure);
      ASSERT_NE(at, std::string::npos) << r.out;
      std::string rest = r.out.substr(at + std::strlen(kFailed) + c.failure.size());
      rest = rest.substr(0, rest.find('\n'));
      if (c.coded) {
        EXPECT_TRUE(rest.size() > 3 && rest.starts_with(" (") && rest.ends_with(")") &&
                    rest.find_first_not_of("0123456789", 2) == rest.size() - 1)
            << "after the words: " << rest;
      } else {
        EXPECT_EQ(rest, "");
      }
      EXPECT_TRUE(r.out.ends_with(kFallback)) << r.out;
      EXPECT_TRUE(filesBelow(box.gameDir()) == installed_);
    }
    if (c.tunnel != nullptr) {
      std::vector<ServerRequest> seen = c.tunnel->requests();
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen[0].method, "CONNECT");
      EXPECT_EQ("https://" + seen[0].target + kDistributionPath, c.base);
    }
  }

  Release release_;
  Distribution dist_;
  std::unique_ptr<TlsServer> server_;
  std::unique_ptr<TrustedAuthority> trust_;
  std::map<std::string, std::string> installed_;  // release 1 and its state file
};

TEST_F(Https, AsPlayersMeetIt) {
  // Wine's WinHTTP reports every refused certificate as a failure of the
  // secure channel, without the cause that Windows names.
  auto certificate = [](const char* cause) {
    return std::string(runsUnderWine() ? words::kSecureChannel : cause);
  };
  HttpServer silent;  // takes the connection, never answers the client's hello
  const std::string silentBase =
      "https://localhost:" + std::to_string(silent.port()) + kDistributionPath;
  HttpServer proxy;
  serveAsProxy(proxy, {});
  HttpServer refusing;  // a proxy that lets nothing through
  refusing.fallback([](Exchange& ex) {
    ex.respond(403, "Forbidden", {}, "not here\n");
    ex.closeConnection();
  });

  TempDir roots;
  const std::string pipe = roots / "roots.pem";
  const std::string notPem = roots / "not.pem";
  const std::string missing = roots / "missing";
  // A directory whose certificate under the authority's hashed name is a
  // pipe.
  const std::string hashed = roots / "hashed";
  std::string hashedPipe;
  if (!isWindows()) {
    ASSERT_TRUE(makeFifo(pipe));
    ASSERT_TRUE(platform::writeFile(notPem, "no certificate here\n", 0644));
    ASSERT_TRUE(platform::makeDirs(hashed, 0755));
    platform::Dir ca = platform::Dir::open(server_->caDir()).value();
    for (const platform::DirEntry& e : ca.list(platform::WalkInfo::kKindOnly)) {
      if (e.name.ends_with(".0")) hashedPipe = platform::joinPath(hashed, e.name);
    }
    ASSERT_TRUE(makeFifo(hashedPipe));
  }

  const Case cases[] = {
      {.name = "a valid chain for localhost", .base = base(TlsSite::kTrusted)},
      {.name = "an authority nobody trusts",
       .base = base(TlsSite::kUnknownAuthority),
       .failure =
           unreachable(base(TlsSite::kUnknownAuthority)) + certificate(words::kUnknownAuthority),
       .coded = true},
      {.name = "a certificate for another name",
       .base = base(TlsSite::kWrongName),
       .failure = unreachable(base(TlsSite::kWrongName)) + certificate(words::kWrongName),
       .coded = true},
      {.name = "an expired certificate",
       .base = base(TlsSite::kExpired),
       .failure = unreachable(base(TlsSite::kExpired)) + certificate(words::kCertDates),
       .coded = true},
      {.name = "a server that never finishes the handshake",
       .base = silentBase,
       .failure = unreachable(silentBase) + "защищённое соединение не установилось вовремя"},
      {.name = "https through a proxy's tunnel",
       .base = base(TlsSite::kTrusted),
       .env = {{"HTTPS_PROXY", proxy.url("")}},
       .tunnel = &proxy},
      {.name = "a proxy that refuses the tunnel",
       .base = base(TlsSite::kTrusted),
       // Wine's WinHTTP takes no notice of the refusal and begins the
       // handshake on the closed connection.
       .failure = unreachable(base(TlsSite::kTrusted)) +
                  (runsUnderWine() ? words::kSecureChannel : words::kProxyRefused),
       .coded = true,
       .env = {{"HTTPS_PROXY", refusing.url("")}}},
      {.name = "https redirected to plain http",
       .base = base(TlsSite::kTrusted, "/to-http"),
       .failure = unreachable(base(TlsSite::kTrusted, "/to-http")) +
                  "перенаправление с https на http запрещено"},
      // OpenSSL programs take each variable in place of the system's own
      // roots; without them the tests' authority is unknown.
      {.name = "the tests' authority not named",
       .base = base(TlsSite::kTrusted),
       .failure = unreachable(base(TlsSite::kTrusted)) + words::kUnknownAuthority,
       .coded = true,
       .trusted = false,
       .posixOnly = true},
      {.name = "the authority in SSL_CERT_DIR",
       .base = base(TlsSite::kTrusted),
       .env = {{"SSL_CERT_DIR", server_->caDir()}},
       .trusted = false,
       .posixOnly = true},
      {.name = "an SSL_CERT_FILE that holds no certificate",
       .base = base(TlsSite::kTrusted),
       .failure = unreachable(base(TlsSite::kTrusted)) + words::kTrustedRootsUnreadable,
       .coded = true,
       .env = {{"SSL_CERT_FILE", notPem}},
       .trusted = false,
       .posixOnly = true},
      // What is not a regular file, or not directories, is refused before
      // anything is opened: OpenSSL would wait for ever on a pipe.
      {.name = "an SSL_CERT_FILE that is a pipe",
       .base = base(TlsSite::kTrusted),
       .failure = unreachable(base(TlsSite::kTrusted)) + "в SSL_CERT_FILE указан не файл: \"" +
                  pipe + "\"",
       .env = {{"SSL_CERT_FILE", pipe}},
       .trusted = false,
       .posixOnly = true},
      {.name = "an SSL_CERT_FILE that is a directory",
       .base = base(TlsSite::kTrusted),
       .failure = unreachable(base(TlsSite::kTrusted)) + "в SSL_CERT_FILE указан не файл: \"" +
                  server_->caDir() + "\"",
       .env = {{"SSL_CERT_FILE", server_->caDir()}},
       .trusted = false,
       .posixOnly = true},
      {.name = "an SSL_CERT_FILE that is missing",
       .base = base(TlsSite::kTrusted),
       .failure = unreachable(base(TlsSite::kTrusted)) +
                  "в SSL_CERT_FILE указан файл, которого нет: \"" + missing + "\"",
       .env = {{"SSL_CERT_FILE", missing}},
       .trusted = false,
       .posixOnly = true},
      {.name = "a pipe among the directories of SSL_CERT_DIR",
       .base = base(TlsSite::kTrusted),
       .failure = unreachable(base(TlsSite::kTrusted)) + "в SSL_CERT_DIR указана не папка: \"" +
                  pipe + "\"",
       .env = {{"SSL_CERT_DIR", server_->caDir() + "::" + pipe}},
       .trusted = false,
       .posixOnly = true},
      {.name = "a file among the directories of SSL_CERT_DIR",
       .base = base(TlsSite::kTrusted),
       .failure = unreachable(base(TlsSite::kTrusted)) + "в SSL_CERT_DIR указана не папка: \"" +
                  notPem + "\"",
       .env = {{"SSL_CERT_DIR", notPem + ":" + server_->caDir()}},
       .trusted = false,
       .posixOnly = true},
      {.name = "a pipe under the authority's hashed name in SSL_CERT_DIR",
       .base = base(TlsSite::kTrusted),
       .failure = unreachable(base(TlsSite::kTrusted)) +
                  "в папке из SSL_CERT_DIR лежит не файл: \"" + hashedPipe + "\"",
       .env = {{"SSL_CERT_DIR", hashed + ":" + server_->caDir()}},
       .trusted = false,
       .posixOnly = true},
      {.name = "a missing directory in SSL_CERT_DIR",
       .base = base(TlsSite::kTrusted),
       .failure = unreachable(base(TlsSite::kTrusted)) +
                  "в SSL_CERT_DIR указана папка, которой нет: \"" + missing + "\"",
       .env = {{"SSL_CERT_DIR", missing}},
       .trusted = false,
       .posixOnly = true},
      // Plain http needs no roots: however they are set, it installs.
      {.name = "plain http with a pipe for SSL_CERT_FILE",
       .base = server_->url(TlsSite::kPlain, kDistributionPath),
       .env = {{"SSL_CERT_FILE", pipe}},
       .trusted = false,
       .posixOnly = true},
  };
  for (const Case& c : cases) {
    if (c.posixOnly && isWindows()) continue;
    check(c);
    if (installed_.empty()) FAIL() << "nothing installed to fall back to";
  }
}

}  // namespace
}  // namespace zelvar::test
