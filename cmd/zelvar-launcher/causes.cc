#include "cmd/zelvar-launcher/causes.h"

#include <array>

#include "internal/base/format.h"

namespace zelvar {
namespace {

// The causes a player is told in words of their own, nearest first.
constexpr std::array<ErrorKind, 3> kToldCauses = {ErrorKind::kNoAccess, ErrorKind::kDiskFull,
                                                  ErrorKind::kBadName};

// Told: the cause's own words wrap the error, under the cause's kind, or
// the launcher found the cause itself (the space reckoned before a
// download), so the error has its kind and no OS error number. The OS's
// error itself has the kind and its number, and wraps nothing.
bool toldAlready(const Error& err) {
  for (ErrorKind k : kToldCauses) {
    if (err.kind() == k && (err.cause() != nullptr || err.code() == 0)) return true;
  }
  return false;
}

}  // namespace

Error replaceFailed(std::string_view path, const Error& cause) {
  if (cause.is(ErrorKind::kInUse)) return errorf("заменить %s: %w (игра запущена?)", path, cause);
  return errorf("заменить %s: %w", path, cause);
}

Error inPlayersWords(const Error& err, std::optional<int64_t> spaceNeeded) {
  if (toldAlready(err) || err.is(ErrorKind::kInUse)) return err;
  // The innermost cause the OS named decides: an outer error only says
  // what was being done.
  const Error* cause = nullptr;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    for (ErrorKind k : kToldCauses) {
      if (e->kind() == k) cause = e;
    }
  }
  if (cause == nullptr) return err;
  std::string line;
  switch (cause->kind()) {
    case ErrorKind::kNoAccess:
      line = "нет прав на запись в папку игры";
      break;
    case ErrorKind::kDiskFull:
      line = spaceNeeded ? format("на диске не хватает места (обновлению нужно %.1f МБ)",
                                  static_cast<double>(*spaceNeeded) / 1048576.0)
                         : std::string("на диске не хватает места");
      break;
    default:
      line = "система не принимает имя файла";
      break;
  }
  return Error::wrapping(line + ": " + err.message(), err, cause->kind());
}

bool needsThePlayer(const Error& err) {
  return err.is(ErrorKind::kNoKey) || err.is(ErrorKind::kNoAccess) ||
         err.is(ErrorKind::kDiskFull) || err.is(ErrorKind::kBadName);
}

}  // namespace zelvar
