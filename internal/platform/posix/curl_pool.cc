/*
 * Keeps idle curl sessions in per-key stacks, so that an exchange to the same scheme, authority
 * and proxy can reuse an open connection. The key stored in a session by take() is the one give()
 * files it under.
 */
#include "internal/platform/posix/curl_pool.h"

#include "internal/base/text.h"

namespace zelvar::platform {
namespace {

constexpr size_t kIdlePerHost = 4;

}  // namespace

const std::string& proxyOf(const HttpRequest& req) {
  static const std::string direct;
  return req.proxy.kind == Proxy::Kind::kURL ? req.proxy.url : direct;
}

std::string poolKey(const HttpRequest& req) {
  std::string_view url = req.url;
  size_t start = url.find("://");
  size_t end = start == std::string_view::npos ? url.size() : url.find_first_of("/?#", start + 3);
  std::string key = toLowerASCII(url.substr(0, end == std::string_view::npos ? url.size() : end));
  return key + " " + proxyOf(req);
}

std::unique_ptr<Session> SessionPool::take(const std::string& key) {
  {
    MutexLock hold(mu_);
    auto it = idle_.find(key);
    if (it != idle_.end() && !it->second.empty()) {
      std::unique_ptr<Session> s = std::move(it->second.back());
      it->second.pop_back();
      return s;
    }
  }
  return newSession(key, roots_);
}

void SessionPool::give(std::unique_ptr<Session> s) {
  // The easy handle must leave its multi handle here, because the next send() adds it again.
  curl_multi_remove_handle(s->multi, s->easy);
  MutexLock hold(mu_);
  auto& list = idle_[s->key];
  if (list.size() < kIdlePerHost) list.push_back(std::move(s));
}

}  // namespace zelvar::platform
