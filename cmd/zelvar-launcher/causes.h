// Why an update failed, in the player's words: the cause the OS or the
// build named (a file another program holds, a folder the player may not
// write, a full disk, a name the system refuses, a launcher without a
// usable key) read from the error's kind, never from its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/error.h"

namespace zelvar {

// "заменить <path>: <cause> (игра запущена?)" when another program holds
// the file; otherwise the same without the question, which would send the
// player to look for a game that is not running.
Error replaceFailed(std::string_view path, const Error& cause);

// `err` with a line of its own ahead of it for a cause the player can act
// on: "нет прав на запись в папку игры: …", "на диске не хватает места
// (нужно N МБ): …" with `spaceNeeded` bytes when known, "система не
// принимает имя файла: …". Any other error, one already told this way, and
// a file in use (whose texts say so already) come back unchanged; the kind
// of the new error is the cause's.
Error inPlayersWords(const Error& err, std::optional<int64_t> spaceNeeded = std::nullopt);

// Whether `err` is one that no later start with a reachable server cures:
// a disk that refuses, or a launcher without a usable key.
bool needsThePlayer(const Error& err);

}  // namespace zelvar
