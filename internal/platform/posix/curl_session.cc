#include "internal/platform/posix/curl_session.h"

#include "internal/base/format.h"
#include "internal/platform/dir.h"
#include "internal/platform/fs.h"
#include "internal/platform/http_head.h"
#include "internal/platform/process.h"

namespace zelvar::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kReceiveBuffer = 128 * 1024;
// The write callback pauses the transfer once this much waits unread.
constexpr size_t kPauseAt = 256 * 1024;

// Tells the request of bytes that arrived.
void tell(Session& s, size_t bytes) {
  if (s.onReceived && bytes > 0) s.onReceived(bytes);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  Session& s = *static_cast<Session*>(user);
  size_t len = size * count;
  tell(s, len);
  if (s.headDone) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new head, so headers of an interim one are dropped. In "HTTP/1.1
    // 100 Continue" index 9 is the first digit of the code, and its "1" keeps the blank line below
    // from ending the head.
    s.statusLine = line;
    s.headers.clear();
  } else if (line.empty()) {
    // An interim 1xx head is followed by the real one.
    if (s.statusLine.size() > 9 && s.statusLine[9] != '1') s.headDone = true;
  } else if (std::optional<HttpHeader> h = parseHeaderLine(line)) {
    s.headers.push_back(std::move(*h));
  }
  return len;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  Session& s = *static_cast<Session*>(user);
  // Nothing is stored or told on a pause, since curl delivers the same bytes again once the
  // transfer is resumed. The check comes before the append, so `pending` may pass kPauseAt by one
  // delivery.
  if (s.pending.size() - s.pendingPos >= kPauseAt) {
    s.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (s.pendingPos == s.pending.size()) {
    s.pending.clear();
    s.pendingPos = 0;
  }
  s.pending.append(data, size * count);
  tell(s, size * count);
  return size * count;
}

// Runs only when curl opens a new socket. On a reused connection `socket` stays -1, and the
// exchange then applies no handshake limit.
int onSocket(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<Session*>(user)->socket = fd;
  return CURL_SOCKOPT_OK;
}

// curl calls this once the connection is ready, just before it sends the request: here the
// handshake limit gives way to the one for the response head.
int onPrereq(void* user, char*, char*, int, int) {
  Session& s = *static_cast<Session*>(user);
  s.requestWritten = true;
  s.written = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Why `path`, named by the variable `var`, cannot serve as a file of trusted
// certificates (with `wantDir`, as a directory of them), judged by its
// status alone: nothing there is opened.
std::optional<Error> refusedRoot(const char* var, const std::string& path, bool wantDir) {
  Result<FileInfo> info = statPath(path);
  if (!info && info.error().is(ErrorKind::kNotFound)) {
    return wantDir ? errorf("в %s указана папка, которой нет: %q", var, path)
                   : errorf("в %s указан файл, которого нет: %q", var, path);
  }
  if (!info) {
    return wantDir ? errorf("в %s указана папка, которую не прочитать: %w", var, info.error())
                   : errorf("в %s указан файл, который не прочитать: %w", var, info.error());
  }
  if (wantDir && !info->isDir) return errorf("в %s указана не папка: %q", var, path);
  if (!wantDir && !info->isRegular) return errorf("в %s указан не файл: %q", var, path);
  if (!wantDir) return std::nullopt;
  // OpenSSL opens a certificate of the directory by its hashed name when it
  // meets an issuer of that name, following links: a pipe or a device there
  // would wait as one that SSL_CERT_FILE names. A link that leads nowhere
  // or to a folder cannot wait, and OpenSSL passes over it.
  Result<Dir> dir = Dir::open(path);
  if (!dir) return errorf("в %s указана папка, которую не прочитать: %w", var, dir.error());
  for (const DirEntry& e : dir->list(WalkInfo::kKindOnly)) {
    if (e.info.isRegular || e.info.isDir) continue;
    const std::string at = dir->pathOf(e.name);
    if (Result<FileInfo> target = statPath(at); target && !target->isRegular && !target->isDir) {
      return errorf("в папке из %s лежит не файл: %q", var, at);
    }
  }
  return std::nullopt;
}

}  // namespace

TrustedRoots TrustedRoots::fromEnvironment() {
  TrustedRoots r{getEnv("SSL_CERT_FILE").value_or(""), getEnv("SSL_CERT_DIR").value_or(""), {}};
  if (!r.file.empty()) r.refused = refusedRoot("SSL_CERT_FILE", r.file, false);
  // Stops at the first refused directory. "/a::/b" checks "/a", skips the empty entry, then checks
  // "/b".
  for (std::string_view rest = r.dir; !r.refused && !rest.empty();) {
    size_t colon = rest.find(':');
    std::string one(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    // OpenSSL passes over empty entries.
    if (!one.empty()) r.refused = refusedRoot("SSL_CERT_DIR", one, true);
  }
  return r;
}

std::unique_ptr<Session> newSession(const std::string& key, const TrustedRoots& roots) {
  auto s = std::make_unique<Session>();
  s->key = key;
  s->multi = curl_multi_init();
  s->easy = curl_easy_init();
  // If just one handle was made, the Session destructor frees it.
  if (s->multi == nullptr || s->easy == nullptr) return nullptr;
  // One connection per session: the pool, not curl, decides how many stay.
  curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, 1L);
  CURL* e = s->easy;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // onHeader finds the status code at a fixed index, which relies on a version written like "1.1".
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Without this a proxy's reply to CONNECT would reach onHeader and pass for the server's head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  // The callbacks hold this raw address, so a Session may change owners but must not itself be
  // moved or copied.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, s.get());
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, s.get());
  if (!roots.file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, roots.file.c_str());
  if (!roots.dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, roots.dir.c_str());
  return s;
}

}  // namespace zelvar::platform
