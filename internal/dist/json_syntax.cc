/*
 * Turns a RapidJSON error code and offset into a short message, and decides whether the text was
 * merely cut off there. Most codes map straight to a text. For escapes and UTF-8 the error lies
 * before the end of the text even when the text was cut, so the bytes from the offset on are
 * checked for being the start of something valid. decodeManifest drops the message when atEnd is
 * set and reports an unexpected end instead, or the NUL byte that ended the text.
 */
#include "internal/dist/json_syntax.h"

#include <cstdint>

namespace zelvar::dist {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The digits must have passed isHexDigit, as nothing is checked here. Setting bit 0x20 lower-cases
// a letter, so "D83D" and "d83d" both give 0xD83D.
uint32_t hexValue(std::string_view digits) {
  uint32_t v = 0;
  for (char c : digits) {
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Whether `rest` is a proper prefix of one "\uXXXX" escape.
bool isCutUnit(std::string_view rest) {
  if (rest.empty() || rest.size() >= 6 || rest[0] != '\\') return false;
  if (rest.size() >= 2 && rest[1] != 'u') return false;
  for (size_t i = 2; i < rest.size(); ++i) {
    if (!isHexDigit(rest[i])) return false;
  }
  return true;
}

// Whether `rest` is an escape that the end of the text cut short: a partial
// "\uXXXX", or a complete high surrogate without all of its low partner.
bool isCutEscape(std::string_view rest) {
  if (isCutUnit(rest)) return true;
  if (rest.size() < 6 || rest[0] != '\\' || rest[1] != 'u') return false;
  for (size_t i = 2; i < 6; ++i) {
    if (!isHexDigit(rest[i])) return false;
  }
  const uint32_t unit = hexValue(rest.substr(2, 4));
  // Units from D800 to DBFF are the ones that need a second escape after them; any other complete
  // unit was not cut short.
  if (unit < 0xD800 || unit > 0xDBFF) return false;
  return rest.size() == 6 || isCutUnit(rest.substr(6));
}

// Whether `rest` is a proper prefix of a valid UTF-8 sequence.
bool isCutUtf8(std::string_view rest) {
  if (rest.empty()) return false;
  const uint8_t lead = static_cast<uint8_t>(rest[0]);
  size_t length = 0;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed second byte keeps out overlong forms (after E0 and F0), surrogates (after ED)
    // and code points above U+10FFFF (after F4).
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  // A sequence with all its bytes present failed for another reason than the cut. E2 82 alone is
  // cut, as E2 needs three bytes.
  if (rest.size() >= length) return false;
  for (size_t i = 1; i < rest.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(rest[i]);
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
  }
  return true;
}

}  // namespace

JsonSyntaxError describeSyntaxError(std::string_view text, rapidjson::ParseErrorCode code,
                                    size_t offset) {
  using namespace rapidjson;
  // This comes before the switch so that running out of text wins over whatever the code says, and
  // so that rest[0] exists below.
  if (offset >= text.size()) return {"", true};
  const std::string_view rest = text.substr(offset);
  switch (code) {
    case kParseErrorDocumentRootNotSingular:
      return {"invalid character after top-level value", false};
    case kParseErrorObjectMissName:
      return {"object key is not a string", false};
    case kParseErrorObjectMissColon:
      return {"missing ':' after object key", false};
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return {"missing ',' or '}' in object", false};
    case kParseErrorArrayMissCommaOrSquareBracket:
      return {"missing ',' or ']' in array", false};
    case kParseErrorStringUnicodeEscapeInvalidHex:
      return {"invalid \\u escape in string", isCutEscape(rest)};
    case kParseErrorStringUnicodeSurrogateInvalid:
      return {"invalid UTF-16 surrogate pair in string", isCutEscape(rest)};
    case kParseErrorStringEscapeInvalid:
      // A bare control character shares this code with bad escapes, and the first byte tells them
      // apart, since an escape begins with a backslash. The cast keeps bytes from 0x80 up from
      // turning negative and passing as control characters.
      if (static_cast<uint8_t>(rest[0]) < 0x20) return {"control character in string", false};
      return {"invalid escape in string", isCutEscape(rest)};
    case kParseErrorStringInvalidEncoding:
      return {"invalid UTF-8 in string", isCutUtf8(rest)};
    case kParseErrorNumberTooBig:
      return {"number too large", false};
    case kParseErrorNumberMissFraction:
      return {"missing digits after decimal point", false};
    case kParseErrorNumberMissExponent:
      return {"missing digits in exponent", false};
    default:
      // Among them an empty document, which the offset test above has caught.
      return {"invalid character", false};
  }
}

}  // namespace zelvar::dist
