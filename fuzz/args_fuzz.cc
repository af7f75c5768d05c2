// The command line and the URLs made from it: arguments split at NUL bytes,
// the first one standing in for ZELVAR_UPDATE_URL. Whatever they hold, the
// parse keeps every argument that is not the launcher's own, in order, and
// yields an update URL that ends with "/"; the request URL built on it, a
// redirect target resolved against it and a proxy chosen for it never
// crash the URL code, and what resolution yields splits again.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zelvar-launcher/args.h"
#include "internal/dist/disk_names.h"
#include "internal/net/proxy.h"
#include "internal/net/url.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

std::vector<std::string> split(std::string_view input) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nul = input.find('\0'); nul != std::string_view::npos;
       nul = input.find('\0', start)) {
    out.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  out.emplace_back(input.substr(start));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args =
      split(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string env = args.front();
  args.erase(args.begin());

  zelvar::Options o = zelvar::parseArgs(args, env, "http://127.0.0.1:8080/zelvar/windows/");
  require(!o.updateURL.empty() && o.updateURL.back() == '/');
  std::vector<std::string> rest;
  bool noUpdate = false, noLaunch = false;
  for (const std::string& a : args) {
    if (a == "--no-update") {
      noUpdate = true;
    } else if (a == "--no-launch") {
      noLaunch = true;
    } else if (!a.starts_with("--update-url=")) {
      rest.push_back(a);
    }
  }
  require(o.gameArgs == rest && o.noUpdate == noUpdate && o.noLaunch == noLaunch);

  const std::string request = o.updateURL + zelvar::kManifestFile;
  zelvar::net::URLParts parts = zelvar::net::splitURL(request);
  (void)zelvar::net::portOrDefault(parts);
  for (const std::string& ref : args) {
    std::string resolved = zelvar::net::resolveURL(request, ref);
    (void)zelvar::net::splitURL(resolved);
    (void)zelvar::net::noProxyMatches(ref, parts.host, zelvar::net::portOrDefault(parts));
    (void)zelvar::net::chooseProxy({ref, ref, env}, parts);
  }
  return 0;
}
