// The footer checksum: a CRC-32 over the block entry table and the schema JSON, carried in the
// member "footer_crc32" of every top-level descriptor (readers that do not know it ignore it).
// The stored value is eight lowercase hexadecimal digits; the checksum is taken with every
// occurrence's digits written as "00000000", so the member can sit inside the bytes it covers.
#pragma once

#include <string>
#include <string_view>

#include "format/byte_io.h"
#include "format/error.h"

namespace vesk {

inline constexpr std::string_view kFooterChecksumMember = "footer_crc32";
inline constexpr std::string_view kFooterChecksumPlaceholder = "00000000";

// Replaces the placeholder digits of every occurrence in `json` by the checksum of `entries`
// and `json`. Nothing happens when the member does not occur.
void seal_footer_checksum(ByteSpan entries, std::string& json);

// Checks the footer checksum when the raw JSON carries the member; `present` says whether it
// did. Runs before the JSON is parsed, so damage anywhere in the footer is reported as damage
// rather than as whatever the parser makes of it.
Status verify_footer_checksum(ByteSpan entries, std::string_view json, bool& present);

}  // namespace vesk
