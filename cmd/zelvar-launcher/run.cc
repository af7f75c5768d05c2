#include "cmd/zelvar-launcher/run.h"

#include <thread>

#include "cmd/zelvar-launcher/args.h"
#include "cmd/zelvar-launcher/build_settings.h"
#include "cmd/zelvar-launcher/install.h"
#include "cmd/zelvar-launcher/messages.h"
#include "cmd/zelvar-launcher/state.h"
#include "cmd/zelvar-launcher/timings.h"
#include "cmd/zelvar-launcher/update.h"
#include "internal/base/format.h"
#include "internal/platform/dir.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"

namespace zelvar {
namespace {

// True when the file system returns the metadata of `path` without error.
bool exists(const std::string& path) { return platform::statPath(path).has_value(); }

// Starts the game executable `exe` (relative, "/"-separated) with `command`
// in `gameDir`. Only a file that lies in the game directory is started: a
// link anywhere on the way to it, or in its place, fails.
Status startGame(const std::string& gameDir, const std::string& exe,
                 const std::vector<std::string>& command) {
  Result<platform::Dir> game = platform::Dir::open(gameDir);
  if (!game) return game.error();
  return platform::startDetached(*game, exe, command);
}

}  // namespace

int launcherMain(const std::vector<std::string>& commandLine) {
  std::vector<std::string> args;
  if (!commandLine.empty()) args.assign(commandLine.begin() + 1, commandLine.end());
  Options opts = parseArgs(args);
  say("Зелвар — лаунчер %s\n\n", settings::kVersion);

  Result<std::string> self = platform::executablePath();
  if (!self) fail(errorf("не найти себя: %w", self.error()));
  std::string gameDir = platform::joinPath(platform::dirName(*self), "game");
  // Left by a self-replacement; usually absent, and still in use while the
  // launcher that started this one waits.
  (void)platform::removeFile(*self + ".old");
  // A pass cut in the middle of its installs is undone, or finished when it
  // got that far, before anything reads the game directory: whatever
  // starts, starts one release whole.
  if (Status recovered = recoverInstall(gameDir); !recovered) fail(recovered.error());

  std::string exe;
  bool updateFailed = false;
  if (!opts.noUpdate) {
    Result<std::string> updated = update(*self, gameDir, opts);
    if (updated) {
      exe = *updated;
    } else {
      say("\nОбновить не удалось: %v\n", updated.error());
      updateFailed = true;
      // A pass that could not undo its installs left its journal: one more
      // try, and no mix of two releases starts if that fails too.
      if (Status recovered = recoverInstall(gameDir); !recovered) fail(recovered.error());
    }
  }

  // A pass that went through has just saved what would be read here.
  State st = exe.empty() ? loadState(gameDir) : State{};
  if (exe.empty()) exe = st.exe;
  std::string exePath = exe.empty() ? std::string() : gamePath(gameDir, exe);
  if (exe.empty() || !exists(exePath)) {
    fail(Error("игра ещё не скачана — нужен доступ к серверу, запусти лаунчер позже"));
  }
  if (updateFailed) {
    say("Запускаю имеющуюся версию (%s)…\n", orUnknown(st.version));
    std::this_thread::sleep_for(timings().fallbackPause);
  }
  if (opts.noLaunch) {
    say("Готово (--no-launch).\n");
    return 0;
  }

  std::vector<std::string> gameCommand{exePath};
  gameCommand.insert(gameCommand.end(), opts.gameArgs.begin(), opts.gameArgs.end());
  if (Status started = startGame(gameDir, exe, gameCommand); !started) {
    fail(errorf("не запустить игру: %w", started.error()));
  }
  say("Игра запущена.\n");
  std::this_thread::sleep_for(timings().launchPause);
  return 0;
}

}  // namespace zelvar
