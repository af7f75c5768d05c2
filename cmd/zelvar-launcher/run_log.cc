#include "cmd/zelvar-launcher/run_log.h"

#include <optional>
#include <string>

#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace zelvar {
namespace {

struct RunLog {
  Mutex mu;
  std::optional<platform::Dir> game GUARDED_BY(mu);
  std::string lines GUARDED_BY(mu);
  bool cut GUARDED_BY(mu) = false;
};

RunLog& runLog() {
  // Never destroyed: a thread may still log while the process ends.
  static RunLog* log = new RunLog;
  return *log;
}

void keep(RunLog& log, std::string_view text) REQUIRES(log.mu) {
  // Once cut, the buffer takes nothing more until logFlush resets it, not even the exit code line.
  if (log.cut) return;
  if (log.lines.size() + text.size() > kRunLogLimit) {
    // With 65530 bytes held and 20 arriving, the first 6 fit and the marker follows, beyond the
    // limit. The subtraction cannot wrap, because lines exceeds the limit only when cut is set.
    log.lines.append(text.substr(0, kRunLogLimit - log.lines.size()));
    log.lines += "\n[…дальше обрезано]\n";
    log.cut = true;
    return;
  }
  log.lines.append(text);
}

const char* kindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound:
      return "нет файла";
    case ErrorKind::kExitCode:
      return "код выхода";
    case ErrorKind::kCanceled:
      return "прервано";
    case ErrorKind::kDeadline:
      return "время вышло";
    case ErrorKind::kFault:
      return "отказ проверки";
    case ErrorKind::kInUse:
      return "файл занят";
    case ErrorKind::kNoAccess:
      return "нет прав";
    case ErrorKind::kDiskFull:
      return "нет места";
    case ErrorKind::kBadName:
      return "имя не принято";
    case ErrorKind::kNoKey:
      return "нет ключа";
    case ErrorKind::kGameRunning:
      return "игра запущена";
    case ErrorKind::kOther:
      break;
  }
  return "прочее";
}

// Opens the log for appending, through `game` alone: a link, a pipe or a
// file with other names at its place is replaced by a file of its own.
Result<platform::File> openForAppend(const platform::Dir& game) {
  Result<platform::File> file = game.openSoleForUpdate(kLogFile);
  if (!file) {
    if (file.error().is(ErrorKind::kNotFound)) return game.createExclusive(kLogFile, 0644);
    return game.createReplacing(kLogFile, 0644);
  }
  Result<platform::FileInfo> info = file->stat();
  if (!info) return info.error();
  // Without the seek, writing would not be sure to start after the earlier runs' lines.
  if (Status s = file->seekTo(info->size); !s) return s.error();
  return file;
}

}  // namespace

void logTo(platform::Dir game) {
  RunLog& log = runLog();
  MutexLock hold(log.mu);
  log.game = std::move(game);
}

void logText(std::string_view text) {
  // The progress line redraws itself with carriage returns; its last state
  // says nothing the lines around it do not.
  if (text.find('\r') != std::string_view::npos) return;
  RunLog& log = runLog();
  MutexLock hold(log.mu);
  keep(log, text);
}

void logError(std::string_view what, const Error& err) {
  // Escaped as the console shows them: what a server or the disk put in an
  // error steers no terminal that shows the log to support.
  std::string text = format("%s: %s\n", what, escapeLineControls(err.message()));
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    text += format("  [%s, код %d] %s\n", kindName(e->kind()), e->code(),
                   escapeLineControls(e->message()));
  }
  RunLog& log = runLog();
  MutexLock hold(log.mu);
  keep(log, text);
}

void logFlush() {
  RunLog& log = runLog();
  MutexLock hold(log.mu);
  if (!log.game || log.lines.empty()) return;
  const platform::Dir& game = *log.game;
  Result<platform::FileInfo> info = game.stat(kLogFile);
  bool afresh = false;
  if (info && info->isRegular && info->size + static_cast<int64_t>(log.lines.size()) > kLogLimit) {
    // What the older file's name cannot be taken from (a folder) costs the
    // runs before, not the bound.
    afresh = !game.rename(kLogFile, game, kOldLogFile);
  }
  Result<platform::File> file = afresh ? game.createReplacing(kLogFile, 0644) : openForAppend(game);
  if (file) {
    (void)file->write(log.lines);
    (void)file->close();
  }
  log.lines.clear();
  log.cut = false;
}

void logEnd(int exitCode) {
  logText(format("=== код выхода %d\n\n", exitCode));
  logFlush();
}

}  // namespace zelvar
