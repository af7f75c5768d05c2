// printf-like formatting with the verbs of the program's messages:
//   %s text, %d decimal integer, %v an error's message or any value's plain
//   text, %w the message of a wrapped error, %q quoted text (see quote()),
//   %f with optional width and precision ("%.1f", "%5.1f"), %% a percent sign.
// Arguments are checked at run time: a mismatch prints "%!" and the verb.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zelvar {

class FormatArg {
 public:
  enum class Type { kText, kInt, kDouble, kError };

  FormatArg(std::string_view s) : type_(Type::kText), text_(s) {}
  FormatArg(const char* s) : type_(Type::kText), text_(s) {}
  FormatArg(const std::string& s) : type_(Type::kText), text_(s) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) FormatArg(I i)
      : type_(Type::kInt), int_(static_cast<int64_t>(i)) {}
  FormatArg(double d) : type_(Type::kDouble), double_(d) {}
  FormatArg(const Error& e) : type_(Type::kError), error_(&e) {}

  Type type() const { return type_; }
  std::string_view text() const { return text_; }
  int64_t integer() const { return int_; }
  double real() const { return double_; }
  const Error& error() const { return *error_; }

 private:
  Type type_;
  std::string_view text_;
  int64_t int_ = 0;
  double double_ = 0;
  const Error* error_ = nullptr;
};

// Formats `format` with `args`. When `wrapped` is given, it receives the
// argument consumed by the first %w, or nullptr.
std::string formatArgs(std::string_view format, std::span<const FormatArg> args,
                       const Error** wrapped = nullptr);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  const std::array<FormatArg, sizeof...(A)> list{FormatArg(args)...};
  return formatArgs(fmt, list);
}

// An error whose message is the formatted text; it wraps the argument of the
// first %w, if there is one.
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  const std::array<FormatArg, sizeof...(A)> list{FormatArg(args)...};
  const Error* wrapped = nullptr;
  std::string message = formatArgs(fmt, list, &wrapped);
  if (wrapped == nullptr) return Error(std::move(message));
  return Error::wrapping(std::move(message), *wrapped);
}

}  // namespace zelvar
