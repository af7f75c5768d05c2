#include "internal/net/proxy.h"

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/platform/process.h"
#include "internal/platform/transfer_words.h"

namespace zelvar::net {

ProxyEnv proxyEnvFromProcess() {
  auto read = [](const char* upper, const char* lower) {
    std::optional<std::string> v = platform::getEnv(upper);
    // A variable set to the empty string counts as unset, so the lower-case name still gets its
    // turn.
    if (!v || v->empty()) v = platform::getEnv(lower);
    return v.value_or("");
  };
  return {read("HTTP_PROXY", "http_proxy"), read("HTTPS_PROXY", "https_proxy"),
          read("NO_PROXY", "no_proxy")};
}

bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port) {
  std::string h = toLowerASCII(host);
  while (!noProxy.empty()) {
    size_t comma = noProxy.find(',');
    std::string_view entry = trimSpace(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? "" : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string name, entryPort;
    splitHostPort(entry, name, entryPort);
    if (!entryPort.empty() && entryPort != port) continue;
    if (name.starts_with("*.")) name.erase(0, 1);
    if (name.starts_with('.')) {
      if (h.size() > name.size() && h.ends_with(name)) return true;
    } else if (h == name || (h.size() > name.size() && h.ends_with("." + name))) {
      return true;
    }
  }
  return false;
}

Result<platform::Proxy> chooseProxy(const ProxyEnv& env, const URLParts& target) {
  if (env.httpProxy.empty() && env.httpsProxy.empty() && env.noProxy.empty()) {
    return platform::Proxy::system();
  }
  const std::string& raw = target.scheme == "https" ? env.httpsProxy : env.httpProxy;
  if (raw.empty() || noProxyMatches(env.noProxy, target.host, portOrDefault(target))) {
    return platform::Proxy::direct();
  }
  std::string text = raw.find("://") == std::string::npos ? "http://" + raw : raw;
  URLParts p = splitURL(text);
  if (p.scheme != "http")
    return errorf("%s %q", platform::words::kUnsupportedProxyScheme, p.scheme);
  // A proxy's address has no path, so every "@" in it belongs to the
  // credentials: one that the authority did not reach means a password
  // with a "/" of its own, which must not show in the refusal either.
  const size_t lastAt = text.rfind('@');
  const bool cutShort = lastAt != std::string::npos && p.userinfo.empty();
  if (p.host.empty() || cutShort) {
    return errorf("%s %q", platform::words::kBadProxyAddress,
                  cutShort ? text.substr(0, text.find("://") + 3) + "***" + text.substr(lastAt)
                           : withoutCredentials(raw));
  }
  std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
  std::string user = p.userinfo.empty() ? "" : p.userinfo + "@";
  return platform::Proxy::at("http://" + user + host + ":" + portOrDefault(p));
}

}  // namespace zelvar::net
