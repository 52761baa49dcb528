/*
 * Formats integers as zero-padded lowercase hex with a 0x prefix, and renders a string as
 * double-quoted debug text with escapes.
 */
#include "text_format.h"

#include <cstdio>

namespace vesk {

namespace {
std::string hex(unsigned long v, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%0*lx", digits, v);
  return buf;
}
}  // namespace

std::string hex_u8(uint8_t v) { return hex(v, 2); }
std::string hex_u16(uint16_t v) { return hex(v, 4); }
std::string hex_u32(uint32_t v) { return hex(v, 8); }

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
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

}  // namespace vesk
