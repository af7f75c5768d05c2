// The command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvar {

// The argument that sets the update URL: this, then the URL.
inline constexpr std::string_view kUpdateURLArg = "--update-url=";

// The parsed command line. Made once at start and passed on by value.
struct Options {
  bool noUpdate = false;              // "--no-update"
  bool noLaunch = false;              // "--no-launch"
  bool repair = false;                // "--repair": every file checked by its content
  std::string updateURL;              // never empty, always ends with "/"
  std::vector<std::string> gameArgs;  // everything else, in order
};

// Parses the arguments after the program name, with the update URL taken
// from ZELVAR_UPDATE_URL when it is set and not empty, otherwise from the
// build setting. Cannot fail and prints nothing.
Options parseArgs(const std::vector<std::string>& args);

// The same with the environment value and the default given explicitly.
Options parseArgs(const std::vector<std::string>& args,
                  const std::optional<std::string>& envUpdateURL,
                  const std::string& defaultUpdateURL);

}  // namespace zelvar
