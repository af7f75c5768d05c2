#include "internal/net/http_client.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "internal/gzip/gzip.h"
#include "tests/support/http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/transfer_fixture.h"

namespace zelvar::net {
namespace {

using namespace std::chrono_literals;

using platform::RequestContext;
using test::Exchange;
using test::readAll;

class HttpClientTest : public test::ShortTimings {
 protected:
  Result<platform::HttpResponse> get(const std::string& url, platform::HttpHeaders headers = {}) {
    return sharedHttpClient().get(url, headers, ctx_);
  }
  test::HttpServer server_;
  RequestContext ctx_;
};

TEST_F(HttpClientTest, StatusAndReasonAsReceived) {
  const std::pair<int, const char*> cases[] = {{200, "OK"},
                                               {404, "Not Found"},
                                               {500, "Internal Server Error"},
                                               {304, "Not Modified"},
                                               {206, "Partial Content"},
                                               {299, "Всё хорошо"},
                                               {503, ""}};
  for (const auto& [status, reason] : cases) {
    std::string path = "/s" + std::to_string(status);
    server_.handle(path, [status = status, reason = reason](Exchange& ex) {
      ex.respond(status, reason, {{"X-Test", "1"}}, status == 304 ? "" : "body");
    });
    Result<platform::HttpResponse> r = get(server_.url(path));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->statusText, std::string(reason).empty() ? std::to_string(status)
                                                         : std::to_string(status) + " " + reason);
    ASSERT_NE(platform::findHeader(r->headers, "x-test"), nullptr);
  }
}

TEST_F(HttpClientTest, FollowsRedirectsRepeatingHeaders) {
  server_.handle("/final", [](Exchange& ex) { ex.respond(200, "OK", {}, "done"); });
  for (int code : {301, 302, 303, 307, 308}) {
    std::string from = "/dir/r" + std::to_string(code);
    server_.handle(from, [code](Exchange& ex) {
      // Relative to the request's URL.
      ex.respond(code, "Moved", {{"Location", "../final"}}, "moved");
    });
    size_t before = server_.requests().size();
    Result<platform::HttpResponse> r = get(server_.url(from), {{"Cache-Control", "no-cache"}});
    ASSERT_TRUE(r) << code << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(readAll(*r->body).value(), "done");
    std::vector<test::ServerRequest> log = server_.requests();
    ASSERT_EQ(log.size(), before + 2);
    EXPECT_EQ(log[before + 1].target, "/final");
    for (size_t i = before; i < log.size(); ++i) {
      const std::string* cc = platform::findHeader(log[i].headers, "Cache-Control");
      ASSERT_NE(cc, nullptr) << code;
      EXPECT_EQ(*cc, "no-cache");
      EXPECT_EQ(*platform::findHeader(log[i].headers, "Accept-Encoding"), "gzip");
    }
  }
}

TEST_F(HttpClientTest, RedirectWithoutTargetIsTheResponse) {
  server_.handle("/nowhere", [](Exchange& ex) { ex.respond(302, "Found", {}, ""); });
  Result<platform::HttpResponse> r = get(server_.url("/nowhere"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusText, "302 Found");
}

TEST_F(HttpClientTest, RedirectLoopGivesUpAfterTenRequests) {
  server_.handle("/a", [](Exchange& ex) { ex.respond(307, "Again", {{"Location", "/b"}}, ""); });
  server_.handle("/b", [](Exchange& ex) { ex.respond(308, "Again", {{"Location", "/a"}}, ""); });
  Result<platform::HttpResponse> r = get(server_.url("/a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Get \"" + server_.url("/a") + "\": больше 10 перенаправлений подряд");
  EXPECT_EQ(server_.requests().size(), 10u);
}

TEST_F(HttpClientTest, ResponseHeadTooLate) {
  shorten(&Timings::responseHeader, 300ms);
  server_.handle("/slow", [](Exchange& ex) {
    if (ex.pause(10s)) ex.respond(200, "OK", {}, "late");
  });
  Result<platform::HttpResponse> r = get(server_.url("/slow"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Get \"" + server_.url("/slow") + "\": сервер не начал ответ вовремя");
}

TEST_F(HttpClientTest, DeadlineBeforeTheHead) {
  server_.handle("/slow", [](Exchange& ex) {
    if (ex.pause(10s)) ex.respond(200, "OK", {}, "late");
  });
  setTimingsForTesting(Timings{});  // the head limit must not come first
  RequestContext ctx(RequestContext::Clock::now() + 200ms);
  Result<platform::HttpResponse> r = sharedHttpClient().get(server_.url("/slow"), {}, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Get \"" + server_.url("/slow") + "\": время ожидания ответа вышло");
  EXPECT_TRUE(r.error().is(ErrorKind::kDeadline));
}

// A body that stops arriving: the read blocked on the network ends when the
// context does, with the context's error.
TEST_F(HttpClientTest, ContextEndsABlockedBodyRead) {
  server_.handle("/stall", [](Exchange& ex) {
    ex.head(200, "OK", {{"Content-Length", "100"}});
    ex.write("x");
    ex.pause(60s);
  });
  {
    Result<platform::HttpResponse> r = get(server_.url("/stall"));
    ASSERT_TRUE(r);
    char buf[10];
    EXPECT_EQ(r->body->read(buf).value(), 1u);
    std::thread canceller([this] {
      std::this_thread::sleep_for(100ms);
      ctx_.cancel();
    });
    Result<size_t> n = r->body->read(buf);
    canceller.join();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "запрос прерван");
    EXPECT_EQ(n.error().kind(), ErrorKind::kCanceled);
  }
  RequestContext timed(RequestContext::Clock::now() + 300ms);
  Result<platform::HttpResponse> r = sharedHttpClient().get(server_.url("/stall"), {}, timed);
  ASSERT_TRUE(r);
  Result<std::string> rest = readAll(*r->body);
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().message(), "время ожидания ответа вышло");
  EXPECT_EQ(rest.error().kind(), ErrorKind::kDeadline);
}

// Every byte of a response is told of as it arrives, whatever carries it:
// the head before get() returns, the body as it is read, a redirect's too.
TEST_F(HttpClientTest, TellsOfEveryByteReceived) {
  const std::string body = std::string(300000, 'b');
  server_.handle("/final", [&](Exchange& ex) { ex.respond(200, "OK", {}, body); });
  server_.handle("/moved", [](Exchange& ex) {
    ex.respond(302, "Found", {{"Location", "/final"}}, "moved");
  });
  const struct {
    const char* path;
    size_t heads;
    size_t otherBytes;  // beside the final body
  } rows[] = {{"/final", 1, 0}, {"/moved", 2, 5}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    size_t told = 0;
    Result<platform::HttpResponse> r =
        sharedHttpClient().get(server_.url(row.path), {}, ctx_, [&](size_t n) { told += n; });
    ASSERT_TRUE(r) << r.error().message();
    // "HTTP/1.1 200 OK" and an empty line at least, for every head.
    EXPECT_GE(told, row.heads * 19 + row.otherBytes);
    ASSERT_EQ(readAll(*r->body).value().size(), body.size());
    const size_t minimum = row.heads * 19 + row.otherBytes + body.size();
    EXPECT_GE(told, minimum);
    EXPECT_LE(told, minimum + row.heads * 200);
  }
}

TEST_F(HttpClientTest, ConnectionDroppedMidBody) {
  server_.handle("/cut", [](Exchange& ex) {
    ex.head(200, "OK", {{"Content-Length", "1000"}});
    ex.write(std::string(300, 'a'));
    ex.closeConnection();
  });
  Result<platform::HttpResponse> r = get(server_.url("/cut"));
  ASSERT_TRUE(r);
  Result<std::string> body = readAll(*r->body);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "данные оборвались раньше конца");
}

TEST_F(HttpClientTest, RemovesGzipContentEncoding) {
  std::string text(100000, 'z');
  server_.handle("/gz", [&](Exchange& ex) {
    ex.respond(200, "OK", {{"Content-Encoding", "GZIP"}}, gzip::compress(text));
  });
  server_.handle("/badgz", [](Exchange& ex) {
    ex.respond(200, "OK", {{"Content-Encoding", "gzip"}}, "plain text");
  });
  server_.handle("/empty", [](Exchange& ex) {
    ex.respond(200, "OK", {{"Content-Encoding", "gzip"}}, "");
  });
  Result<platform::HttpResponse> r = get(server_.url("/gz"));
  ASSERT_TRUE(r);
  EXPECT_EQ(platform::findHeader(r->headers, "Content-Encoding"), nullptr);
  EXPECT_EQ(platform::findHeader(r->headers, "Content-Length"), nullptr);
  EXPECT_EQ(readAll(*r->body).value(), text);

  r = get(server_.url("/badgz"));
  ASSERT_TRUE(r);  // decoding errors come from the reads
  Result<std::string> bad = readAll(*r->body);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), gzip::kErrHeader);

  r = get(server_.url("/empty"));
  ASSERT_TRUE(r);
  EXPECT_EQ(readAll(*r->body).value(), "");

  // A caller that asks for an encoding itself gets the bytes as they are.
  r = get(server_.url("/gz"), {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(readAll(*r->body).value(), gzip::compress(text));
}

TEST_F(HttpClientTest, ReusesConnectionsAcrossRequestsAndThreads) {
  server_.handle("/k", [](Exchange& ex) { ex.respond(200, "OK", {}, "kept"); });
  for (int i = 0; i < 3; ++i) {
    Result<platform::HttpResponse> r = get(server_.url("/k"));
    ASSERT_TRUE(r);
    EXPECT_EQ(readAll(*r->body).value(), "kept");
  }
  std::thread other([this] {
    RequestContext ctx;
    Result<platform::HttpResponse> r = sharedHttpClient().get(server_.url("/k"), {}, ctx);
    ASSERT_TRUE(r);
    EXPECT_EQ(readAll(*r->body).value(), "kept");
  });
  other.join();
  EXPECT_EQ(server_.connections(), 1);
}

TEST_F(HttpClientTest, RequestsThatCannotBeMade) {
  Result<platform::HttpResponse> r = get("/manifest.signed");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"/manifest.signed\": адрес не http и не https: \"\"");
  r = get("ftp://127.0.0.1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"ftp://127.0.0.1/x\": адрес не http и не https: \"ftp\"");

  int port;
  {
    test::TcpListener gone;  // a port that nobody listens on any more
    port = gone.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  r = get(url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + url + "\": ")) << r.error().message();
}

TEST_F(HttpClientTest, TlsHandshakeLimit) {
  shorten(&Timings::tlsHandshake, 300ms);
  // The server never answers the client's hello.
  std::string url = "https://127.0.0.1:" + std::to_string(server_.port()) + "/";
  Result<platform::HttpResponse> r = get(url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Get \"" + url + "\": защищённое соединение не установилось вовремя");
}

// A transport that answers from a script by URL, so that https can be
// tried without a TLS server: every URL redirects as `redirects` says, and
// any other answers 200.
class ScriptedTransport : public platform::HttpTransport {
 public:
  explicit ScriptedTransport(std::map<std::string, std::string> redirects)
      : redirects_(std::move(redirects)) {}
  Result<platform::HttpResponse> get(const platform::HttpRequest& req, RequestContext&) override {
    struct EmptyBody : platform::HttpBody {
      Result<size_t> read(std::span<char>) override { return size_t{0}; }
    };
    seen.push_back(req.url);
    platform::HttpResponse r;
    r.body = std::make_unique<EmptyBody>();
    if (auto it = redirects_.find(req.url); it != redirects_.end()) {
      r.status = 302;
      r.statusText = "302 Found";
      r.headers = {{"Location", it->second}};
    } else {
      r.status = 200;
      r.statusText = "200 OK";
    }
    return r;
  }
  std::vector<std::string> seen;

 private:
  std::map<std::string, std::string> redirects_;
};

TEST(HttpClientRedirects, NeverFromHttpsToPlainHttp) {
  struct {
    std::string from, location;
    std::string error;  // "" when the redirect is followed
  } cases[] = {
      {"https://cdn.test/m", "http://cdn.test/m", "перенаправление с https на http запрещено"},
      {"https://cdn.test/m", "HTTP://other.test/m", "перенаправление с https на http запрещено"},
      {"https://cdn.test/m", "ftp://cdn.test/m", "перенаправление с https на http запрещено"},
      {"https://cdn.test/m", "https://other.test/m", ""},
      {"https://cdn.test/m", "/elsewhere", ""},
      {"http://cdn.test/m", "https://cdn.test/m", ""},
  };
  for (const auto& c : cases) {
    ScriptedTransport transport(std::map<std::string, std::string>{{c.from, c.location}});
    HttpClient client(transport);
    RequestContext ctx;
    Result<platform::HttpResponse> r = client.get(c.from, {}, ctx);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.location << ": " << r.error().message();
      EXPECT_EQ(transport.seen.size(), 2u) << c.location;
    } else {
      ASSERT_FALSE(r) << c.location;
      EXPECT_EQ(r.error().message(), "Get \"" + c.from + "\": " + c.error);
      EXPECT_EQ(transport.seen.size(), 1u) << c.location;
    }
  }
}

