/*
 * Resolves the update URL in rising order of precedence, build default, environment, then
 * argument, while sorting the launcher's own flags from those meant for the game.
 */
#include "cmd/zelvar-launcher/args.h"

#include "cmd/zelvar-launcher/build_settings.h"
#include "internal/platform/process.h"

namespace zelvar {

Options parseArgs(const std::vector<std::string>& args) {
  return parseArgs(args, platform::getEnv("ZELVAR_UPDATE_URL"), settings::kDefaultUpdateURL);
}

Options parseArgs(const std::vector<std::string>& args,
                  const std::optional<std::string>& envUpdateURL,
                  const std::string& defaultUpdateURL) {
  Options opts;
  opts.updateURL = defaultUpdateURL;
  if (envUpdateURL && !envUpdateURL->empty()) opts.updateURL = *envUpdateURL;
  for (const std::string& arg : args) {
    if (arg == "--no-update") {
      opts.noUpdate = true;
    } else if (arg == "--no-launch") {
      opts.noLaunch = true;
    } else if (arg == "--repair") {
      opts.repair = true;
    } else if (arg.starts_with(kUpdateURLArg)) {
      // Overwrites whatever was set before, so the last of several such arguments wins.
      opts.updateURL = arg.substr(kUpdateURLArg.size());
    } else {
      // Unknown options land here too, so a misspelt flag reaches the game without an error.
      opts.gameArgs.push_back(arg);
    }
  }
  // The empty test comes first because back() on an empty string is undefined.
  if (opts.updateURL.empty() || opts.updateURL.back() != '/') opts.updateURL += '/';
  return opts;
}

}  // namespace zelvar
