// The launcher run: from start to the started game, on the main flow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace zelvar {

// Carries one run and returns the exit code. `commandLine` is the whole
// command line, program name first. Fatal problems end the process in fail().
int launcherMain(const std::vector<std::string>& commandLine);

// Shows the error, waits for Enter and ends the process with exit code 1.
[[noreturn]] void fail(const Error& err);

// True when the file system returns the metadata of `path` without error.
bool exists(const std::string& path);

// The version text, or "неизвестна" when it is empty.
std::string orUnknown(const std::string& version);

// Writes text for the player to standard output.
void say(std::string_view text);

}  // namespace zelvar
