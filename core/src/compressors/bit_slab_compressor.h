// Block codec for strategy BitSlab (frame of reference with a 99th-percentile width and an outlier map).
#pragma once

#include <span>
#include <vector>

#include "block_values.h"
#include "byte_io.h"

namespace vesk::bit_slab {

inline constexpr uint8_t kTag = 4;

// Values of one segment to block bytes (tag, codec byte 0, payload).
template <BlockValue T>
Result<Bytes> compress(std::span<const T> values);

// Block bytes (secondary codec already removed; may run on past the block's end) to values,
// each narrowed to T. A block holding more than `max_rows` rows fails before they are decoded.
template <BlockValue T>
Result<std::vector<T>> decompress(ByteSpan block, uint64_t max_rows = kNoRowLimit);

}  // namespace vesk::bit_slab
