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
  const Error path = errorf("%s: %w", "data/a\nb.bin", Error("данные оборвались раньше конца"));
  const Error library = Error("Неверное имя файла.\r\n");
  const std::string version = "1\r\x1b[2K2";
  const std::string threeFiles = filesCount(3);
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
       "\nОшибка: data/a\\nb.bin: данные оборвались раньше конца\n\nНажми Enter."},
      {"a library's text that ends its own line",
       "(%v), продолжаю старым.\n",
       {library},
       "(Неверное имя файла.\\r\\n), продолжаю старым.\n"},
      {"a version from the state file",
       "Запускаю имеющуюся версию (%s)…\n",
       {version},
       "Запускаю имеющуюся версию (1\\r\\x1b[2K2)…\n"},
      {"numbers as they are",
       "Скачиваю %s, %.1f МБ…\n",
       {threeFiles, 1.5},
       "Скачиваю 3 файла, 1.5 МБ…\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(consoleText(row.format, row.args), row.want) << row.name;
}

// Russian takes the noun's form from the last two digits: 1, 21, 101 take
// one form, 2-4 and 22-24 another, 0, 5-20 and 111-114 a third.
TEST(CountOf, RussianPluralForms) {
  const struct {
    int64_t n;
    const char* want;
  } rows[] = {
      {0, "0 файлов"},       {1, "1 файл"},       {2, "2 файла"},      {4, "4 файла"},
      {5, "5 файлов"},       {11, "11 файлов"},   {12, "12 файлов"},   {14, "14 файлов"},
      {20, "20 файлов"},     {21, "21 файл"},     {22, "22 файла"},    {25, "25 файлов"},
      {101, "101 файл"},     {111, "111 файлов"}, {112, "112 файлов"}, {122, "122 файла"},
      {1870, "1870 файлов"}, {1001, "1001 файл"}, {-3, "-3 файла"},
  };
  for (const auto& row : rows) EXPECT_EQ(filesCount(row.n), row.want) << row.n;
}

}  // namespace
}  // namespace zelvar
