/*
 * Writes UTF-8 text to the standard streams and waits for a line on standard input. writeTo asks
 * what stands behind the handle: a console gets UTF-16 through writeConsole, a file or pipe the
 * bytes unchanged through writeBytes. Both loops go on after a partial write and give up silently
 * on an error, so callers do not learn of lost output.
 */
#include "internal/platform/console.h"

#include <windows.h>

#include <algorithm>

#include "internal/platform/win/wide.h"

namespace zelvar::platform {
namespace {

void writeConsole(HANDLE out, std::wstring_view text) {
  while (!text.empty()) {
    // Old consoles refuse a single write much larger than this.
    size_t chunk = std::min<size_t>(text.size(), 8192);
    // Never split a surrogate pair between two writes.
    if (chunk < text.size() && text[chunk - 1] >= 0xD800 && text[chunk - 1] <= 0xDBFF) --chunk;
    DWORD written = 0;
    if (!WriteConsoleW(out, text.data(), static_cast<DWORD>(chunk), &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

void writeBytes(HANDLE out, std::string_view text) {
  while (!text.empty()) {
    // WriteFile takes a 32-bit count, so the size is capped, at 1 MiB, before the cast.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(out, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

void writeTo(DWORD which, std::string_view text) {
  HANDLE out = GetStdHandle(which);
  // A program without a console can lack a standard handle; its text is dropped.
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD mode;
  if (GetConsoleMode(out, &mode)) {
    writeConsole(out, toWideLossy(text));
  } else {
    writeBytes(out, text);
  }
}

}  // namespace

void writeOut(std::string_view text) { writeTo(STD_OUTPUT_HANDLE, text); }

void writeErr(std::string_view text) { writeTo(STD_ERROR_HANDLE, text); }

bool stderrIsTerminal() {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode;
  return err != nullptr && err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode);
}

void waitForLine() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return;
  char c;
  for (;;) {
    DWORD n = 0;
    // One byte at a time, so what follows the line stays unread; end of input or an error also
    // ends the wait.
    if (!ReadFile(in, &c, 1, &n, nullptr) || n == 0 || c == '\n') return;
  }
}

}  // namespace zelvar::platform
