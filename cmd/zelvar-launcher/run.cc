#include "cmd/zelvar-launcher/run.h"

#include <chrono>
#include <optional>
#include <thread>

#include "cmd/zelvar-launcher/args.h"
#include "cmd/zelvar-launcher/build_settings.h"
#include "cmd/zelvar-launcher/causes.h"
#include "cmd/zelvar-launcher/install.h"
#include "cmd/zelvar-launcher/messages.h"
#include "cmd/zelvar-launcher/run_log.h"
#include "cmd/zelvar-launcher/self_update.h"
#include "cmd/zelvar-launcher/state.h"
#include "cmd/zelvar-launcher/timings.h"
#include "cmd/zelvar-launcher/update.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/dist/disk_names.h"
#include "internal/dist/utc_time.h"
#include "internal/net/url.h"
#include "internal/platform/dir.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"

namespace zelvar {
namespace {

int64_t secondsSince1970() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// True when the file system returns the metadata of `path` without error.
bool exists(const std::string& path) { return platform::statPath(path).has_value(); }

// Removes a folder that stands at one of the names of the launcher's own
// files in `game`, with all it holds: no pass would ever put a file in its
// place, and each run would fail the same way (the state never saved, the
// hold never taken, the log never written). Anything else there is the
// business of the code that opens it.
void clearOwnNames(const platform::Dir& game) {
  for (const char* name : {kStateFileName, kStateFileTemp, kLockFile, kLogFile, kOldLogFile}) {
    if (Result<platform::FileInfo> info = game.stat(name); info && info->isDir) {
      (void)game.removeTree(name);
    }
  }
}

// Takes the game directory `gameDir` for this run, so that no other
// launcher works on it meanwhile (the hold lasts until the run's end,
// keepUntilPrompt), and sends the run's log there. A launcher that another
// one restarted after replacing itself works under that one's hold, which
// waits for it. Ends the run through fail() when another launcher holds the
// directory, before anything is changed. Where the directory cannot be made
// or the hold cannot be taken for any other reason, the run goes on without
// it: the update then meets the same cause and tells it.
void holdGameDir(const std::string& gameDir) {
  if (!platform::makeDirs(gameDir, 0755)) return;
  Result<platform::Dir> game = platform::Dir::open(gameDir);
  if (!game) return;
  clearOwnNames(*game);
  if (platform::getEnv(kLauncherUpdatedVar).value_or("").empty()) {
    Result<platform::File> lock = game->lockFile(kLockFile);
    if (!lock && lock.error().is(ErrorKind::kInUse)) fail(Error(kAnotherLauncher));
    if (lock) keepUntilPrompt(std::move(*lock));
  }
  logTo(std::move(*game));
}

// What the log says of the run before anything else. The update URL goes
// without its credentials, as in every message.
void logRun(const std::vector<std::string>& commandLine, const std::string& gameDir) {
  std::string text = "команда:";
  for (const std::string& arg : commandLine) {
    if (arg.starts_with(kUpdateURLArg)) {
      text += format(" %q", std::string(kUpdateURLArg) +
                                net::withoutCredentials(arg.substr(kUpdateURLArg.size())));
    } else {
      text += format(" %q", arg);
    }
  }
  text += format("\nпапка игры: %s\n", escapeLineControls(gameDir));
  logText(text);
}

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
  logText(
      format("=== %s, лаунчер %s\n", dist::formatUTCTime(secondsSince1970()), settings::kVersion));
  say("Зелвар — лаунчер %s\n\n", settings::kVersion);

  Result<std::string> self = platform::executablePath();
  if (!self) fail(errorf("не найти себя: %w", self.error()));
  std::string gameDir = platform::joinPath(platform::dirName(*self), "game");
  holdGameDir(gameDir);
  logRun(commandLine, gameDir);
  // Left by a self-replacement; usually absent, and still in use while the
  // launcher that started this one waits.
  (void)platform::removeFile(*self + kOldLauncherSuffix);
  // A pass cut in the middle of its installs is undone, or finished when it
  // got that far, before anything reads the game directory: whatever
  // starts, starts one release whole.
  if (Status recovered = recoverInstall(gameDir); !recovered) fail(recovered.error());

  std::string exe;
  std::optional<Error> updateError;
  if (!opts.noUpdate) {
    Result<std::string> updated = update(*self, gameDir, opts);
    if (updated) {
      exe = *updated;
    } else {
      updateError = inPlayersWords(updated.error());
      // A game that is running is not started a second time.
      if (updateError->kind() == ErrorKind::kGameRunning && !opts.noLaunch) fail(*updateError);
      say("\nОбновить не удалось: %v\n", *updateError);
      logError("обновление", *updateError);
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
    // A later start with the server at hand would not cure these.
    if (updateError && needsThePlayer(*updateError)) {
      fail(errorf("игра ещё не скачана: %w", *updateError));
    }
    fail(Error("игра ещё не скачана — нужен доступ к серверу, запусти лаунчер позже"));
  }
  if (updateError) {
    say("Запускаю имеющуюся версию (%s)…\n", orUnknown(st.version));
    std::this_thread::sleep_for(timings().fallbackPause);
  }
  if (opts.noLaunch) {
    say("Готово (--no-launch).\n");
    logEnd(0);
    return 0;
  }

  std::vector<std::string> gameCommand{exePath};
  gameCommand.insert(gameCommand.end(), opts.gameArgs.begin(), opts.gameArgs.end());
  if (Status started = startGame(gameDir, exe, gameCommand); !started) {
    fail(errorf("не запустить игру: %w", started.error()));
  }
  say("Игра запущена.\n");
  logEnd(0);
  std::this_thread::sleep_for(timings().launchPause);
  return 0;
}

}  // namespace zelvar
