#include "internal/net/url.h"

#include <vector>

#include "internal/base/text.h"

namespace zelvar::net {
namespace {

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme of `text` with its ":", or 0 when it has none.
size_t schemeLength(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ':') return i > 0 ? i + 1 : 0;
    if (!isSchemeChar(text[i], i == 0)) return 0;
  }
  return 0;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::vector<std::string_view> out;
  bool absolute = in.starts_with('/');
  bool trailingSlash = false;
  size_t pos = absolute ? 1 : 0;
  // The bound includes in.size() so that a final "/" yields one last empty segment: "/a/" gives
  // "a" and "", which join to "/a/" again.
  while (pos <= in.size()) {
    size_t end = in.find('/', pos);
    if (end == std::string_view::npos) end = in.size();
    std::string_view seg = in.substr(pos, end - pos);
    bool last = end == in.size();
    trailingSlash = last && (seg == "." || seg == "..");
    if (seg == "..") {
      // A ".." with nothing left to drop is ignored, so "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
    pos = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  // A final dot segment names a directory and leaves its slash behind: "/a/b/.." becomes "/a/".
  if (trailingSlash && !result.ends_with('/')) result += '/';
  return result;
}

// Views into the text given to splitRef, which must outlive them. The flags tell an empty part
// from an absent one: "a?" has a query, "a" has none.
struct RefParts {
  std::string_view scheme, authority, path, query;
  bool hasAuthority = false, hasQuery = false;
};

RefParts splitRef(std::string_view s) {
  RefParts r;
  // The fragment goes first, so that a ":", "/" or "?" inside it is never taken for a delimiter.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  if (size_t n = schemeLength(s); n > 0) {
    r.scheme = s.substr(0, n - 1);
    s.remove_prefix(n);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t end = s.find_first_of("/?");
    r.hasAuthority = true;
    r.authority = s.substr(0, end);
    s = end == std::string_view::npos ? "" : s.substr(end);
  }
  size_t q = s.find('?');
  r.path = s.substr(0, q);
  if (q != std::string_view::npos) {
    r.hasQuery = true;
    r.query = s.substr(q + 1);
  }
  return r;
}

}  // namespace

void splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close != std::string_view::npos) {
      host = toLowerASCII(hp.substr(1, close - 1));
      std::string_view rest = hp.substr(close + 1);
      if (rest.starts_with(':')) port = rest.substr(1);
      return;
    }
  }
  size_t colon = hp.rfind(':');
  // Only a lone colon separates a port; "::1" has more than one and is kept whole as the host.
  if (colon != std::string_view::npos && hp.find(':') == colon) {
    host = toLowerASCII(hp.substr(0, colon));
    port = hp.substr(colon + 1);
  } else {
    host = toLowerASCII(hp);  // no port, or a bare IPv6 address
  }
}

URLParts splitURL(std::string_view text) {
  URLParts u;
  RefParts r = splitRef(text);
  u.scheme = toLowerASCII(r.scheme);
  u.hasAuthority = r.hasAuthority;
  std::string_view auth = r.authority;
  // The last "@" ends the user info: "u:p@w@host" gives "u:p@w" and "host".
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    u.userinfo = auth.substr(0, at);
    auth.remove_prefix(at + 1);
  }
  splitHostPort(auth, u.host, u.port);
  u.path = r.path;
  if (r.hasQuery) {
    u.path += '?';
    u.path += r.query;
  }
  return u;
}

std::string withoutCredentials(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // Up to the path, past a "?" or "#" that would end it for splitURL: a
  // URL with a query or fragment but no path hardly ever holds an "@".
  std::string_view authority = url.substr(start, url.find('/', start) - start);
  // The last "@": a password may hold one of its own.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***";
  out += url.substr(start + at);
  return out;
}

std::string resolveURL(std::string_view base, std::string_view ref) {
  RefParts b = splitRef(base), r = splitRef(ref), t;
  std::string path;
  if (!r.scheme.empty()) {
    t = r;
    path = removeDotSegments(r.path);
  } else if (r.hasAuthority) {
    t = r;
    t.scheme = b.scheme;
    path = removeDotSegments(r.path);
  } else {
    t = b;
    if (r.path.empty()) {
      path = b.path;
      if (r.hasQuery) t.query = r.query, t.hasQuery = true;
    } else {
      if (r.path.starts_with('/')) {
        path = removeDotSegments(r.path);
      } else if (b.hasAuthority && b.path.empty()) {
        std::string rooted(1, '/');
        rooted += r.path;
        path = removeDotSegments(rooted);
      } else {
        // The reference replaces what follows the base's last slash: "c" against "/a/b" gives
        // "/a/c".
        size_t slash = b.path.rfind('/');
        std::string merged(slash == std::string_view::npos ? "" : b.path.substr(0, slash + 1));
        path = removeDotSegments(merged + std::string(r.path));
      }
      t.query = r.query;
      t.hasQuery = r.hasQuery;
    }
  }
  std::string out;
  if (!t.scheme.empty()) {
    out += t.scheme;
    out += ':';
  }
  if (t.hasAuthority) {
    out += "//";
    out += t.authority;
  }
  out += path;
  if (t.hasQuery) {
    out += '?';
    out += t.query;
  }
  return out;
}

std::string portOrDefault(const URLParts& u) {
  if (!u.port.empty()) return u.port;
  return u.scheme == "https" ? "443" : "80";
}

}  // namespace zelvar::net
