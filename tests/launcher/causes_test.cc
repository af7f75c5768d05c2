/*
 * Checks how a failed update is put to the player. A platform cause carries a kind; replaceFailed
 * wraps it with the name of the file being replaced, and inPlayersWords puts a plain phrase in
 * front of the text for some kinds. needsThePlayer separates the causes a later start does not
 * cure from the rest. The kind has to survive wrapping by errorf, since the tests pass wrapped
 * errors and expect them to be treated like bare ones.
 */
#include "cmd/zelvar-launcher/causes.h"

#include <gtest/gtest.h>

#include "cmd/zelvar-launcher/args.h"
#include "cmd/zelvar-launcher/update.h"
#include "internal/base/format.h"
#include "tests/support/temp_dir.h"

namespace zelvar {
namespace {

// The OS's errors as the platform layer makes them, wrapped as the update
// wraps them.
const Error kInUse("открыть /g/m.txt: файл занят другой программой (32)", ErrorKind::kInUse, 32);
const Error kNoAccess("создать папку /g/.zelvar-tmp: нет прав на запись (13)", ErrorKind::kNoAccess,
                      13);
const Error kFull("записать: на диске нет места (28)", ErrorKind::kDiskFull, 28);
const Error kBadName("открыть /g/a: слишком длинное имя или путь (36)", ErrorKind::kBadName, 36);
// Built without a kind, which the table below expects to read as kOther, so the text passes
// through unchanged.
const Error kOffline(
    "сервер обновлений недоступен: Get \"http://h/manifest.signed\": не удалось "
    "подключиться к серверу (7)");

// The question is added for kInUse alone. The last row wraps that cause in errorf first and still
// gets it, so the kind must be found through the chain.
TEST(Causes, ReplacingAskWhetherTheGameRunsOnlyForAFileInUse) {
  const struct {
    Error cause;
    std::string want;
  } rows[] = {
      {kInUse,
       "заменить m.txt: открыть /g/m.txt: файл занят другой программой (32) (игра запущена?)"},
      {kNoAccess, "заменить m.txt: создать папку /g/.zelvar-tmp: нет прав на запись (13)"},
      {kFull, "заменить m.txt: записать: на диске нет места (28)"},
      {errorf("%s: %w", "copy", kInUse),
       "заменить m.txt: copy: открыть /g/m.txt: файл занят другой программой (32) (игра "
       "запущена?)"},
  };
  for (const auto& row : rows) {
    Error e = replaceFailed("m.txt", row.cause);
    EXPECT_EQ(e.message(), row.want);
    ASSERT_NE(e.cause(), nullptr) << row.want;  // still reachable
    EXPECT_EQ(e.cause()->message(), row.cause.message());
  }
}

// The size appears only where the row supplies one: 3 * 1048576 / 2 is 1572864 bytes, printed as
// 1.5 МБ. With nullopt the bracketed part is left out. A file in use comes back as kOther with its
// text untouched.
TEST(Causes, EachCauseItsOwnLine) {
  const struct {
    const char* name;
    Error err;
    std::optional<int64_t> needed;
    std::string want;
    ErrorKind kind;
  } rows[] = {
      {"a folder that cannot be written", errorf("data/a: %w", kNoAccess), std::nullopt,
       "нет прав на запись в папку игры: data/a: создать папку /g/.zelvar-tmp: нет прав на запись "
       "(13)",
       ErrorKind::kNoAccess},
      {"a full disk, with what the update needs", errorf("data/a: %w", kFull), 3 * 1048576 / 2,
       "на диске не хватает места (обновлению нужно 1.5 МБ): data/a: записать: на диске нет места "
       "(28)",
       ErrorKind::kDiskFull},
      {"a full disk at the state save", kFull, std::nullopt,
       "на диске не хватает места: записать: на диске нет места (28)", ErrorKind::kDiskFull},
      {"a name the system refuses", replaceFailed("a", kBadName), std::nullopt,
       "система не принимает имя файла: заменить a: открыть /g/a: слишком длинное имя или путь "
       "(36)",
       ErrorKind::kBadName},
      {"too little room, found before the download: its words say so",
       Error("на диске не хватает места: нужно 10.3 МБ, свободно 1.0 МБ", ErrorKind::kDiskFull),
       std::nullopt, "на диске не хватает места: нужно 10.3 МБ, свободно 1.0 МБ",
       ErrorKind::kDiskFull},
      {"the network: as it is", kOffline, std::nullopt, kOffline.message(), ErrorKind::kOther},
      {"a file in use: its own words say so", replaceFailed("m.txt", kInUse), std::nullopt,
       replaceFailed("m.txt", kInUse).message(), ErrorKind::kOther},
      {"the game running", Error(kGameRunning, ErrorKind::kGameRunning), std::nullopt, kGameRunning,
       ErrorKind::kGameRunning},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Error told = inPlayersWords(row.err, row.needed);
    EXPECT_EQ(told.message(), row.want);
    // The kind outlives the rewording: an error told as kNoAccess is still kNoAccess. Going by
    // kind alone, the second call below would add the phrase twice.
    EXPECT_EQ(told.kind(), row.kind);
    // Told once: telling again changes nothing.
    EXPECT_EQ(inPlayersWords(told, row.needed).message(), row.want);
  }
}

TEST(Causes, WhatALaterStartWithTheServerDoesNotCure) {
  EXPECT_TRUE(needsThePlayer(errorf("x: %w", kNoAccess)));
  EXPECT_TRUE(needsThePlayer(kFull));
  EXPECT_TRUE(needsThePlayer(kBadName));
  EXPECT_TRUE(needsThePlayer(Error("лаунчер собран без ключа проверки", ErrorKind::kNoKey)));
  EXPECT_FALSE(needsThePlayer(kOffline));
  EXPECT_FALSE(needsThePlayer(kInUse));
}

// These tests' launcher library is built without a key: its update pass
// says so, as a cause of its own, before it asks any server.
TEST(Causes, ALauncherWithoutAKey) {
  test::TempDir tmp;
  Options opts;
  opts.updateURL = "http://127.0.0.1:9/";
  // A request to that address would end in a different error, so the exact message below shows
  // that the key check came first.
  Result<std::string> r = update(tmp / "launcher", tmp / "game", opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "лаунчер собран без ключа проверки");
  EXPECT_TRUE(r.error().is(ErrorKind::kNoKey));
  EXPECT_TRUE(needsThePlayer(r.error()));
}

}  // namespace
}  // namespace zelvar
