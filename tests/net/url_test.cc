#include "internal/net/url.h"

#include <gtest/gtest.h>

#include "internal/net/proxy.h"
#include "internal/platform/http.h"

namespace zelvar::net {
namespace {

TEST(SplitURL, Parts) {
  URLParts u = splitURL("HTTP://User:pw@Example.COM:8080/a/b?q=1#frag");
  EXPECT_EQ(u.scheme, "http");
  EXPECT_EQ(u.userinfo, "User:pw");
  EXPECT_EQ(u.host, "example.com");
  EXPECT_EQ(u.port, "8080");
  EXPECT_EQ(u.path, "/a/b?q=1");
  EXPECT_EQ(portOrDefault(u), "8080");

  u = splitURL("https://[::1]/x");
  EXPECT_EQ(u.host, "::1");
  EXPECT_EQ(portOrDefault(u), "443");

  u = splitURL("/manifest.signed");  // what an empty base URL gives
  EXPECT_EQ(u.scheme, "");
  EXPECT_EQ(u.host, "");
  EXPECT_FALSE(u.hasAuthority);
}

// What a message may show of a URL: never a user name or password.
TEST(WithoutCredentials, UserinfoShownAsStars) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:S3cretPw@:3128", "http://***@:3128"},
      {"http://user:S3cretPw@proxy.test:3128/", "http://***@proxy.test:3128/"},
      {"user:S3cretPw@proxy.test:3128", "***@proxy.test:3128"},  // a proxy variable's form
      {"https://only-user@cdn.test/zelvar/", "https://***@cdn.test/zelvar/"},
      // The last "@" of the authority ends it; one in the path is no userinfo.
      {"http://u:p@ss@cdn.test/a@b?c=@d", "http://***@cdn.test/a@b?c=@d"},
      {"http://cdn.test/a@b", "http://cdn.test/a@b"},
      // A password written without percent-encoding: "#" and "?" would end
      // the authority before it.
      {"http://:S3cr#tPw@proxy.test:3128", "http://***@proxy.test:3128"},
      {"http://user:S3cr?tPw@proxy.test:3128", "http://***@proxy.test:3128"},
      {"http://cdn.test:80/zelvar/windows/", "http://cdn.test:80/zelvar/windows/"},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(withoutCredentials(url), want) << url;
}

TEST(ResolveURL, ReferenceResolutionExamples) {
  // RFC 3986 section 5.4, without fragments.
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"./g/.", "http://a/b/c/g/"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other:9/x/../y", "https://other:9/y"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(resolveURL(base, ref), want) << ref;
  EXPECT_EQ(resolveURL("http://h:1", "x"), "http://h:1/x");
}

TEST(NoProxy, Matching) {
  struct {
    const char* noProxy;
    const char* host;
    const char* port;
    bool exempt;
  } cases[] = {
      {"", "example.com", "80", false},
      {"*", "anything.test", "80", true},
      {"example.com", "example.com", "80", true},
      {"example.com", "a.b.example.com", "80", true},
      {"example.com", "badexample.com", "80", false},
      {".example.com", "a.example.com", "80", true},
      {".example.com", "example.com", "80", false},
      {"*.example.com", "a.example.com", "80", true},
      {"EXAMPLE.com", "Example.COM", "80", true},
      {"other.org, example.com ", "example.com", "80", true},
      {"example.com:8080", "example.com", "8080", true},
      {"example.com:8080", "example.com", "80", false},
      {"127.0.0.1", "127.0.0.1", "80", true},
      {"10.0.0.1", "127.0.0.1", "80", false},
      {"[::1]:80", "::1", "80", true},
      {"::1", "::1", "443", true},
      {"localhost", "127.0.0.1", "80", false},  // loopback is not exempt by itself
      {"", "localhost", "80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyMatches(c.noProxy, c.host, c.port), c.exempt)
        << c.noProxy << " / " << c.host << ":" << c.port;
  }
}

TEST(ChooseProxy, BySchemeAndForm) {
  ProxyEnv env{"proxy.local:3128", "http://u:p@secure.local", "skip.test"};
  using platform::Proxy;
  EXPECT_EQ(chooseProxy(env, splitURL("http://a.test/x")).value(),
            Proxy::at("http://proxy.local:3128"));
  EXPECT_EQ(chooseProxy(env, splitURL("https://a.test/x")).value(),
            Proxy::at("http://u:p@secure.local:80"));
  EXPECT_EQ(chooseProxy(env, splitURL("http://skip.test/x")).value(), Proxy::direct());
  // Any variable set means the variables decide, also for the other scheme.
  EXPECT_EQ(chooseProxy({"", "", "other.test"}, splitURL("http://a.test/x")).value(),
            Proxy::direct());
  EXPECT_EQ(chooseProxy({"proxy.local", "", ""}, splitURL("https://a.test/x")).value(),
            Proxy::direct());
  // None set: what the OS's own settings say.
  EXPECT_EQ(chooseProxy(ProxyEnv{}, splitURL("http://a.test/x")).value(), Proxy::system());

  env.httpProxy = "socks5://s:1080";
  Result<Proxy> bad = chooseProxy(env, splitURL("http://a.test/"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "прокси-сервер не http: \"socks5\"");
  env.httpProxy = "http://user:S3cretPw@:3128";
  bad = chooseProxy(env, splitURL("http://a.test/"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "неверный адрес прокси-сервера: \"http://***@:3128\"");
  // A "/" in the password ends the authority early; the rest stays hidden.
  env.httpProxy = "user:Pa/ss@proxy.test:3128";
  bad = chooseProxy(env, splitURL("http://a.test/"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "неверный адрес прокси-сервера: \"http://***@proxy.test:3128\"");
}

}  // namespace
}  // namespace zelvar::net