class HttpProxy : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    server_.handle("/x", [](Exchange& ex) { ex.respond(200, "OK", {}, "origin"); });
    test::serveAsProxy(proxy_, {{"zelvar.test", server_.port()}, {"localhost", server_.port()}});
  }
  test::HttpServer proxy_;
  test::ScopedEnv noProxy_{"NO_PROXY", std::nullopt};
  test::ScopedEnv noProxyLower_{"no_proxy", std::nullopt};
  test::ScopedEnv httpProxy_{"HTTP_PROXY", std::nullopt};
  test::ScopedEnv httpProxyLower_{"http_proxy", std::nullopt};
};

// The request line a proxy saw, without a default port that some clients
// write out.
std::string withoutPort80(std::string target) {
  if (size_t p = target.find(":80/"); p != std::string::npos) target.erase(p, 3);
  return target;
}

TEST_F(HttpProxy, HttpProxyCarriesRequests) {
  test::ScopedEnv proxy("HTTP_PROXY", proxy_.url(""));
  // Exempts subdomains only, by the client's rules, whatever the transport
  // underneath would make of it.
  test::ScopedEnv subdomains("NO_PROXY", ".zelvar.test");
  // A made-up name that only the proxy knows.
  Result<platform::HttpResponse> r = get("http://zelvar.test/x", {{"Cache-Control", "no-cache"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readAll(*r->body).value(), "origin");
  // Loopback is not exempt by itself. (By name: some clients would not
  // send a proxy an absolute URL for the proxy's own address.)
  std::string local = "http://localhost:" + std::to_string(server_.port()) + "/x";
  r = get(local);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readAll(*r->body).value(), "origin");

  std::vector<test::ServerRequest> seen = proxy_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(withoutPort80(seen[0].target), "http://zelvar.test/x");
  EXPECT_EQ(*platform::findHeader(seen[0].headers, "Cache-Control"), "no-cache");
  EXPECT_EQ(seen[1].target, local);
}

TEST_F(HttpProxy, NoProxyGoesDirect) {
  test::ScopedEnv proxy("http_proxy", proxy_.url(""));
  test::ScopedEnv skip("no_proxy", "example.org, 127.0.0.1");
  Result<platform::HttpResponse> r = get(server_.url("/x"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readAll(*r->body).value(), "origin");
  EXPECT_TRUE(proxy_.requests().empty());

  test::ScopedEnv proxyUpper("HTTP_PROXY", proxy_.url(""));
  test::ScopedEnv all("NO_PROXY", "*");  // upper case comes first
  r = get(server_.url("/x"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readAll(*r->body).value(), "origin");
  EXPECT_TRUE(proxy_.requests().empty());
}

}  // namespace
}  // namespace zelvar::net
