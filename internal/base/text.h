// UTF-8 text helpers. Invalid UTF-8 is never an error here: a byte that does
// not start a valid sequence is taken as one character of its own (U+FFFD).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvar {

struct Rune {
  char32_t value;  // U+FFFD for an invalid byte
  int size;        // bytes consumed, at least 1
  bool valid;
};

// Decodes the character at the start of `s`, which must not be empty.
Rune decodeRune(std::string_view s);
void appendRune(std::string& out, char32_t r);
// Whether all of `s` is valid UTF-8: no stray or cut-off sequences, no
// overlong forms, no surrogates.
bool isValidUTF8(std::string_view s);

// White space by the Unicode White_Space property (ASCII space, \t \n \v \f
// \r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). A byte-order mark is not white space.
bool isSpace(char32_t r);
std::string_view trimSpace(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t r);

// The Unicode simple lower-case mapping, character by character.
char32_t toLower(char32_t r);
std::string toLower(std::string_view s);
// The Unicode simple upper-case mapping of one character (U+017F and U+0131
// become S and I; U+00DF stays as it is).
char32_t toUpper(char32_t r);

// `s` with the ASCII letters A-Z in lower case and every other byte as it
// is: for the words of protocols (schemes, host names, header names), which
// compare without regard to ASCII case only.
std::string toLowerASCII(std::string_view s);
// Whether `a` and `b` are the same but for the case of ASCII letters.
bool equalFoldASCII(std::string_view a, std::string_view b);
// Whether `s` begins with `prefix`, ASCII letters compared without regard to
// case.
bool startsWithFoldASCII(std::string_view s, std::string_view prefix);

// The whole of `s` as a decimal integer ("-" allowed in front), or nullopt
// for anything else or a value outside int64_t.
std::optional<int64_t> parseDecimal(std::string_view s);

// `s` in double quotes, with a backslash before every double quote and
// backslash, and escapes for what is not printable: \a \b \f \n \r \t \v,
// \xNN for other control bytes and for bytes that are not valid UTF-8,
// \uNNNN and \UNNNNNNNN for other characters. Printable non-ASCII text, such
// as Cyrillic, stays as it is.
std::string quote(std::string_view s);

// `s` with its control characters escaped as quote() escapes them: C0 but
// line feed and carriage return, DEL and C1, the controls of bidirectional
// text (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), and
// bytes that are not valid UTF-8. Whatever else it holds stays as it is.
// Nothing of it can then steer a terminal: no escape sequence, no title, no
// colour, no text shown in another order.
std::string escapeControls(std::string_view s);
// escapeControls with line feeds and carriage returns escaped too: the text
// can then neither start a line nor go back over the one it is put on.
std::string escapeLineControls(std::string_view s);

}  // namespace zelvar
