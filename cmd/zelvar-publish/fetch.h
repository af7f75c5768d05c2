// What the publisher asks of a distribution server: GET requests through
// the HTTP client the launcher uses (net::HttpClient), so that proxies and redirects are taken as a
// launcher takes them, with every failure told in English.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/platform/http.h"

namespace zelvar::publish {

// Whether `where` is an http:// or https:// URL (scheme in any letter case).
bool isURL(std::string_view where);

// `baseURL` with a "/" at its end.
std::string withSlash(std::string baseURL);

// GET `url` with `headers`, bound to `ctx` (see net::HttpClient::get). Failures,
// and failures of the body's reads, are inEnglish (words.h). Thread-safe.
Result<platform::HttpResponse> httpGet(const std::string& url, const platform::HttpHeaders& headers,
                                       platform::RequestContext& ctx);

}  // namespace zelvar::publish
