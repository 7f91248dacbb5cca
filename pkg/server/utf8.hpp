#pragma once
// One step of UTF-8 decoding, shared by the display-name rule and the origin patterns.

#include <cstddef>
#include <string_view>

namespace server {

struct UTF8Char {
  char32_t Code;  // the code point; meaningless when !Valid
  size_t Len;     // bytes taken: the sequence, or 1 for a byte that starts none
  bool Valid;
};

// Decodes the character at s[i] (i < s.size()). A byte that starts no valid
// sequence is taken alone and reported invalid; each caller decides what it reads as.
inline UTF8Char decodeUTF8(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  bool ok = n != 0 && i + n <= s.size();
  for (size_t k = 1; ok && k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) ok = false;
    cp = (cp << 6) | (c & 0x3F);
  }
  // An overlong form, a surrogate or a value past U+10FFFF is no character either:
  // read as one, "\xC1\x9B" would pass for "[" wherever a pattern or name is checked.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (ok && (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) ok = false;
  if (!ok) return {b, 1, false};
  return {cp, n, true};
}

}  // namespace server
