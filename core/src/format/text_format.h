// Small text forms shared by error messages and reprs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// "0x" and two, four or eight lowercase hexadecimal digits.
std::string hex_u8(uint8_t v);
std::string hex_u16(uint16_t v);
std::string hex_u32(uint32_t v);

// Double-quoted, with backslash escapes for quotes, backslashes and control characters
// (\n \t \r \0, others as \u{hex}); the debug notation of names in messages and reprs.
std::string debug_quoted(std::string_view s);

// Position of the first byte that does not belong to a well-formed UTF-8 sequence (overlong
// forms, surrogates and code points above U+10FFFF included), or the length when all are.
size_t utf8_valid_prefix(std::string_view s);

}  // namespace vesk
