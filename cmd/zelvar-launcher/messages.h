// The launcher's words to the player on the console, and the fatal-error
// prompt. Only one thread writes at a time: the main flow, or the progress
// reporter while a download runs.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/platform/fs.h"

namespace zelvar {

// Writes text of the launcher's own for the player to standard output, and
// keeps it for the run's log (run_log.h): its
// line feeds, and the carriage return that starts the progress line, as they
// are, any other control character escaped. Nothing from outside belongs
// here: it goes in as an argument of the form below.
void say(std::string_view ownText);

// The text that say(ownFormat, args...) writes as its own: `ownFormat`,
// text of the launcher's own, with `args` put in by format()'s verbs (an
// error by %v), every control character of each argument's text escaped,
// line feeds and carriage returns too. What a server, a proxy, the disk or a
// library said can then neither start a line nor go back over one.
std::string consoleText(std::string_view ownFormat, std::span<const FormatArg> args);

template <class... A>
requires(sizeof...(A) > 0) void say(std::string_view ownFormat, const A&... args) {
  const std::array<FormatArg, sizeof...(A)> list{FormatArg(args)...};
  say(consoleText(ownFormat, list));
}

// Shows the error, writes it in full to the run's log (run_log.h), lets go
// of the hold given to keepUntilPrompt, waits for Enter and ends the
// process with exit code 1.
[[noreturn]] void fail(const Error& err);

// Keeps `hold`, the run's hold on the game directory, until the process
// ends or fail() lets it go before its prompt waits: a launcher started
// while this one's window still shows an error is not kept out by it.
// Main flow only.
void keepUntilPrompt(platform::File hold);

// `n` and the noun in the form Russian gives it after n: `one` after 1, 21,
// 101..., `few` after 2-4, 22-24..., `many` after 0, 5-20, 25-30, 111-114...
// ("1 файл", "3 файла", "11 файлов").
std::string countOf(int64_t n, std::string_view one, std::string_view few, std::string_view many);
// countOf(n, "файл", "файла", "файлов").
std::string filesCount(int64_t n);

// The version text, or "неизвестна" when it is empty.
std::string orUnknown(const std::string& version);

}  // namespace zelvar
