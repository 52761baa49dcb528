// Block codec for strategy Dictionary (distinct values in order of first appearance, packed indexes).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "codecs/block_values.h"
#include "format/byte_io.h"

namespace vesk::dict {

// The exact length of the block compress writes for these values, or nullopt when compress
// cannot store them (more than 65535 distinct values) or once the length is known to exceed
// `budget` (counting distinct values stops there).
template <BlockValue T>
std::optional<uint64_t> encoded_size(std::span<const T> values, uint64_t budget);

// Values of one segment to block bytes (tag, codec byte 0, payload).
template <BlockValue T>
Result<Bytes> compress(std::span<const T> values);

// The same with a index width of at least `min_width` (up to 64): a wider, byte-friendly width lets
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

}  // namespace vesk::dict
