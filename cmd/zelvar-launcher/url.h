// URLs as the HTTP client meets them: request URLs, redirect targets and
// the proxy variables. Text is taken as it is; nothing is escaped.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zelvar {

// The parts of a URL (RFC 3986), split without judging them.
struct URLParts {
  std::string scheme;  // lower case; empty when the URL has none
  bool hasAuthority = false;
  std::string userinfo;  // before "@" in the authority, without it
  std::string host;      // lower case; an IPv6 address without brackets
  std::string port;      // as written; may be empty
  std::string path;      // with the query, without the fragment
};

URLParts splitURL(std::string_view text);

// `url` as a message may show it: the user name and password of its
// authority ("user:password@"), when it has any, written as "***@", so that
// no credential reaches the console. Also a URL without a scheme, as a
// proxy variable may hold one. Everything else as it is.
std::string withoutCredentials(std::string_view url);

// `ref` resolved against the absolute URL `base` (RFC 3986 section 5),
// without the fragment.
std::string resolveURL(std::string_view base, std::string_view ref);

// The port of `u`, or the scheme's default one ("80", "443").
std::string portOrDefault(const URLParts& u);

// The proxy variables, read from the environment upper case first.
struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY, http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, https_proxy
  std::string noProxy;     // NO_PROXY, no_proxy
};
ProxyEnv proxyEnvFromProcess();

// Whether NO_PROXY exempts `host` on `port`. Entries are separated by commas:
// "*" exempts everything; a host name or IP address exempts itself, and a
// name also its subdomains ("example.com" exempts "a.example.com"); a name
// with a leading "." ("*." also) exempts subdomains only; ":port" after an
// entry limits it to that port. Letter case does not count. Loopback
// addresses are not exempt by themselves.
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

// The proxy for a request to `target` as "http://[userinfo@]host:port", or
// "" to connect directly. A variable without a scheme means plain HTTP; a
// proxy of any other scheme is an error. With none of the variables set,
// platform::kSystemProxy: the proxy that the player set in the OS, where it
// has such a setting.
Result<std::string> chooseProxy(const ProxyEnv& env, const URLParts& target);

}  // namespace zelvar
