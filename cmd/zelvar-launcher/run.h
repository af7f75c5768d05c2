// The launcher run: from start to the started game, on the main flow.
#pragma once

#include <string>
#include <vector>

namespace zelvar {

// Carries one run and returns the exit code. `commandLine` is the whole
// command line, program name first. Fatal problems end the process in fail()
// (messages.h).
int launcherMain(const std::vector<std::string>& commandLine);

}  // namespace zelvar
