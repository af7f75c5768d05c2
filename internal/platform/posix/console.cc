/*
 * Gives the program blocking console output and a wait for Enter, straight over the POSIX
 * descriptors with no buffer in between.
 */
#include "internal/platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace zelvar::platform {

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write() may take only part of the text; the rest goes round again.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void writeOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void writeErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void waitForLine() {
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input and read errors end the wait too, as no newline would follow.
    if (n <= 0 || c == '\n') return;
  }
}

}  // namespace zelvar::platform
