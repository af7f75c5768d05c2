// The libcurl transport's pool of idle sessions, whose connections wait
// for the next exchange to the same place.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/http.h"
#include "internal/platform/posix/curl_session.h"

namespace zelvar::platform {

// "scheme://authority" of the request's URL, in lower case, plus its proxy:
// what a session may be reused for.
std::string poolKey(const HttpRequest& req);

// The proxy's URL, or "" to connect directly: POSIX has no setting of its
// own for programs to follow.
const std::string& proxyOf(const HttpRequest& req);

// Sessions whose connection is idle, by key. At most kIdlePerHost per key.
class SessionPool {
 public:
  explicit SessionPool(TrustedRoots roots) : roots_(std::move(roots)) {}

  // An idle session for `key`, or a new one; nullptr when none can be
  // made. Thread-safe.
  std::unique_ptr<Session> take(const std::string& key) EXCLUDES(mu_);
  // Keeps `s`, whose exchange ended cleanly, for the next one to its key;
  // drops it when enough wait there already. Thread-safe.
  void give(std::unique_ptr<Session> s) EXCLUDES(mu_);

 private:
  const TrustedRoots roots_;
  Mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Session>>> idle_ GUARDED_BY(mu_);
};

}  // namespace zelvar::platform
