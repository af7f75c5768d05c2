#include "cmd/zelvar-launcher/messages.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/base/format.h"

namespace zelvar {
namespace {

// What comes from outside (a server's status text, a path from the
// manifest, a library's error text, a version read from the disk) goes into
// the launcher's lines as an argument: it can neither start a line of its
// own nor go back over one, while the launcher's own line breaks stay.
TEST(ConsoleText, OutsideTextsStayOnTheirLine) {
  const Error status = errorf("сервер ответил %s", "503 x\rИгра свежая.");
  const Error path = errorf("%s: %w", "data/a\nb.bin", Error("unexpected EOF"));
  const Error library = Error("Неверное имя файла.\r\n");
  const std::string version = "1\r\x1b[2K2";
  const struct {
    const char* name;
    const char* format;
    std::vector<FormatArg> args;
    std::string want;
  } rows[] = {
      {"a carriage return in a status text",
       "\nОбновить не удалось: %v\n",
       {status},
       "\nОбновить не удалось: сервер ответил 503 x\\rИгра свежая.\n"},
      {"a line feed in a manifest path, wrapped",
       "\nОшибка: %v\n\nНажми Enter.",
       {path},
       "\nОшибка: data/a\\nb.bin: unexpected EOF\n\nНажми Enter."},
      {"a library's text that ends its own line",
       "(%v), продолжаю старым.\n",
       {library},
       "(Неверное имя файла.\\r\\n), продолжаю старым.\n"},
      {"a version from the state file",
       "Запускаю имеющуюся версию (%s)…\n",
       {version},
       "Запускаю имеющуюся версию (1\\r\\x1b[2K2)…\n"},
      {"numbers as they are",
       "Скачиваю %d файлов, %.1f МБ…\n",
       {3, 1.5},
       "Скачиваю 3 файлов, 1.5 МБ…\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(consoleText(row.format, row.args), row.want) << row.name;
}

}  // namespace
}  // namespace zelvar
