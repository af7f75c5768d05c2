// The parts of HTTP that need nothing of the OS beyond http.h.
#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/platform/http.h"
#include "internal/platform/http_head.h"
#include "internal/platform/transfer_words.h"

namespace zelvar::platform {

// The pointer returned points into `headers`, so it holds only while that vector is neither
// changed nor destroyed.
const std::string* findHeader(const HttpHeaders& headers, std::string_view name) {
  for (const HttpHeader& h : headers) {
    if (equalFoldASCII(h.name, name)) return &h.value;
  }
  return nullptr;
}

bool isHttps(std::string_view url) { return url.size() > 5 && (url[4] == 's' || url[4] == 'S'); }

Status parseStatusLine(std::string_view line, HttpResponse& response) {
  size_t sp = line.find(' ');
  // A line without a space leaves `rest` empty, which fails the length check below as malformed.
  std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  if (rest.size() < 3 ||
      !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
    return Error(format("%s %q", words::kBadStatusLine, line));
  }
  // For "HTTP/1.1 404 Not Found", `rest` is "404 Not Found", giving 4 * 100 + 0 * 10 + 4 = 404.
  response.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  response.statusText = rest;
  return {};
}

std::optional<HttpHeader> parseHeaderLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return HttpHeader{std::string(line.substr(0, colon)), std::string(value)};
}

}  // namespace zelvar::platform
