/*
 * Turns a format string and a list of typed arguments into text in one pass. formatArgs copies
 * plain characters, reads width, precision and verb after each percent sign, and takes the next
 * argument for the verb. Nothing here throws or returns an error for a bad format: the trouble is
 * written into the text, and arguments left over at the end are ignored.
 */
#include "internal/base/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "internal/base/text.h"

namespace zelvar {
namespace {

void appendFixed(std::string& out, double value, int width, int precision) {
  if (std::isnan(value) || std::isinf(value)) {
    // printf would write these in lower case, so they get words of their own, padded on the left
    // as numbers are.
    std::string_view word = std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
    if (static_cast<int>(word.size()) < width) out.append(width - word.size(), ' ');
    out += word;
    return;
  }
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%*.*f", width, precision, value);
  // snprintf returns the length it wanted, which can exceed the buffer; the text is then cut at
  // 399 characters.
  if (n > 0) out.append(buf, std::min<size_t>(n, sizeof buf - 1));
}

void appendValue(std::string& out, const FormatArg& arg) {
  switch (arg.type()) {
    case FormatArg::Type::kText:
      out += arg.text();
      break;
    case FormatArg::Type::kInt:
      out += std::to_string(arg.integer());
      break;
    case FormatArg::Type::kDouble: {
      char buf[64];
      int n = std::snprintf(buf, sizeof buf, "%g", arg.real());
      if (n > 0) out.append(buf, n);
      break;
    }
    case FormatArg::Type::kError:
      out += arg.error().message();
      break;
  }
}

}  // namespace

std::string formatArgs(std::string_view format, std::span<const FormatArg> args,
                       const Error** wrapped) {
  if (wrapped != nullptr) *wrapped = nullptr;
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Width and precision are read for every verb but used by %f only: "%5d" with 7 gives "7".
    int width = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      width = width * 10 + (format[i++] - '0');
    }
    int precision = 6;
    if (i < format.size() && format[i] == '.') {
      // A point without digits means precision 0, not the default 6.
      precision = 0;
      ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        precision = precision * 10 + (format[i++] - '0');
      }
    }
    if (i == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even if it does not fit the verb, so later verbs keep theirs: "%d
    // %s" with "a" and "b" gives "%!d b".
    const FormatArg& arg = args[next++];
    using T = FormatArg::Type;
    bool fits = true;
    switch (verb) {
      case 's':
      case 'v':
        appendValue(out, arg);
        break;
      case 'd':
        fits = arg.type() == T::kInt;
        if (fits) out += std::to_string(arg.integer());
        break;
      case 'w':
        fits = arg.type() == T::kError;
        if (fits) {
          out += arg.error().message();
          // This points into the caller's own argument, so it is valid only as long as that Error
          // lives. A later %w still prints its message.
          if (wrapped != nullptr && *wrapped == nullptr) *wrapped = &arg.error();
        }
        break;
      case 'q':
        fits = arg.type() == T::kText;
        if (fits) out += quote(arg.text());
        break;
      case 'f':
        fits = arg.type() == T::kDouble || arg.type() == T::kInt;
        if (fits) {
          double v = arg.type() == T::kDouble ? arg.real() : static_cast<double>(arg.integer());
          appendFixed(out, v, width, precision);
        }
        break;
      default:
        fits = false;
    }
    if (!fits) {
      out += "%!";
      out += verb;
    }
  }
  return out;
}

}  // namespace zelvar
