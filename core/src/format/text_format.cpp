/*
 * Produces the small text forms used in messages: fixed-width "0x" hex, debug-quoted names with
 * escapes, and the length of a string's leading well-formed UTF-8.
 */
#include "format/text_format.h"

#include <cstdio>

namespace vesk {

namespace {
std::string hex(unsigned long v, int digits) {
  char buf[24];
  // The * width pads with zeros: hex_u16(0xab) gives "0x00ab".
  std::snprintf(buf, sizeof buf, "0x%0*lx", digits, v);
  return buf;
}
}  // namespace

std::string hex_u8(uint8_t v) { return hex(v, 2); }
std::string hex_u16(uint16_t v) { return hex(v, 4); }
std::string hex_u32(uint32_t v) { return hex(v, 8); }

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Iterating as unsigned char lets bytes at or above 0x80 pass through unescaped instead of
  // comparing as negative.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

size_t utf8_valid_prefix(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Lead bytes 0x80 to 0xC1 and above 0xF4 reach the final else and stop the scan; 0xC0 and 0xC1
    // could only start overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return i;
    }
    // The length check comes before any read past the lead byte; on failure the start of the
    // sequence is returned, so "a\xE2\x82" gives 1.
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return i;
    i += len;
  }
  return n;
}

}  // namespace vesk
