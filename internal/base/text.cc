/*
 * Turns UTF-8 bytes into characters and back, and builds the text operations on that: trimming,
 * case mapping, quoting and escaping. The loops share one pattern: decodeRune reads the front of
 * the remaining bytes, the character is judged by its value, and the position moves on by the size
 * returned, which is at least 1, so they end on malformed input too. Print and case tests beyond
 * ASCII are binary searches in the tables of unicode_tables.h. The ASCII-only functions work byte
 * by byte and never decode. No state is kept between calls.
 */
#include "internal/base/text.h"

#include <algorithm>
#include <charconv>

#include "internal/base/unicode_tables.h"

namespace zelvar {

// The lead byte gives the number of continuation bytes and the first bits; each continuation byte
// adds six more. For D0 96, D0 leaves 0x10, and 0x10 << 6 | 0x16 is U+0416. Any failure consumes
// one byte only, so a good character right after a broken sequence is still found: E2 82 41 reads
// as two invalid bytes and then 'A'.
Rune decodeRune(std::string_view s) {
  constexpr Rune kBad{0xFFFD, 1, false};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  int need;
  char32_t min;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, min = 0x80, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, min = 0x800, r = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, min = 0x10000, r = b0 & 0x07;
  } else {
    return kBad;
  }
  // The sequence takes need + 1 bytes, so an equal size is already one short. This also keeps the
  // loop below inside `s`.
  if (s.size() <= static_cast<size_t>(need)) return kBad;
  for (int i = 1; i <= need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kBad;
    r = (r << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 AF would give 0x2F, an overlong form, ED A0
  // 80 the surrogate 0xD800, and F4 90 80 80 the value 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBad;
  return {r, need + 1, true};
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s.substr(i));
    if (!r.valid) return false;
    i += static_cast<size_t>(r.size);
  }
  return true;
}

// Does not check `r`: a surrogate would come out as three bytes that decodeRune refuses.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// One forward pass notes where the first character that is not space begins and where the last one
// ends. An invalid byte counts as text and is kept. When all is space, both marks stay 0 and the
// result is empty. The result points into the memory of `s`.
std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  size_t end = 0;
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s.substr(i));
    if (!r.valid || !isSpace(r.value)) {
      if (!seen) begin = i;
      seen = true;
      end = i + r.size;
    }
    i += r.size;
  }
  return s.substr(begin, end - begin);
}

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const unicode::CodeRange* end = unicode::kPrintable + unicode::kPrintableCount;
  // Finds the first range that starts after `r`; only the one before it can hold `r`. This needs
  // the table sorted by `lo` with no overlaps.
  auto it =
      std::upper_bound(unicode::kPrintable, end, r,
                       [](char32_t v, const unicode::CodeRange& range) { return v < range.lo; });
  return it != unicode::kPrintable && r <= (it - 1)->hi;
}

namespace {

// `r` mapped by `runs`, a table of unicode_tables.h.
char32_t mapCase(char32_t r, const unicode::CaseRun* runs, int count) {
  const unicode::CaseRun* end = runs + count;
  auto it = std::upper_bound(runs, end, r,
                             [](char32_t v, const unicode::CaseRun& run) { return v < run.lo; });
  if (it == runs) return r;
  const unicode::CaseRun& run = *(it - 1);
  // A run maps only every stride-th character from `lo`: with lo 0x100 and stride 2, 0x102 is
  // mapped and 0x101 returned as it is.
  if (r > run.hi || (r - run.lo) % run.stride != 0) return r;
  return static_cast<char32_t>(static_cast<int>(r) + run.delta);
}

}  // namespace

char32_t toLower(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  return mapCase(r, unicode::kLower, unicode::kLowerCount);
}

char32_t toUpper(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 32 : r;
  return mapCase(r, unicode::kUpper, unicode::kUpperCount);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // ASCII, by far the most common, maps byte for byte; the rest of the text
  // from the first other byte on goes through the table.
  size_t ascii = 0;
  while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
  out += toLowerASCII(s.substr(0, ascii));
  s.remove_prefix(ascii);
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (r.valid) {
      appendRune(out, toLower(r.value));
    } else {
      // The raw byte is copied, not U+FFFD, so texts that differ in invalid bytes do not become
      // equal here.
      out += s[0];
    }
    s.remove_prefix(r.size);
  }
  return out;
}

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // With equal sizes the prefix test covers the whole of both texts.
  return a.size() == b.size() && startsWithFoldASCII(a, b);
}

bool startsWithFoldASCII(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lowerASCII(s[i]) != lowerASCII(prefix[i])) return false;
  }
  return true;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the lowest `digits` hex digits, high one first, zeros included: 0x0A with 2 digits gives
// "0a".
void appendHex(std::string& out, char32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// The escape of a character that is not printable.
void appendEscape(std::string& out, char32_t v) {
  switch (v) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (v < ' ' || v == 0x7F) {
        out += "\\x";
        appendHex(out, v, 2);
      } else if (v < 0x10000) {
        out += "\\u";
        appendHex(out, v, 4);
      } else {
        out += "\\U";
        appendHex(out, v, 8);
      }
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Rune r = decodeRune(s);
    // Tests `valid`, not the value, since a real U+FFFD in the text decodes to the same value as a
    // bad byte.
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (isPrint(r.value)) {
      out.append(s.substr(0, r.size));
    } else {
      appendEscape(out, r.value);
    }
    s.remove_prefix(r.size);
  }
  out += '"';
  return out;
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so "12x" is caught by `end`; a value
  // too large for int64_t is caught by `ec`. It takes neither leading space nor "+".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

// Unicode's Bidi_Control characters: a terminal that orders text in both
// directions shows what follows one in another order, so that a text can
// read as what it does not say.
bool isBidiControl(uint32_t v) {
  return v == 0x061C || v == 0x200E || v == 0x200F || (v >= 0x202A && v <= 0x202E) ||
         (v >= 0x2066 && v <= 0x2069);
}

// `lineBreaks` says whether \n and \r are escaped too; a tab is escaped either way. A backslash
// already in `s` is not doubled, unlike in quote(), so the result is for showing and cannot be
// turned back into `s` with certainty.
std::string escape(std::string_view s, bool lineBreaks) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if ((r.value < ' ' && (lineBreaks || (r.value != '\n' && r.value != '\r'))) ||
               (r.value >= 0x7F && r.value <= 0x9F) || isBidiControl(r.value)) {
      appendEscape(out, r.value);
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

}  // namespace

std::string escapeControls(std::string_view s) { return escape(s, false); }

std::string escapeLineControls(std::string_view s) { return escape(s, true); }

}  // namespace zelvar
