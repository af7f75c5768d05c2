// The console, one implementation per OS (posix/, win/).
#pragma once

#include <string_view>

namespace zelvar::platform {

// Writes UTF-8 text to standard output. When standard output is a Windows
// console the text goes through the console's Unicode interface, so that
// Cyrillic shows whatever the code page; otherwise the bytes are written as
// they are. Errors are dropped. Callers keep to one writer at a time.
void writeOut(std::string_view text);

// Writes UTF-8 text to standard error, as writeOut does to standard output.
// Errors are dropped. Callers keep to one writer at a time.
void writeErr(std::string_view text);

// Whether standard error is a terminal (a console on Windows), where a line
// can be redrawn in place with a carriage return.
bool stderrIsTerminal();

// Reads standard input up to and including the first line feed, or until
// end of input or a read error, and discards what was read.
void waitForLine();

}  // namespace zelvar::platform
