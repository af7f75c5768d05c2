// The log of the launcher's runs, for support: what each run told the
// player and why it failed, in full, appended to a file under the game
// directory's reserved names at the end of the run. The file keeps the
// last runs within about kLogLimit bytes; the runs before them are in the
// one older file beside it. A log that cannot be written is given up
// without a word: it never stops the game.
//
// The run's lines are kept in memory until written, so that the file is
// touched once a run, by the launcher that holds the game directory.
// Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/dist/disk_names.h"
#include "internal/platform/dir.h"

namespace zelvar {

// Above this, the log becomes the older file before a run is added; so
// neither file grows past it by more than one run's lines.
inline constexpr int64_t kLogLimit = 256 * 1024;
// A run keeps at most this much of its lines for the log; more is cut.
inline constexpr size_t kRunLogLimit = 64 * 1024;

// The game directory whose log this run's lines go to. Until it is given,
// and if it never is, they are only kept.
void logTo(platform::Dir game);

// Text the player was shown, as it was shown; progress redraws are left
// out.
void logText(std::string_view text);

// `err` in full, after `what`: each error it wraps on a line of its own,
// with its kind and the OS's or the library's code; control characters in
// their messages escaped as the console shows them (escapeLineControls).
void logError(std::string_view what, const Error& err);

// Appends the lines kept so far to the log file, first making the log the
// older file when it would grow past kLogLimit (or, where the older file's
// name cannot be taken, starting the log again), and forgets them. Never
// fails; nothing follows links or writes through another name of the file.
void logFlush();

// Ends the run's lines with its exit code, then logFlush().
void logEnd(int exitCode);

}  // namespace zelvar
