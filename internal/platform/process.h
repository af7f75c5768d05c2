// Processes and the environment, one implementation per OS (posix/, win/).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/dir.h"

namespace zelvar::platform {

// The process's command line as UTF-8, the program name first. On Windows it
// is taken from the OS's UTF-16 command line; argc/argv serve elsewhere.
// Called once from main, before any thread starts.
std::vector<std::string> commandLine(int argc, char** argv);
// The same command line again, as main received it.
std::vector<std::string> commandLine();

// Asks the memory allocator to keep what the process frees for its own
// later use rather than hand it back to the system at once, and to take
// fresh memory in large pages where the system offers them. A page the
// system hands out afresh costs far more than reusing one, and a large game
// has the launcher allocate and free many megabytes in turn. Called once
// from main, before any thread starts.
void keepFreedMemory();

// The value of an environment variable, or nullopt when it is unset.
std::optional<std::string> getEnv(const std::string& name);

// Starts `args[0]` with `args` as its argument list (each argument reaches
// the child as one, whatever it holds), `workDir` as its working directory,
// the launcher's environment and standard streams on the null device.
// Does not wait.
Status startDetached(const std::vector<std::string>& args, const std::string& workDir);
// The same for the program at the "/"-separated relative path `rel` below
// `root`, in `root` as its working directory. `args[0]` is only what the
// program is told its name is. The program is reached through the folders
// below `root`, each opened from the one above without following a link
// (DirChain), and must be a regular file there: a link on the way or in its
// place fails. What runs is that file: POSIX starts the very file opened;
// Windows holds it, so that no one can write, rename or remove it, checks
// that the system's own path for it is that of `root` followed by `rel`
// (whatever a junction on the way points to by now, and whatever links
// Wine does not show as such), and starts it by that path.
Status startDetached(const Dir& root, std::string_view rel, const std::vector<std::string>& args);

// Runs `args[0]` with `args`, this process's standard streams and working
// directory, and this process's environment with `extraEnv` ("NAME=value")
// added, replacing an inherited entry of that name; waits for it to end.
// A child that ends with a code other than 0 gives an error of kind
// kExitCode carrying the code; one that cannot be started or waited for,
// any other error.
Status runChild(const std::vector<std::string>& args, std::string_view extraEnv);

// Ends the process at once with `code`, after flushing standard output.
[[noreturn]] void exitProcess(int code);

}  // namespace zelvar::platform
