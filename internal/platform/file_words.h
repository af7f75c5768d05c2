// The program's own words for what the file system refused, shared by the
// OS error conversion of every OS so that a player reads the same words
// whatever the build: "<what was done> <path>: <why> (<code>)", e.g.
// "записать …/game/data.pak: на диске нет места (28)". The code is the OS's,
// kept for support.
//
// The launcher speaks Russian to the player, the publisher's tool English to
// the publisher, from the same code: the tool asks for English once, at its
// start, and then gets the messages of before ("write: No space left on
// device"); nothing else changes the choice.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/transfer_words.h"  // kOutOfMemory

namespace zelvar::platform::words {

// Called once by the publisher's tool, before any other thread runs; and by
// tests, which put the player's words back.
void useEnglish(bool english = true);
bool english();

// What was done, for an operation name of the OS layer ("open", "write",
// "rename"...), in the player's words; the name itself when it has none.
std::string_view operation(std::string_view op);

// Why, by the kind the OS error was sorted into.
inline constexpr char kInUse[] = "файл занят другой программой";
inline constexpr char kNoAccess[] = "нет прав на запись";
inline constexpr char kReadOnlyDisk[] = "диск только для чтения";
inline constexpr char kDiskFull[] = "на диске нет места";
inline constexpr char kQuota[] = "исчерпана квота диска";
inline constexpr char kBadName[] = "система не принимает такое имя";
inline constexpr char kNameTooLong[] = "слишком длинное имя или путь";
inline constexpr char kNotFound[] = "нет такого файла или папки";
inline constexpr char kNotDir[] = "на пути стоит файл, а не папка";
inline constexpr char kExists[] = "уже существует";
inline constexpr char kIsDir[] = "это папка";
inline constexpr char kNotEmpty[] = "папка не пуста";
inline constexpr char kLinkLoop[] = "на этом месте ссылка";
inline constexpr char kIO[] = "ошибка ввода-вывода на диске";
inline constexpr char kNotRegular[] = "не обычный файл";
inline constexpr char kOtherNames[] = "у файла есть другие имена";
inline constexpr char kNotAFolder[] = "не папка";
// For a code that has no words of its own.
inline constexpr char kSystem[] = "системная ошибка";

// "<operation(op)> <path>: <why>", or with an empty path "<operation(op)>:
// <why>"; in English "<op> <path>: <why>".
std::string fileMessage(std::string_view op, std::string_view path, std::string_view why);

// An error that the OS layer finds itself, without an OS code: kind
// kOther, with `russian` or `english` as why, by english().
Error fileError(std::string_view op, std::string_view path, std::string_view russian,
                std::string_view english);

// "open <path>: not a regular file", and "... has other names".
inline Error notRegular(std::string_view path) {
  return fileError("open", path, kNotRegular, "not a regular file");
}
inline Error otherNames(std::string_view path) {
  return fileError("open", path, kOtherNames, "has other names");
}

}  // namespace zelvar::platform::words
