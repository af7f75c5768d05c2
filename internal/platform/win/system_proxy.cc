#include "internal/platform/win/system_proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/text.h"
#include "internal/platform/win/scoped_handle.h"
#include "internal/platform/win/wide.h"

namespace zelvar::platform {
namespace {

// The entries of a list separated by any of `separators`, without empty ones.
template <typename F>
void forEachEntry(std::string_view list, std::string_view separators, F f) {
  while (!list.empty()) {
    size_t end = list.find_first_of(separators);
    std::string_view entry = list.substr(0, end);
    list = end == std::string_view::npos ? "" : list.substr(end + 1);
    if (!entry.empty()) f(entry);
  }
}

// "host[:port]" of a proxy address as the settings write it; "" when it
// names a scheme other than plain HTTP.
std::string proxyAddress(std::string_view address) {
  if (toLower(address.substr(0, 7)) == "http://") {
    address.remove_prefix(7);
  } else if (address.find("://") != std::string_view::npos) {
    return "";
  }
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}

// Whether `text` matches `pattern`, in which "*" stands for any run of
// characters. Both in lower case.
bool globMatches(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A string that WinHTTP allocated, taken over and freed.
std::string take(wchar_t* s) {
  if (s == nullptr) return "";
  std::string out = toUtf8Lossy(s);
  GlobalFree(s);
  return out;
}

struct InternetSettings {
  std::string proxy, bypass, script;
};

InternetSettings readSettings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return {};
  return {take(ie.lpszProxy), take(ie.lpszProxyBypass), take(ie.lpszAutoConfigUrl)};
}

// Runs the auto-config script at `script` for `target`; false when it
// cannot be fetched or run. Blocks for as long as WinHTTP takes.
bool runScript(const std::string& script, const ProxyTarget& target, std::string& proxy) {
  // Scripts are fetched directly, through a session of their own that is
  // kept for the life of the process.
  static HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  std::wstring wscript = toWideLossy(script), wurl = toWideLossy(target.url);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  options.lpszAutoConfigUrl = wscript.c_str();
  WINHTTP_PROXY_INFO info{};
  if (session == nullptr || !WinHttpGetProxyForUrl(session, wurl.c_str(), &options, &info)) {
    return false;
  }
  std::string list = take(info.lpszProxy);
  take(info.lpszProxyBypass);
  proxy = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? proxyForScheme(list, target.scheme)
                                                               : std::string();
  return true;
}

// A script run on a thread of its own, so that waiting for it can end with
// the request's context; the thread finishes on its own afterwards.
struct ScriptRun {
  ScopedHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  bool ok = false;
  std::string proxy;
};

Result<std::string> scriptProxy(const std::string& script, const ProxyTarget& target,
                                const std::string& fallback, RequestContext& ctx) {
  static std::mutex mu;
  static std::map<std::string, std::string> answers;
  std::string key = script + " " + target.scheme + "://" + toLower(target.host) + ":" +
                    std::to_string(target.port);
  {
    std::lock_guard lock(mu);
    if (auto it = answers.find(key); it != answers.end()) return it->second;
  }
  auto run = std::make_shared<ScriptRun>();
  std::thread([run, script, target] {
    run->ok = runScript(script, target, run->proxy);
    SetEvent(run->done.get());
  }).detach();
  ScopedHandle ended(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD waited;
  {
    ScopedWaker waker(ctx, [e = ended.get()] { SetEvent(e); });
    HANDLE events[2] = {run->done.get(), ended.get()};
    waited = WaitForMultipleObjects(2, events, FALSE, INFINITE);
  }
  ended.reset();
  if (waited != WAIT_OBJECT_0) return ctx.err().value_or(Error(kErrCanceled));
  std::string proxy = run->ok ? run->proxy : fallback;
  std::lock_guard lock(mu);
  answers.emplace(key, proxy);
  return proxy;
}

}  // namespace

std::string proxyForScheme(std::string_view list, std::string_view scheme) {
  std::string any, own;
  bool found = false;
  forEachEntry(list, "; \t\r\n", [&](std::string_view entry) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (any.empty()) any = proxyAddress(entry);
    } else if (!found && toLower(entry.substr(0, eq)) == scheme) {
      own = proxyAddress(entry.substr(eq + 1));
      found = true;
    }
  });
  return found ? own : any;
}

bool proxyBypassed(std::string_view bypass, std::string_view host) {
  std::string h = toLower(host);
  bool exempt = false;
  forEachEntry(bypass, ";, \t\r\n", [&](std::string_view entry) {
    std::string pattern = toLower(entry);
    if (pattern == "<local>") {
      exempt = exempt || h.find('.') == std::string::npos;
    } else {
      exempt = exempt || globMatches(pattern, h);
    }
  });
  return exempt;
}

Result<std::string> systemProxyFor(const ProxyTarget& target, RequestContext& ctx) {
  InternetSettings settings = readSettings();
  std::string manual = proxyBypassed(settings.bypass, target.host)
                           ? std::string()
                           : proxyForScheme(settings.proxy, target.scheme);
  if (settings.script.empty()) return manual;
  return scriptProxy(settings.script, target, manual, ctx);
}

}  // namespace zelvar::platform
