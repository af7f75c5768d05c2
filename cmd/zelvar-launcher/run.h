// The launcher run: from start to the started game, on the main flow.
#pragma once

#include <string>
#include <vector>

#include "internal/dist/disk_names.h"

namespace zelvar {

// What a launcher says, and then ends, when another one holds the game
// directory.
inline constexpr char kAnotherLauncher[] =
    "лаунчер уже запущен и обновляет эту игру — дождись, пока он закончит";

// Carries one run and returns the exit code. `commandLine` is the whole
// command line, program name first. Fatal problems end the process in fail()
// (messages.h), and so does finding the game running, or another launcher
// at work on the game directory, before anything is changed.
int launcherMain(const std::vector<std::string>& commandLine);

}  // namespace zelvar
