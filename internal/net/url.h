// URLs as the HTTP client meets them: request URLs, redirect targets and
// the proxy variables. Text is taken as it is; nothing is escaped.
#pragma once

#include <string>
#include <string_view>

namespace zelvar::net {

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

// "host[:port]" or "[v6][:port]" into `host` (lower case, without brackets)
// and `port` (as written; left as it is when there is none).
void splitHostPort(std::string_view hp, std::string& host, std::string& port);

// `url` as a message may show it: the user name and password of its
// authority ("user:password@"), when it has any, written as "***@", so that
// no credential reaches the console. They run to the last "@" before the
// first "/" after the scheme, past a "?" or "#", which a password written
// without percent-encoding may hold. Also a URL without a scheme, as a
// proxy variable may hold one. Everything else as it is.
std::string withoutCredentials(std::string_view url);

// `ref` resolved against the absolute URL `base` (RFC 3986 section 5),
// without the fragment.
std::string resolveURL(std::string_view base, std::string_view ref);

// The port of `u`, or the scheme's default one ("80", "443").
std::string portOrDefault(const URLParts& u);

}  // namespace zelvar::net
