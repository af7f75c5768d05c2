/*
 * Builds the text of file errors in Russian or English, by one process-wide flag: fileError picks
 * the reason, then fileMessage words the operation through a table and joins the parts.
 */
#include "internal/platform/file_words.h"

#include <atomic>
#include <utility>

namespace zelvar::platform::words {
namespace {

std::atomic<bool> inEnglish{false};

// Names match exactly, letter case included; the views point at literals, so a phrase found here
// stays valid for the whole run.
constexpr std::pair<std::string_view, std::string_view> kOperations[] = {
    {"open", "открыть"},
    {"mkdir", "создать папку"},
    {"remove", "удалить"},
    {"stat", "проверить"},
    {"lstat", "проверить"},
    {"rename", "переименовать"},
    {"write", "записать"},
    {"read", "прочитать"},
    {"chmod", "изменить права"},
    {"seek", "перейти в файле"},
    {"truncate", "изменить размер файла"},
    {"close", "закрыть"},
    {"fsync", "сбросить на диск"},
    {"flush", "сбросить на диск"},
    {"lock", "занять"},
    {"start", "запустить"},
    {"wait", "дождаться"},
    {"link", "создать ссылку"},
    {"resolve", "найти путь"},
    {"realpath", "найти путь"},
    {"GetModuleFileName", "найти путь"},
    {"GetFinalPathNameByHandle", "найти путь"},
    {"getcwd", "узнать текущую папку"},
    {"mkdtemp", "создать временную папку"},
    {"GetTempPath", "найти временную папку"},
    {"path", "сравнить пути"},
};

}  // namespace

// Relaxed order is enough because the flag publishes no other data.
void useEnglish(bool english) { inEnglish.store(english, std::memory_order_relaxed); }
bool english() { return inEnglish.load(std::memory_order_relaxed); }

std::string_view operation(std::string_view op) {
  for (const auto& [name, words] : kOperations) {
    if (name == op) return words;
  }
  // This is the caller's own view, valid only as long as the text behind `op`.
  return op;
}

std::string fileMessage(std::string_view op, std::string_view path, std::string_view why) {
  std::string message(english() ? op : operation(op));
  // With "open", "a" and "b" the result is "открыть a: b"; an empty path gives "открыть: b",
  // without a doubled space.
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += why;
  return message;
}

Error fileError(std::string_view op, std::string_view path, std::string_view russian,
                std::string_view english) {
  // The parameter `english` hides the function of that name, hence the qualified call.
  return Error(fileMessage(op, path, words::english() ? english : russian));
}

}  // namespace zelvar::platform::words
