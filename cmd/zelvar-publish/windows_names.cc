#include "cmd/zelvar-publish/windows_names.h"

#include <unordered_map>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace zelvar::publish {
namespace {

// The name before its extension is a device when it is one of these, in
// any letter case, with any spaces after it. The console's two halves are
// devices in paths since Windows 11.
bool isDeviceName(std::string_view base) {
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equalFoldASCII(base, device)) return true;
  }
  if (!startsWithFoldASCII(base, "COM") && !startsWithFoldASCII(base, "LPT")) return false;
  const std::string_view number = base.substr(3);
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  // Windows takes the Latin-1 superscripts 1, 2 and 3 for digits here.
  return number == "\xc2\xb9" || number == "\xc2\xb2" || number == "\xc2\xb3";
}

}  // namespace

std::string windowsNameRule(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return "it holds a control character";
  }
  for (char c : name) {
    if (std::string_view("<>:\"\\|?*").find(c) != std::string_view::npos) {
      return format("it holds the character %s", std::string(1, c));
    }
  }
  if (name.ends_with('.')) return "it ends in a dot";
  if (name.ends_with(' ')) return "it ends in a space";
  std::string_view base = name.substr(0, name.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  if (isDeviceName(base)) {
    return format("%q names a device, with or without an extension", std::string(base));
  }
  return "";
}

std::string windowsFold(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  while (!path.empty()) {
    const Rune r = decodeRune(path);
    // Windows maps UTF-16 code units: a character beyond the Basic
    // Multilingual Plane is two surrogates, which map to themselves.
    appendRune(out, r.value < 0x10000 ? toUpper(r.value) : r.value);
    path.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

std::vector<WindowsTwin> windowsTwins(const std::vector<std::string_view>& files) {
  // Reserved, so that the views into its strings stay valid.
  std::vector<std::string> folded;
  folded.reserve(files.size());
  // Every folder that holds a file, by its folded path; "/" folds to itself,
  // so the folded path of a folder is a prefix of its files' folded paths.
  std::unordered_map<std::string_view, std::string_view> folders;
  for (std::string_view path : files) {
    folded.push_back(windowsFold(path));
    const std::string_view f = folded.back();
    for (size_t at = path.find('/'), fat = f.find('/'); at != std::string_view::npos;
         at = path.find('/', at + 1), fat = f.find('/', fat + 1)) {
      folders.emplace(f.substr(0, fat), path.substr(0, at));
    }
  }
  std::vector<WindowsTwin> twins;
  std::unordered_map<std::string_view, std::string_view> seen;
  for (size_t i = 0; i < files.size(); ++i) {
    auto [it, fresh] = seen.emplace(folded[i], files[i]);
    if (!fresh) {
      twins.push_back({files[i], it->second, false});
    } else if (auto folder = folders.find(folded[i]); folder != folders.end()) {
      twins.push_back({files[i], folder->second, true});
    }
  }
  return twins;
}

}  // namespace zelvar::publish
