/*
 * Pins the text that format builds for verbs, widths and mistaken arguments, and what errorf keeps
 * of the error it wraps. The verbs run through one table of got and wanted strings; wrapping is
 * checked through cause, kind and exit code.
 */
#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zelvar {
namespace {

TEST(Format, Verbs) {
  Error inner("сломалось");
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {format("%s и %d", "текст", -42), "текст и -42"},
      {format("%v", inner), "сломалось"},
      {format("%q", "a\\b"), "\"a\\\\b\""},
      {format("%.1f МБ", 1.25), "1.2 МБ"},  // round-half-even of the binary value
      {format("[%5.1f]", 3.14159), "[  3.1]"},
      {format("[%6.1f]", 12345.67), "[12345.7]"},
      {format("[%5.1f%%]", 100.0), "[100.0%]"},
      {format("%5.1f", std::nan("")), "  NaN"},
      {format("%5.1f", INFINITY), " +Inf"},
      {format("%d", "x"), "%!d"},
      {format("%s"), "%!s(MISSING)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorfWrapsTheArgumentOfW) {
  Error notFound("open x: no such file", ErrorKind::kNotFound);
  Error outer = errorf("не найти себя: %w", notFound);
  EXPECT_EQ(outer.message(), "не найти себя: open x: no such file");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_TRUE(outer.is(ErrorKind::kNotFound));
  // Through %v the error gives its text alone and leaves no cause.
  EXPECT_EQ(errorf("%v", notFound).cause(), nullptr);

  // The outer error is given no code itself; it must answer with the wrapped one's 3.
  Error exited = errorf("%s: %w", "game", Error("exit status 3", ErrorKind::kExitCode, 3));
  EXPECT_EQ(exited.exitCode(), 3);
  EXPECT_EQ(Error("plain").exitCode(), std::nullopt);
}

}  // namespace
}  // namespace zelvar
