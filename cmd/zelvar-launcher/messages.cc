#include "cmd/zelvar-launcher/messages.h"

#include <vector>

#include "internal/base/text.h"
#include "internal/platform/console.h"
#include "internal/platform/process.h"

namespace zelvar {

// The launcher's own texts hold no control characters but line feeds and
// carriage returns; whatever else came in must not steer the terminal.
void say(std::string_view ownText) { platform::writeOut(escapeControls(ownText)); }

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
  platform::waitForLine();
  platform::exitProcess(1);
}

std::string orUnknown(const std::string& version) {
  return version.empty() ? "неизвестна" : version;
}

}  // namespace zelvar
