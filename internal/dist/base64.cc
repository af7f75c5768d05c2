/*
 * Converts between bytes and base64 text, one quantum of four characters to three bytes at a time.
 * Decoding maps characters through a table built at compile time and has emit() pack each quantum,
 * padded or not; encoding does the reverse with shifts over the same alphabet. Empty input gives
 * empty output both ways.
 */
#include "internal/dist/base64.h"

#include <array>
#include <cstdint>

#include "internal/base/format.h"

namespace zelvar::dist {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Cannot collide with a decoded value, since those are 0..63.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

Error illegalAt(size_t position) {
  return errorf("illegal base64 data at input byte %d", position);
}

// Appends the bytes of a quantum of `count` (2..4) sextets.
void emit(std::string& out, const uint8_t* sextets, int count) {
  // Absent sextets count as zero. "TWE=" gives 19, 22, 4, so v is 0x4D6100 and the two bytes "Ma"
  // come out; each cast keeps the low eight bits.
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 6) | (i < count ? sextets[i] : 0);
  out += static_cast<char>(v >> 16);
  if (count >= 3) out += static_cast<char>(v >> 8);
  if (count == 4) out += static_cast<char>(v);
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    uint8_t sextets[4];
    int j = 0;
    for (; j < 4; ++j, ++i) {
      // Here j is 1..3, and going back j characters gives the quantum's start: "TWFuTQ" reports 4.
      if (i == text.size()) return illegalAt(text.size() - j);
      uint8_t c = static_cast<uint8_t>(text[i]);
      if (c == '=') break;
      if (kDecode[c] == kInvalid) return illegalAt(i);
      sextets[j] = kDecode[c];
    }
    if (j == 4) {
      emit(out, sextets, 4);
      continue;
    }
    // Padding: text[i] is the first "=" of quantum position j.
    if (j < 2) return illegalAt(i);
    // Two sextets need a second "=". If another character stands there, the position reported is
    // that of the first "=": 2 for "TQ=A".
    if (j == 2) {
      if (i + 1 == text.size()) return illegalAt(text.size());
      if (text[i + 1] != '=') return illegalAt(i);
      ++i;
    }
    ++i;
    // Padding must end the text, so a padded quantum is also the last one.
    if (i < text.size()) return illegalAt(i);
    emit(out, sextets, j);
  }
  return out;
}

std::string encodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    size_t n = std::min<size_t>(3, data.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) {
      v = (v << 8) | (k < n ? static_cast<uint8_t>(data[i + k]) : 0);
    }
    for (size_t k = 0; k < 4; ++k) {
      // n bytes fill n + 1 characters: "M" alone gives v = 0x4D0000, sextets 19 and 16, hence
      // "TQ==".
      out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

}  // namespace zelvar::dist
