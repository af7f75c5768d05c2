#include "cmd/zelvar-launcher/messages.h"

#include <optional>
#include <vector>

#include "cmd/zelvar-launcher/run_log.h"
#include "internal/base/text.h"
#include "internal/platform/console.h"
#include "internal/platform/process.h"

namespace zelvar {
namespace {

std::optional<platform::File>& promptHold() {
  static std::optional<platform::File> hold;
  return hold;
}

}  // namespace

// The launcher's own texts hold no control characters but line feeds and
// carriage returns; whatever else came in must not steer the terminal.
void say(std::string_view ownText) {
  std::string text = escapeControls(ownText);
  logText(text);
  platform::writeOut(text);
}

std::string consoleText(std::string_view ownFormat, std::span<const FormatArg> args) {
  std::vector<std::string> texts;
  // Reserved: the arguments below view these texts.
  texts.reserve(args.size());
  std::vector<FormatArg> safe;
  safe.reserve(args.size());
  for (const FormatArg& a : args) {
    if (a.type() == FormatArg::Type::kText) {
      safe.emplace_back(texts.emplace_back(escapeLineControls(a.text())));
    } else if (a.type() == FormatArg::Type::kError) {
      safe.emplace_back(texts.emplace_back(escapeLineControls(a.error().message())));
    } else {
      safe.push_back(a);
    }
  }
  return formatArgs(ownFormat, safe);
}

void fail(const Error& err) {
  say("\nОшибка: %v\n\nНажми Enter, чтобы закрыть.", err);
  // Before the wait: the player may close the window instead.
  logText("\n");
  logError("ошибка", err);
  logEnd(1);
  // The run is over: the player may fix the cause and start the launcher
  // again while this window still waits.
  promptHold().reset();
  platform::waitForLine();
  platform::exitProcess(1);
}

void keepUntilPrompt(platform::File hold) { promptHold() = std::move(hold); }

std::string countOf(int64_t n, std::string_view one, std::string_view few, std::string_view many) {
  // The form follows the last two digits of the magnitude.
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const uint64_t lastTwo = magnitude % 100;
  const uint64_t last = magnitude % 10;
  std::string_view noun = many;
  if (lastTwo < 11 || lastTwo > 14) {
    if (last == 1) noun = one;
    if (last >= 2 && last <= 4) noun = few;
  }
  return format("%d %s", n, noun);
}

std::string filesCount(int64_t n) { return countOf(n, "файл", "файла", "файлов"); }

std::string orUnknown(const std::string& version) {
  return version.empty() ? "неизвестна" : version;
}

}  // namespace zelvar
