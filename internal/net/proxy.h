// The proxy policy: which way each request goes, decided here alone from
// the proxy variables of the environment (or, when none is set, left to the
// OS's own settings).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/net/url.h"
#include "internal/platform/http.h"

namespace zelvar::net {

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

// The way to `target`: through the proxy "http://[userinfo@]host:port" that
// the variables name for its scheme, or directly when they name none for it
// or NO_PROXY exempts it. A variable without a scheme means plain HTTP; a
// proxy of any other scheme is an error. With none of the variables set,
// Proxy::system(): the proxy that the player set in the OS, where it has
// such a setting.
Result<platform::Proxy> chooseProxy(const ProxyEnv& env, const URLParts& target);

}  // namespace zelvar::net
