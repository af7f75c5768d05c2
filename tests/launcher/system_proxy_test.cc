// The proxy that the player set in the OS, which the client follows when no
// proxy variable is set. On Windows these are the Internet settings (a proxy
// list, its bypass list, an auto-config script), set here in the Wine
// prefix's registry as the settings dialog writes them; the variables win
// when set. POSIX has no such settings.
#include <gtest/gtest.h>

#include "internal/net/http_client.h"
#include "tests/support/host.h"
#include "tests/support/http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/transfer_fixture.h"

namespace zelvar {
namespace {

using test::Exchange;
using test::HttpServer;
using test::readAll;

class SystemProxy : public test::ShortTimings {
 protected:
  void SetUp() override {
    ShortTimings::SetUp();
    origin_.handle("/x", [](Exchange& ex) { ex.respond(200, "OK", {}, "origin"); });
    // "zelvar.test" is a name that only the proxies know.
    test::serveAsProxy(proxy_, {{"zelvar.test", origin_.port()}});
    test::serveAsProxy(other_, {{"zelvar.test", origin_.port()}});
    pac_.handle("/choose.pac", [this](Exchange& ex) {
      ex.respond(200, "OK", {{"Content-Type", "application/x-ns-proxy-autoconfig"}},
                 "function FindProxyForURL(url, host) {\n"
                 "  if (host == \"zelvar.test\") return \"PROXY 127.0.0.1:" +
                     std::to_string(proxy_.port()) +
                     "; DIRECT\";\n"
                     "  return \"DIRECT\";\n"
                     "}\n");
    });
  }

  std::string proxyAddress(const HttpServer& s) const {
    return "127.0.0.1:" + std::to_string(s.port());
  }

  HttpServer origin_, proxy_, other_, pac_;
  test::ScopedEnv vars_[6] = {{"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                              {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                              {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
};

TEST_F(SystemProxy, FollowedWithoutVariables) {
  if (!test::ScopedSystemProxy("", "", "").status()) {
    GTEST_SKIP() << "no proxy settings of the system to follow here";
  }
  const std::string direct = "http://localhost:" + std::to_string(origin_.port()) + "/x";
  struct Case {
    const char* name;
    std::string proxy, bypass, script;
    std::string url;
    const HttpServer* via;           // nullptr: directly
    const char* variable = nullptr;  // HTTP_PROXY, to other_
  };
  const Case cases[] = {
      {"one proxy for every scheme", proxyAddress(proxy_), "", "", "http://zelvar.test/x", &proxy_},
      {"a proxy per scheme", "https=" + proxyAddress(other_) + ";http=" + proxyAddress(proxy_), "",
       "", "http://zelvar.test/x", &proxy_},
      {"a host on the bypass list", proxyAddress(proxy_), "*.example.com;<local>", "", direct,
       nullptr},
      {"an auto-config script", "", "", pac_.url("/choose.pac"), "http://zelvar.test/x", &proxy_},
      {"an auto-config script that answers DIRECT", "", "", pac_.url("/choose.pac"), direct,
       nullptr},
      {"a script that cannot be fetched: the proxy list", proxyAddress(proxy_), "",
       pac_.url("/missing.pac"), "http://zelvar.test/x", &proxy_},
      {"a variable wins", proxyAddress(proxy_), "", "", "http://zelvar.test/x", &other_,
       "HTTP_PROXY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedSystemProxy settings(c.proxy, c.bypass, c.script);
    ASSERT_TRUE(settings.status()) << settings.status().error().message();
    std::optional<test::ScopedEnv> variable;
    if (c.variable != nullptr) variable.emplace(c.variable, other_.url(""));
    size_t before[2] = {proxy_.requests().size(), other_.requests().size()};
    platform::RequestContext ctx;
    Result<platform::HttpResponse> r = net::sharedHttpClient().get(c.url, {}, ctx);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readAll(*r->body).value(), "origin");
    EXPECT_EQ(proxy_.requests().size() - before[0], c.via == &proxy_ ? 1u : 0u);
    EXPECT_EQ(other_.requests().size() - before[1], c.via == &other_ ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zelvar
