// CRC-32 of the zlib polynomial (initial value and final XOR all ones), as stored per block.
#pragma once

#include <libdeflate.h>

#include "format/byte_io.h"

namespace vesk {

inline uint32_t crc32(ByteSpan data) { return libdeflate_crc32(0, data.data(), data.size()); }

}  // namespace vesk
