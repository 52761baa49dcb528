// Block codec for strategy BitSlab (frame of reference with a 99th-percentile width and an outlier map).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "codecs/block_values.h"
#include "format/byte_io.h"

namespace vesk::bit_slab {

// The exact length of the block compress writes for these values (one pass for the frame, one
// for the outliers, no packing).
template <BlockValue T>
uint64_t encoded_size(std::span<const T> values);

// Values of one segment to block bytes (tag, codec byte 0, payload).
template <BlockValue T>
Result<Bytes> compress(std::span<const T> values);

// The same with a slab width of at least `min_width` (up to 64): a wider, byte-friendly width lets
// a general-purpose compressor wrapped around the block entropy-code the packed stream. The
// decoder reads the width from the block.
template <BlockValue T>
Result<Bytes> compress_with_width(std::span<const T> values, unsigned min_width);

// Block bytes (secondary codec already removed; may run on past the block's end) to values,
// each narrowed to T. A block holding more than `max_rows` rows fails before they are decoded.
template <BlockValue T>
Result<std::vector<T>> decompress(ByteSpan block, uint64_t max_rows = kNoRowLimit);

// The packed width a block records (0 when the block is too short to hold one).
unsigned packed_width(ByteSpan block);

}  // namespace vesk::bit_slab
