// Decoding one numeric block: remove the secondary wrapping, dispatch on the block tag.
#pragma once

#include <span>
#include <vector>

#include "atlas.h"
#include "compressors/block_values.h"

namespace vesk {

// Block tags (first byte of every block).
inline constexpr uint8_t kTagRle = 1;
inline constexpr uint8_t kTagDelta = 2;
inline constexpr uint8_t kTagDict = 3;
inline constexpr uint8_t kTagBitSlab = 4;
inline constexpr uint8_t kTagLz4 = 5;
inline constexpr uint8_t kTagString = 6;
inline constexpr uint8_t kTagAlp = 9;

// bytes: from the block's first byte, possibly running on past its end. Values narrowed to T.
template <BlockValue T>
Result<std::vector<T>> decode_block(ByteSpan bytes);

// Decodes the numeric block of entry i, values narrowed to T (the low 64 bits for uint64_t).
template <BlockValue T>
Result<std::vector<T>> decode_entry(ByteSpan container, const std::vector<BlockEntry>& entries, size_t i);

}  // namespace vesk
