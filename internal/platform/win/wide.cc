/*
 * Converts text between UTF-8 and UTF-16 one code point at a time. Towards UTF-16, decodeRune
 * reads a rune off the front of the input and appendUtf16 writes it; towards UTF-8, narrow joins
 * surrogate pairs itself and serves both the strict and the lossy entry point. Only ansiBytes asks
 * Windows, for the ANSI code page.
 */
#include "internal/platform/win/wide.h"

#include <windows.h>

#include "internal/base/text.h"

namespace zelvar::platform {
namespace {

bool isHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void appendUtf16(std::wstring& out, char32_t r) {
  if (r < 0x10000) {
    out += static_cast<wchar_t>(r);
  } else {
    // The 20 bits left are split ten and ten: U+1F600 less 0x10000 is 0xF600, which gives 0xD83D
    // and 0xDE00.
    r -= 0x10000;
    out += static_cast<wchar_t>(0xD800 + (r >> 10));
    out += static_cast<wchar_t>(0xDC00 + (r & 0x3FF));
  }
}

// Converts to UTF-8; an unpaired surrogate gives U+FFFD, or nullopt when
// `strict` is set.
std::optional<std::string> narrow(std::wstring_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t r = text[i];
    if (isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      r = 0x10000 + ((r - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (isHighSurrogate(text[i]) || isLowSurrogate(text[i])) {
      if (strict) return std::nullopt;
      r = 0xFFFD;
    }
    appendRune(out, r);
  }
  return out;
}

}  // namespace

std::optional<std::wstring> toWide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  while (!text.empty()) {
    Rune r = decodeRune(text);
    if (!r.valid) return std::nullopt;
    appendUtf16(out, r.value);
    text.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

std::wstring toWideLossy(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  while (!text.empty()) {
    Rune r = decodeRune(text);
    appendUtf16(out, r.value);
    text.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

std::optional<std::string> toUtf8(std::wstring_view text) { return narrow(text, true); }

std::string ansiBytes(std::wstring_view text) {
  if (text.empty()) return {};
  BOOL lossy = FALSE;
  // The first call only measures. WC_NO_BEST_FIT_CHARS keeps look-alike characters from being
  // substituted, so a character that the code page lacks sets `lossy`.
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0, nullptr, &lossy);
  if (n > 0 && !lossy) {
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), n, nullptr, &lossy);
    return out;
  }
  std::string out;
  for (wchar_t c : text) {
    // One character beyond Latin-1 drops the bytes gathered so far, so the result never mixes two
    // encodings.
    if (c > 0xFF) return toUtf8Lossy(text);
    out += static_cast<char>(c);
  }
  return out;
}

// With `strict` false, narrow has no path to nullopt, so the dereference holds.
std::string toUtf8Lossy(std::wstring_view text) { return *narrow(text, false); }

}  // namespace zelvar::platform
