#include "cmd/zelvar-launcher/messages.h"

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/platform/console.h"
#include "internal/platform/process.h"

namespace zelvar {

// The launcher's own texts hold no control characters but line feeds and
// carriage returns; what came from a server or the disk may, and must not
// steer the player's terminal.
void say(std::string_view text) { platform::writeOut(escapeControls(text)); }

void fail(const Error& err) {
  say(format("\nОшибка: %v\n\nНажми Enter, чтобы закрыть.", err));
  platform::waitForLine();
  platform::exitProcess(1);
}

std::string orUnknown(const std::string& version) {
  return version.empty() ? "неизвестна" : version;
}

}  // namespace zelvar
