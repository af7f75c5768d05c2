// The launcher's words to the player on the console, and the fatal-error
// prompt. Only one thread writes at a time: the main flow, or the progress
// reporter while a download runs.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zelvar {

// Writes text for the player to standard output, its control characters
// but line feeds and carriage returns escaped.
void say(std::string_view text);

// Shows the error, waits for Enter and ends the process with exit code 1.
[[noreturn]] void fail(const Error& err);

// The version text, or "неизвестна" when it is empty.
std::string orUnknown(const std::string& version);

}  // namespace zelvar
