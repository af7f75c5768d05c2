// The proxy that the user set in Windows' Internet settings, which the
// WinHTTP transport follows for Proxy::system().
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/platform/http.h"

namespace zelvar::platform {

// The entry of a proxy list as the Internet settings keep it ("proxy:8080",
// or "http=a:80;https=b:443"; entries separated by ";" or white space) that
// serves `scheme` ("http" or "https"), as "host[:port]"; "" when none does.
// An entry "<scheme>=" serves that scheme alone and comes before one
// without, which serves every scheme; a leading "http://" is dropped; SOCKS
// and entries of other schemes serve nothing here.
std::string proxyForScheme(std::string_view list, std::string_view scheme);

// Whether the settings' bypass list ("<local>;*.corp.example;10.*"; entries
// separated by ";", "," or white space) exempts `host` from the proxy:
// "<local>" exempts names without a dot, "*" in an entry stands for any run
// of characters, and letter case does not count.
bool proxyBypassed(std::string_view bypass, std::string_view host);

// What a request needs to know of its target.
struct ProxyTarget {
  std::string url;     // the whole request URL
  std::string scheme;  // "http" or "https"
  std::string host;
  int port = 0;
};

// "host[:port]" of the proxy that the current user's Internet settings name
// for `target`, or "" to connect directly. An auto-config script, when one is
// set, decides; when it cannot be fetched or run, the settings' own proxy
// and bypass list decide, as they do without a script. Automatic detection
// of a script (WPAD) is not used. A script's answer is kept for each script
// and scheme, host and port, for the life of the process. Waiting for a
// script ends when `ctx` does, with its error. Thread-safe.
Result<std::string> systemProxyFor(const ProxyTarget& target, RequestContext& ctx);

}  // namespace zelvar::platform
