/*
 * Runs fetchManifest against a local HTTP server and checks either the verified manifest or the
 * error text. Most tests set a handler for /manifest.signed, often with text signed by the
 * fixture's own key, and then fetch with the matching public key. Setting a handler again replaces
 * the former one, so one test can go through several answers. Time limits must be set before the
 * fetch they are meant for.
 */
#include "cmd/zelvar-launcher/manifest_fetch.h"

#include <gtest/gtest.h>

#include "internal/gzip/gzip.h"
#include "tests/dist/test_signer.h"
#include "tests/support/http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/transfer_fixture.h"

namespace zelvar {
namespace {

using namespace std::chrono_literals;
using test::Exchange;

constexpr char kBody[] = R"({"version":"2.5","exe":"bin/game.exe","files":[]})";

class FetchManifest : public test::ShortTimings {
 protected:
  Result<dist::Manifest> fetch() { return fetchManifest(server_.url("/"), {signer_.publicKey()}); }
  void serve(std::string signedManifest, platform::HttpHeaders headers = {}) {
    // Headers and text are captured by value: the handler runs when a request comes, after serve
    // has returned and its parameters are gone.
    server_.handle("/manifest.signed",
                   [=](Exchange& ex) { ex.respond(200, "OK", headers, signedManifest); });
  }
  void setManifestTimings(std::chrono::milliseconds deadline, std::chrono::milliseconds head) {
    Timings t = timings();
    t.manifestDeadline = deadline;
    t.responseHeader = head;
    setTimingsForTesting(t);
  }
  test::TestSigner signer_;
  test::HttpServer server_;
};

TEST_F(FetchManifest, VerifiedManifest) {
  serve(signer_.sign(kBody));
  Result<dist::Manifest> m = fetch();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "2.5");
  EXPECT_EQ(m->exe, "bin/game.exe");
  std::vector<test::ServerRequest> log = server_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/manifest.signed");
  EXPECT_EQ(*platform::findHeader(log[0].headers, "Cache-Control"), "no-cache");

  // verify's own errors pass through unchanged.
  serve("no signature line at all");
  m = fetch();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "манифест без подписи");
}

TEST_F(FetchManifest, CompressedAndRedirected) {
  server_.handle("/manifest.signed", [](Exchange& ex) {
    ex.respond(308, "Permanent Redirect", {{"Location", "/v2/current"}}, "");
  });
  // The signed text is compressed whole, signature line included, so the gzip layer has to come
  // off before the signature is checked.
  std::string gz = gzip::compress(signer_.sign(kBody));
  server_.handle("/v2/current", [gz](Exchange& ex) {
    ex.respond(200, "OK", {{"Content-Encoding", "gzip"}}, gz);
  });
  Result<dist::Manifest> m = fetch();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "2.5");
  for (const test::ServerRequest& r : server_.requests()) {
    EXPECT_EQ(*platform::findHeader(r.headers, "Cache-Control"), "no-cache") << r.target;
  }
}

// 8 MiB is read whole; one byte more is cut there and so fails the
// signature check.
TEST_F(FetchManifest, SizeLimit) {
  setManifestTimings(20s, 20s);  // 8 MiB may take a while on a slow machine
  std::string body = kBody;
  // Signed only to learn how long a signature line is, which relies on that length not depending
  // on the text. The padding is the limit less the line, one more byte that sign adds, and the
  // body; the size check on exact confirms the sum. Spaces after the JSON leave it valid.
  std::string sig = signer_.signatureLine(body + std::string(dist::kManifestLimit, ' '));
  std::string padded = body + std::string(dist::kManifestLimit - sig.size() - 1 - body.size(), ' ');
  std::string exact = signer_.sign(padded);
  ASSERT_EQ(exact.size(), dist::kManifestLimit);
  serve(exact);
  Result<dist::Manifest> m = fetch();
  ASSERT_TRUE(m) << m.error().message();

  std::string longer = signer_.sign(padded + " ");
  ASSERT_EQ(longer.size(), dist::kManifestLimit + 1);
  serve(longer);
  m = fetch();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "подпись манифеста не сходится");
}

// Even 304 and 206 are errors here. The 302 carries no Location, so there is nowhere to go and its
// status is reported like the others.
TEST_F(FetchManifest, StatusOtherThan200) {
  const std::pair<int, const char*> cases[] = {
      {304, "Not Modified"}, {206, "Partial Content"}, {404, "Not Found"}, {302, "Found"}};
  for (const auto& [status, reason] : cases) {
    server_.handle("/manifest.signed", [status = status, reason = reason](Exchange& ex) {
      ex.respond(status, reason, {}, "");
    });
    Result<dist::Manifest> m = fetch();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(),
              "сервер обновлений ответил " + std::to_string(status) + " " + reason);
  }
}

TEST_F(FetchManifest, NoResponse) {
  Result<dist::Manifest> m = fetchManifest("/", {signer_.publicKey()});
  ASSERT_FALSE(m);
  EXPECT_EQ(
      m.error().message(),
      "сервер обновлений недоступен: Get \"/manifest.signed\": адрес не http и не https: \"\"");

  // The deadline passes before the head comes.
  setManifestTimings(300ms, 5s);
  // The pause outlasts the 300 ms deadline, and so does the 5 s limit on the head, so it is the
  // deadline that ends the wait.
  server_.handle("/manifest.signed", [](Exchange& ex) {
    if (ex.pause(10s)) ex.respond(200, "OK", {}, "late");
  });
  m = fetch();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "сервер обновлений недоступен: Get \"" +
                                     server_.url("/manifest.signed") +
                                     "\": время ожидания ответа вышло");
  EXPECT_TRUE(m.error().is(ErrorKind::kDeadline));
}

TEST_F(FetchManifest, DeadlineWhileTheBodyArrives) {
  setManifestTimings(300ms, 5s);
  server_.handle("/manifest.signed", [](Exchange& ex) {
    ex.head(200, "OK", {{"Content-Length", "1000"}});
    // At one byte every 20 ms, about 15 of the promised 1000 have come when the 300 ms deadline
    // passes. The head is already in, so the message lacks the prefix and address that NoResponse
    // expects.
    for (int i = 0; i < 100 && ex.pause(20ms); ++i) ex.write("x");
  });
  Result<dist::Manifest> m = fetch();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "время ожидания ответа вышло");
}

TEST_F(FetchManifest, ThroughTheProxy) {
  test::HttpServer proxy;
  // Names under .test are reserved and do not resolve publicly, so the fetch can succeed only
  // through the proxy, which maps the name to the port of server_.
  test::serveAsProxy(proxy, {{"updates.zelvar.test", server_.port()}});
  test::ScopedEnv http("HTTP_PROXY", proxy.url(""));
  test::ScopedEnv none("NO_PROXY", "other.test");
  serve(signer_.sign(kBody));
  Result<dist::Manifest> m = fetchManifest("http://updates.zelvar.test/", {signer_.publicKey()});
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(proxy.requests().size(), 1u);
  std::string target = proxy.requests()[0].target;
  EXPECT_TRUE(target == "http://updates.zelvar.test/manifest.signed" ||
              target == "http://updates.zelvar.test:80/manifest.signed")
      << target;
}

}  // namespace
}  // namespace zelvar
