// A session of the libcurl transport: an easy handle in a multi handle of
// its own, which keeps one connection open from one exchange to the next,
// and what the handle's callbacks gather of the exchange under way.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/http.h"

namespace zelvar::platform {

struct Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  curl_slist* headerList = nullptr;

  // One exchange.
  bool headDone = false;
  std::string statusLine;
  HttpHeaders headers;
  bool requestWritten = false;
  curl_socket_t socket = -1;  // the newest socket curl opened for it
  bool connected = false;
  std::chrono::steady_clock::time_point connectedAt;
  std::chrono::steady_clock::time_point written;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string pending;  // body bytes received, not yet read
  size_t pendingPos = 0;
  bool paused = false;
  std::function<void(size_t)> onReceived;  // the request's, for this exchange

  ~Session() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headerList);
  }

  void reset() {
    curl_slist_free_all(headerList);
    headerList = nullptr;
    headDone = false;
    statusLine.clear();
    headers.clear();
    requestWritten = false;
    socket = -1;
    connected = false;
    finished = false;
    result = CURLE_OK;
    pending.clear();
    pendingPos = 0;
    paused = false;
    onReceived = nullptr;
  }
};

// Where trusted certificates come from: the files that SSL_CERT_FILE and
// SSL_CERT_DIR name, each in place of the system's own, as OpenSSL programs
// take them; SSL_CERT_DIR may list several directories, separated by ":".
struct TrustedRoots {
  std::string file, dir;
  // Why they cannot be used. OpenSSL opens what they name as it is found,
  // and a pipe or a device there would keep the handshake waiting for ever,
  // beyond every time limit: only a regular file and directories are taken,
  // and of the directories only those that hold no such thing.
  std::optional<Error> refused;

  // From SSL_CERT_FILE and SSL_CERT_DIR.
  static TrustedRoots fromEnvironment();
};

// A session for `key` whose handles are set up for every exchange, trusting
// `roots`; nullptr when libcurl cannot make the handles.
std::unique_ptr<Session> newSession(const std::string& key, const TrustedRoots& roots);

}  // namespace zelvar::platform
